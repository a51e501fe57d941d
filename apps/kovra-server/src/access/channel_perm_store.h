// The statements of channel permissions: the overrides of channels, a user's access to one
// channel, the channels of a permission map, the viewers of a channel among a list of users and
// the visibility of channels to many users. find_channel_project and CHANNEL_ACCESS_SQL, which
// perm.h declares, are defined here as well.
#pragma once

#include "access/perm.h"
#include "core/state.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// The ROLE and GROUP overrides of the channels and the USER overrides of `user_id`, in database
// order, their lists as stored.
std::vector<ChannelOverride> read_channel_overrides(pg::Session& db, const std::vector<std::string>& channel_ids,
                                                    const std::string& user_id);

// The rows of CHANNEL_ACCESS_SQL for the channel, the organization and the user.
std::vector<pg::Row> read_channel_access_rows(const AppState& state, const std::string& channel_id,
                                              const std::string& organization_id, const std::string& user_id);

// A listed channel that is live, of a live project of the organization that the user is a member
// of, with that project.
struct MemberChannel {
  std::string channel_id;
  std::string project_id;
};
// Those of the listed channels, in database order.
std::vector<MemberChannel> read_member_channels(pg::Session& db, const std::vector<std::string>& channel_ids,
                                                const std::string& organization_id, const std::string& user_id);

// Up to this many listed users, their member rows are looked up by id and their roles and groups
// probed one by one; beyond it the project's member rows are read in one range, matched to the
// list in memory, and the assignments read as one set each; so that the cost follows the project's
// members and the list, never their product, whatever plan the database caches for the statement.
inline constexpr std::size_t LISTED_MEMBER_LOOKUPS = 64;

// The project whose members the viewer statement reads: the one given, or the project of the
// channel when that is a live channel of a live project of the organization given.
enum class ViewerProject { given, of_channel };

// The members of the project who hold channel.view in the channel, in member-row order, as the
// database works them out in one statement: each id is passed to `take`. `first` is the project
// (ViewerProject::given) or the organization (ViewerProject::of_channel). `listed`: only the
// members among `user_ids` are read, their roles and groups probed one by one; otherwise every
// member of the project is read (and `user_ids` is not sent). No member for an unreachable
// channel.
void read_channel_viewers(const AppState& state, ViewerProject project, bool listed, const std::string& first,
                          const std::string& channel_id, const std::vector<std::string>& user_ids,
                          const std::function<void(std::string_view)>& take);

// The rows of the channel visibility of many users, tagged by kind (see CHANNEL_VISIBILITY_SQL in
// channel_perm_store.cpp): C a channel ("C", id, project), M a member row ("M", project, user,
// owner, allow, deny), P a role ("P", id, project, everyone, view), R a role held ("R", role,
// user), G a group held that an override names ("G", group, user, project), O an override ("O",
// channel, type, target, allow, deny); the flags as the texts "true" and "false".
std::vector<pg::Row> read_channel_visibility_rows(const AppState& state, const std::vector<std::string>& channel_ids,
                                                  const std::string& organization_id,
                                                  const std::vector<std::string>& user_ids);

}  // namespace kovra
