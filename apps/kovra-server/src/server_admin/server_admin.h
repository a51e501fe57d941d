// The routes under /server: the router, its route groups and what their handlers share.
#pragma once

#include "access/route_table.h"
#include "http/router.h"
#include "http/types.h"
#include "json/json.h"
#include "server_admin/server_admin_store.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// The 16 routes under /server.
platform::http::Router server_admin_router(const AppState& state);

// GET /server/me, the overview, the settings, the user list, sessions, two-factor reset, bans
// and permissions, in that order.
void add_server_user_routes(RouteTable& routes);
// The project list, delete, enter, transfer, restore and purge, in that order.
void add_server_project_routes(RouteTable& routes);

// The JSON text the database built for one value.
json::Value parse_db_json(std::string_view text, std::string_view what);

// The "Project" row as the administration routes need it, deleted or not; 404
// PROJECT_NOT_FOUND "Proje bulunamadı." when there is none.
ServerProjectRow load_server_project(const std::shared_ptr<pg::Pool>& db, const std::string& project_id);

// The MemberProjectJson of the project for the user, deleted or not; 404 PROJECT_NOT_FOUND when
// the project does not exist or the user is not a member.
json::Value server_project_json(const std::shared_ptr<pg::Pool>& db, const std::string& project_id,
                                const std::string& user_id);

}  // namespace kovra
