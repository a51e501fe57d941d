// The routes under /server: the router of its route groups.
#include "server_admin/server_admin.h"

namespace kovra {

platform::http::Router server_admin_router(const AppState& state) {
  RouteTable routes(state);
  add_server_user_routes(routes);
  add_server_project_routes(routes);
  return routes.build();
}

}  // namespace kovra
