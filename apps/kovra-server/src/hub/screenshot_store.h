// The statements of project screenshots: the gallery's pages, one screenshot, adding, changing
// the caption and deleting. Each ScreenshotJson is built by the database.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// A screenshot to add; the two times are TIMESTAMP(3) texts.
struct NewScreenshot {
  std::string project_id;
  std::string user_id;
  std::string upload_path;
  int width = 0;
  int height = 0;
  long long size = 0;
  std::optional<std::string> caption;
  std::optional<std::string> release_id;
  std::string taken_at;
  std::string created_at;
};

// A page of the project's screenshots (ScreenshotJson text, one a row), latest taken first: those
// of the taker when given, taken before `before` (a timestamp) when given.
std::vector<pg::Row> screenshot_page(const AppState& state, const std::string& project_id,
                                     const std::optional<std::string>& taker, const std::optional<std::string>& before,
                                     std::int64_t limit);
// The ScreenshotJson of a screenshot of the project; none when the project has no such one.
std::optional<json::Value> find_screenshot(const AppState& state, const std::string& project_id,
                                           const std::string& screenshot_id);
// The id of a release of the project; none when the project has no such release.
std::optional<std::string> project_release_id(const AppState& state, const std::string& release_id,
                                              const std::string& project_id);
// The ScreenshotJson of the screenshot added (a new id), or of the one with its caption set (none
// when it is gone).
json::Value insert_screenshot(const AppState& state, const NewScreenshot& screenshot);
std::optional<json::Value> update_screenshot_caption(const AppState& state, const std::string& screenshot_id,
                                                     const std::optional<std::string>& caption);
// False when there was no such screenshot.
bool delete_screenshot_row(const AppState& state, const std::string& screenshot_id);

}  // namespace kovra
