/*
 * Builds the fixed list of module router factories once, on the first call, and hands out the same
 * list afterwards; each entry takes the application state and returns that module's router.
 */
#include "core/modules.h"

namespace kovra {

const std::vector<ModuleRouter>& module_routers() {
  // A function-local static is initialised once even when threads race for the first call, so the
  // returned reference stays valid for later callers.
  static const std::vector<ModuleRouter> routers = {
      activity_router,
      admin_router,
      channel_permissions_router,
      community_router,
      direct_router,
      directory_router,
      instance_router,
      discover_router,
      documents_router,
      friends_router,
      groups_router,
      notes_router,
      organizations_router,
      preferences_router,
      project_hub_router,
      projects_router,
      releases_router,
      roles_router,
      screenshots_router,
      server_admin_router,
      tasks_router,
      updates_router,
      uploads_router,
      user_groups_router,
  };
  return routers;
}

}  // namespace kovra
