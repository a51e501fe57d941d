// The community module's project routes: the caller's projects, creating a project without
// naming an organization, joining by an invite code and a project's member list.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

class Frame;  // access/route_table.h

// GET /projects: the caller's live projects of an organization, most recently updated first.
platform::http::Response list_my_projects(Frame& f, const AppState& state);
// POST /projects: a project in the named organization, else the caller's first one, else the
// server's default organization (which the caller then joins).
platform::http::Response create_community_project(Frame& f, const AppState& state);
// POST /projects/join with {"code"} and POST /invites/{code}/join.
platform::http::Response join_project_by_code(Frame& f, const AppState& state);
platform::http::Response join_invite(Frame& f, const AppState& state);
// GET /projects/{projectId}/members and its organization-prefixed twin.
platform::http::Response list_project_members(Frame& f, const AppState& state);

}  // namespace kovra
