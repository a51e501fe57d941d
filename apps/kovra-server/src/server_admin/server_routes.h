// The route groups of the server administration router and what their handlers share.
#pragma once

#include <string>
#include <string_view>

#include "core/routes.h"
#include "http/types.h"

namespace kovra {

// GET /server/me, the overview, the settings, the user list, sessions, two-factor reset, bans
// and permissions, in that order.
void add_server_user_routes(RouteTable& routes);
// The project list, delete, enter, transfer, restore and purge, in that order.
void add_server_project_routes(RouteTable& routes);

// A path parameter as text. Bytes that are not UTF-8 once decoded are replaced (U+FFFD), so such
// an id names no row instead of failing the statement.
std::string path_text(const http::Request& request, std::string_view name);

// The JSON text the database built for one value.
json::Value parse_db_json(std::string_view text, std::string_view what);

// to_char pattern of the times the database renders.
inline constexpr const char* DB_TIME = R"('YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')";

}  // namespace kovra
