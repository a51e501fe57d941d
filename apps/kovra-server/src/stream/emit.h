// The emit helpers every module announces its changes through: to listed users, to the viewers of a
// channel, to the members of a project, to the presence audience, to an organization's room and to
// every socket.
#pragma once

#include "core/id.h"
#include "core/state.h"
#include "json/json.h"
#include "stream/server_events.h"

#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// Emit helpers, each sending one event of the catalogue (stream/server_events.h). None reports a
// failure, none excludes the acting user, and each returns once the event has been queued for the
// sockets (the I/O threads write it). While the io cell is empty they send nothing. The filtered
// audiences take the users online now before any query; a failed filter query drops the event for
// everybody.
void emit_to_users(const AppState& state, const std::vector<std::string>& user_ids, const ServerEvent& event);
void emit_to_users(const AppState& state, const std::vector<std::string>& user_ids, const ServerTextEvent& event);
// The same, for views of ids that live elsewhere (a presence audience into the online list).
void emit_to_user_views(const AppState& state, const std::vector<std::string_view>& user_ids, const ServerEvent& event);
// To the online viewers of a live channel of a live project of the organization.
void emit_to_channel(const AppState& state, const OrganizationId& organization_id, const ChannelId& channel_id,
                     const ServerEvent& event);
// To the online viewers of a live channel of a live project the caller has already established
// (filter_project_channel_viewers).
void emit_to_project_channel(const AppState& state, const ProjectId& project_id, const ChannelId& channel_id,
                             const ServerEvent& event);
void emit_to_project(const AppState& state, const OrganizationId& organization_id, const ProjectId& project_id,
                     const ServerEvent& event);
void emit_to_project(const AppState& state, const OrganizationId& organization_id, const ProjectId& project_id,
                     const ServerTextEvent& event);
void emit_to_presence_audience(const AppState& state, const UserId& user_id, const ServerEvent& event);
void emit_to_organization(const AppState& state, const OrganizationId& organization_id, const ServerEvent& event);
void emit_to_all(const AppState& state, const ServerEvent& event);

// Disconnects every "/stream" socket of the user (the server ban). Nothing happens while the io
// cell is empty.
void disconnect_user_sockets(const AppState& state, const UserId& user_id);

}  // namespace kovra
