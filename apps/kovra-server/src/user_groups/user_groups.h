// User groups of a project: named sets of members with a handle (for mentions, role links and
// channel overrides), their change notice and routes.
#pragma once

#include "access/scope.h"
#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <string_view>

namespace kovra {

class Frame;  // access/route_table.h

namespace json = platform::json;
namespace http = platform::http;

inline constexpr std::string_view GROUP_HANDLE_MESSAGE =
    "Etiket yalnızca küçük harf, rakam, tire ve alt çizgi içerebilir.";

// "usergroup:changed" {"projectId", "group"} to the online members of the scope's project.
void emit_usergroup_changed(const AppState& state, const ProjectScope& scope, const json::Value& group);

http::Response list_user_groups(Frame& f, AppState& state);
http::Response create_user_group(Frame& f, AppState& state);
http::Response update_user_group(Frame& f, AppState& state);
http::Response delete_user_group(Frame& f, AppState& state);
http::Response add_user_group_members(Frame& f, AppState& state);
http::Response remove_user_group_member(Frame& f, AppState& state);

http::Router user_groups_router(const AppState& state);

}  // namespace kovra
