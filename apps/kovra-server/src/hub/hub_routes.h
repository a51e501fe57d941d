// What the route handlers of the hub and the screenshots share: the caller and the path values,
// and the handlers that the project hub's router registers from the other hub routes files.
#pragma once

#include "core/routes.h"

#include <string>
#include <string_view>

namespace kovra {

class Frame;  // access/route_table.h

struct HubPath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string target_id;  // the path's postId, achievementId or screenshot id, when the route has one
};

// The caller first, then the path values.
HubPath read_hub_path(const Frame& f, std::string_view target = {});

http::Response create_hub_post(Frame& f, const AppState& state);
http::Response update_hub_post(Frame& f, const AppState& state);
http::Response put_review(Frame& f, const AppState& state);
http::Response create_achievement(Frame& f, const AppState& state);
http::Response update_achievement(Frame& f, const AppState& state);
http::Response set_achievement_unlock(Frame& f, const AppState& state);

}  // namespace kovra
