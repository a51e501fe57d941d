// Statements of channels and their categories: the lookup of a channel for the channel routes,
// a project's layout (its categories and channels, the default set), read marks and unread
// counts, and the writes of channels and categories (creation, update, the recycle bin).
#pragma once

#include "access/perm.h"
#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// A live channel of a project, as the channel routes need it.
struct ChannelRef {
  std::string id;
  std::string name;
  std::string category_id;
  std::string type;  // 'TEXT', 'ANNOUNCEMENT', 'VOICE' or 'FORUM'
};

// What the lookup of a channel found for a member of the live project: the live channel of the
// project, none when the project has no such channel.
struct ChannelLookup {
  std::optional<ChannelRef> channel;
};
// The channel in the organization's live project for the user; none when the user is not a
// member of such a project.
std::optional<ChannelLookup> lookup_channel(const AppState& state, const std::string& organization_id,
                                            const std::string& project_id, const std::string& channel_id,
                                            const std::string& user_id);

// What the channel message routes check before they write, read in one statement: the caller's
// access to the channel (compute_channel_access), organization role and channel lookup in the
// path's project.
struct ChannelStandingRead {
  ChannelAccess access;
  std::optional<std::string> organization_role;  // none: not a member of the organization
  std::optional<ChannelLookup> lookup;           // lookup_channel's answer
};
ChannelStandingRead read_channel_standing(const AppState& state, const std::string& organization_id,
                                          const std::string& project_id, const std::string& channel_id,
                                          const std::string& user_id);

// True when the channel is a live channel of a live category of the project.
bool live_channel_in_project(const AppState& state, const std::string& channel_id, const std::string& project_id);

// A channel's unread messages for a user: the top-level messages of others after the user's read
// mark, all of them without one.
struct UnreadCount {
  std::string channel_id;
  std::int64_t count = 0;
  bool marked = false;  // the user has a read mark on the channel
};
// The counts of the channels, in their order, in two statements whatever their number (the user's
// read marks, then the counts): each count walks the ("channelId", "createdAt") index from the
// mark on, exact and unbounded.
std::vector<UnreadCount> count_unread_messages(const AppState& state, const std::vector<std::string>& channel_ids,
                                               const std::string& user_id);

// Sets the user's read mark on the channel to now.
void mark_channel_read_now(const AppState& state, const std::string& channel_id, const std::string& user_id);

// A live channel of a live project of the organization, with the project the user is a member of.
struct MemberProjectChannel {
  std::string channel_id;
  std::string project_id;
};
// The live channels of the live categories of the organization's live projects that the user is
// a member of.
std::vector<MemberProjectChannel> list_member_channels(const AppState& state, const std::string& organization_id,
                                                       const std::string& user_id);

// The rows of the project's layout: every category, binned ones too, each live one with its live
// channels, in position order. The columns: the category's id, name, position and whether it is
// live, then the channel's id, name, topic, type and position (nulls on a category's row without
// a channel).
std::vector<pg::Row> read_channel_layout(const AppState& state, const std::string& project_id);
// The number of the project's categories, binned ones included.
std::int64_t count_project_categories(pg::Session& tx, const std::string& project_id);

// A live category of the organization's project; its id, none when there is no such category.
std::optional<std::string> find_live_category(const AppState& state, const std::string& category_id,
                                              const std::string& project_id, const std::string& organization_id);
// Takes the category's row lock on `tx` (creations of channels in it and its deletion take it, so
// they follow each other); false when the category is in the recycle bin or gone.
bool lock_category_row(pg::Session& tx, const std::string& category_id);

// The two kinds of rows of a project's layout, each with its parent: a channel in its category,
// a category in its project.
enum class LayoutKind { channel, category };
// A live row of the kind under `parent_id` whose name equals `name` without regard to letter case.
bool layout_name_taken(pg::Session& db, LayoutKind kind, const std::string& parent_id, std::string_view name);
// The position after the last live row of the kind under `parent_id`; 0 for the first.
std::int64_t next_layout_position(pg::Session& tx, LayoutKind kind, const std::string& parent_id);
// On `tx`, before the channel goes to the recycle bin: locks its row against the posts into it (a
// post's insert checks the channel under a share lock of its key) and says whether it is still
// live. A post that got there first is stored before the channel is binned; one that comes after
// finds it binned.
bool lock_live_channel(pg::Session& tx, const std::string& channel_id);
// Puts the channel or the category in the recycle bin: deleted at `deleted_at`, purged at
// `purge_at` (milliseconds since 1970, UTC).
void bin_layout_row(pg::Session& tx, LayoutKind kind, const std::string& id, std::int64_t deleted_at,
                    std::int64_t purge_at);

// Inserts a category with its position in the project.
void insert_category(pg::Session& tx, const std::string& id, const std::string& name, std::int64_t position,
                     const std::string& project_id);
// Inserts a channel of the default set, created at `created_at` ("YYYY-MM-DD HH:MM:SS.mmm").
void insert_default_channel(pg::Session& tx, const std::string& name, const std::string& type, std::int64_t position,
                            const std::string& category_id, const std::string& created_at);
// Inserts a channel created now and returns its ChannelJson.
json::Value insert_channel(pg::Session& tx, const std::string& name, const std::string& type, std::int64_t position,
                           const std::string& category_id);
// Renames the channel when `name` is given and sets its topic when `set_topic` (none clears it);
// returns its ChannelJson.
json::Value update_channel_row(const AppState& state, const std::string& channel_id,
                               const std::optional<std::string>& name, bool set_topic,
                               const std::optional<std::string>& topic);

// A channel of a category, live or binned, with its purge time (milliseconds since 1970, UTC;
// none when it has none).
struct CategoryChannel {
  bool live = false;
  std::optional<std::int64_t> purge_at;
};
std::vector<CategoryChannel> list_category_channels(pg::Session& db, const std::string& category_id);

}  // namespace kovra
