#include "core/modules.h"

#include "community/community.h"
#include "community/organizations.h"
#include "projects/activity_feed.h"
#include "projects/preferences.h"
#include "projects/project_routes.h"

namespace kovra {

const std::vector<ModuleRouter>& module_routers() {
  static const std::vector<ModuleRouter> routers = {
      activity_router,
      channel_permissions_router,
      community_router,
      organizations_router,
      preferences_router,
      projects_router,
      roles_router,
      updates_router,
      user_groups_router,
  };
  return routers;
}

}  // namespace kovra
