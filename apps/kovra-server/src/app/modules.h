// The module routers in the order they are merged into the main router; each module declares its
// own router in its header.
#pragma once

#include "core/state.h"
#include "http/router.h"

#include <functional>
#include <vector>

namespace kovra {

using ModuleRouter = std::function<platform::http::Router(const AppState&)>;

// activity, admin, channel_permissions, community, direct, directory, instance, discover,
// documents, friends, groups, notes, organizations, preferences, project_hub, projects, releases,
// roles, screenshots, server_admin, tasks, updates, uploads, user_groups.
const std::vector<ModuleRouter>& module_routers();

}  // namespace kovra
