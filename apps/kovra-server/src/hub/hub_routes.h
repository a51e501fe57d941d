// What the route handlers of the hub and the screenshots share: the caller and the path values,
// the bad-field error, and the handlers that the project_hub router registers from the other hub
// files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/routes.h"

namespace kovra {

struct HubPath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string target_id;  // the path's postId, achievementId or screenshot id, when the route has one
};

// The caller first, then the path values.
HubPath read_hub_path(const http::Request& request, const AppState& state, std::string_view target = {});

// The text member trimmed by trim_text (it may end up empty); none when the member is absent or
// not a text.
std::optional<std::string> opt_trimmed_text(const json::Value& body, std::string_view key);

http::Response create_hub_post(http::Request& request, AppState& state);
http::Response update_hub_post(http::Request& request, AppState& state);
http::Response put_review(http::Request& request, AppState& state);
http::Response create_achievement(http::Request& request, AppState& state);
http::Response update_achievement(http::Request& request, AppState& state);
http::Response set_achievement_unlock(http::Request& request, AppState& state);

}  // namespace kovra
