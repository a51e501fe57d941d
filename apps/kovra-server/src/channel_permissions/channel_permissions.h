// The permission overrides of one channel: the view, the set-or-clear route and the delete route.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <string>

namespace kovra {

class Frame;  // access/route_table.h

namespace json = platform::json;
namespace http = platform::http;

// 404 CHANNEL_NOT_FOUND "Kanal bulunamadı." unless the channel is a live channel of that project
// and the project belongs to that organization.
void require_project_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                             const std::string& channel_id);
// "channel:permissions" {"projectId", "channelId"} to the online members of the project.
void emit_channel_permissions_changed(const AppState& state, const std::string& organization_id,
                                      const std::string& project_id, const std::string& channel_id);
// The ChannelPermissionsView of the read route: catalog, overrides, roles, groups, members, mine,
// canEdit.
json::Value channel_permission_overrides(const AppState& state, const std::string& user_id,
                                         const std::string& organization_id, const std::string& project_id,
                                         const std::string& channel_id);

http::Response get_channel_permissions(Frame& f, const AppState& state);
http::Response set_channel_permission_override(Frame& f, const AppState& state);
http::Response delete_channel_permission_override(Frame& f, const AppState& state);

http::Router channel_permissions_router(const AppState& state);

}  // namespace kovra
