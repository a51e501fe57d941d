// The lookup of a route's path parameter.
#include "core/path_param.h"

namespace kovra {

const std::string& path_param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  static const std::string none;
  return none;
}

}  // namespace kovra
