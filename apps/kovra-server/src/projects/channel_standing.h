// The channel a route names, checked for its caller: find_channel's verdict (the membership, then
// the channel), confirm_channel after a permission check, and the caller's standing towards the
// channel (ChannelStanding) that the channel message routes check before they write.
#pragma once

#include "access/perm.h"
#include "core/error.h"
#include "core/state.h"
#include "projects/channel_store.h"

#include <optional>
#include <string>

namespace kovra {

// 404 CHANNEL_NOT_FOUND "Kanal bulunamadı.".
ApiError channel_not_found();

// Membership first (404 PROJECT_NOT_FOUND), then the channel (404 CHANNEL_NOT_FOUND).
ChannelRef find_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                        const std::string& channel_id, const std::string& user_id);
// The caller's standing towards the channel a message route writes into, what the route checks
// before it writes, from one statement: the caller's organization role, the caller's access to
// the channel (compute_channel_access) and the lookup of find_channel in the path's project. Each
// route checks them in its own order.
struct ChannelStanding {
  std::optional<std::string> organization_role;  // none: not a member of the organization
  ChannelAccess access;
  std::optional<ChannelLookup> lookup;  // find_channel's lookup
  // organization_not_found() without a role.
  void require_organization() const;
  // find_channel's verdict: PROJECT_NOT_FOUND, CHANNEL_NOT_FOUND or the channel.
  ChannelRef channel() const;
};
ChannelStanding load_channel_standing(const AppState& state, const std::string& organization_id,
                                      const std::string& project_id, const std::string& channel_id,
                                      const std::string& user_id);

// find_channel for its verdict alone, after a permission check of the same user and channel that
// passed with `access`: when the access was read from `project_id` it already proves both the
// membership and the channel, so only another project (whose lookup fails) needs the query.
void confirm_channel(const AppState& state, const ChannelAccess& access, const std::string& organization_id,
                     const std::string& project_id, const std::string& channel_id, const std::string& user_id);

}  // namespace kovra
