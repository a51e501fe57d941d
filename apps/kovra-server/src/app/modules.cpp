// The module routers, merged into the main router in their order.
#include "app/modules.h"

#include "admin/admin.h"
#include "channel_permissions/channel_permissions.h"
#include "community/community.h"
#include "community/organizations.h"
#include "directory/directory.h"
#include "groups/groups.h"
#include "hub/discover.h"
#include "hub/project_hub.h"
#include "hub/screenshots.h"
#include "instance/instance.h"
#include "notes/documents.h"
#include "notes/notes.h"
#include "projects/activity_feed_routes.h"
#include "projects/preference_routes.h"
#include "projects/project_routes.h"
#include "releases/releases.h"
#include "roles/roles.h"
#include "server_admin/server_admin.h"
#include "social/direct.h"
#include "social/friends.h"
#include "tasks/tasks.h"
#include "updates/updates.h"
#include "uploads/uploads.h"
#include "user_groups/user_groups.h"

namespace kovra {

// Holds the table of functions that each build one module's router from the application state.
// build_router walks it in order, calls each entry and merges the result into the main router,
// after the direct routes and before the fallback is set. A new module needs its header included
// above and an entry here, or its routes are not served.
const std::vector<ModuleRouter>& module_routers() {
  // Built on the first call and shared by reference afterwards. The entries are functions, not
  // routers, so no state is needed until build_router calls them.
  static const std::vector<ModuleRouter> routers = {
      activity_router,      admin_router,        channel_permissions_router,
      community_router,     direct_router,       directory_router,
      instance_router,      discover_router,     documents_router,
      friends_router,       groups_router,       notes_router,
      organizations_router, preferences_router,  project_hub_router,
      projects_router,      releases_router,     roles_router,
      screenshots_router,   server_admin_router, tasks_router,
      updates_router,       uploads_router,      user_groups_router,
  };
  return routers;
}

}  // namespace kovra
