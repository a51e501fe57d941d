// The lookup of a route's path parameter.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

// The parameter's text, or empty when the route has no such parameter. The one lookup of a path
// parameter; handlers reach it through their frame (Frame::param).
const std::string& path_param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name);

}  // namespace kovra
