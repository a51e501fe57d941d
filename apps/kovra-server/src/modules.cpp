/*
 * Supplies the list of module routers, built once on first use.
 */
#include "modules.h"

namespace kovra {

const std::vector<ModuleRouter>& module_routers() {
  static const std::vector<ModuleRouter> routers = {
      updates_router,
  };
  return routers;
}

}  // namespace kovra
