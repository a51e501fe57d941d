// The module routers in the order they are merged into the main router.
#pragma once

#include <functional>
#include <vector>

#include "core/state.h"
#include "http/router.h"

namespace kovra {

using ModuleRouter = std::function<platform::http::Router(const AppState&)>;

// activity, admin, channel_permissions, community, direct, directory, instance, discover,
// documents, friends, groups, notes, organizations, preferences, project_hub, projects, releases,
// roles, screenshots, server_admin, tasks, updates, uploads, user_groups.
const std::vector<ModuleRouter>& module_routers();

platform::http::Router activity_router(const AppState& state);
platform::http::Router admin_router(const AppState& state);
platform::http::Router channel_permissions_router(const AppState& state);
platform::http::Router community_router(const AppState& state);
platform::http::Router direct_router(const AppState& state);
platform::http::Router directory_router(const AppState& state);
platform::http::Router instance_router(const AppState& state);
platform::http::Router discover_router(const AppState& state);
platform::http::Router documents_router(const AppState& state);
platform::http::Router friends_router(const AppState& state);
platform::http::Router groups_router(const AppState& state);
platform::http::Router notes_router(const AppState& state);
platform::http::Router organizations_router(const AppState& state);
platform::http::Router preferences_router(const AppState& state);
platform::http::Router project_hub_router(const AppState& state);
platform::http::Router projects_router(const AppState& state);
platform::http::Router releases_router(const AppState& state);
platform::http::Router roles_router(const AppState& state);
platform::http::Router screenshots_router(const AppState& state);
platform::http::Router server_admin_router(const AppState& state);
platform::http::Router tasks_router(const AppState& state);
platform::http::Router updates_router(const AppState& state);
platform::http::Router uploads_router(const AppState& state);
platform::http::Router user_groups_router(const AppState& state);

}  // namespace kovra
