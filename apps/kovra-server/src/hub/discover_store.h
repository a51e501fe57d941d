// The statements of discovery: the cards of the public projects with their member, online and
// post figures, one public project in detail, and the news of the public projects.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The order of the project cards: most members online, newest, most members; ties go to the
// newest project.
enum class DiscoverSort { active, newest, members };

// The cards (JSON text, one a row) of at most 120 public projects in that order, as the user
// sees them, `connected` being the ids of the users connected now (a text array): those whose
// name, description or tagline matches `pattern` (a LIKE pattern, escaped with '\') unless `q` is
// empty, of the category unless it is empty.
std::vector<pg::Row> public_project_cards(const AppState& state, DiscoverSort sort, const std::string& user_id,
                                          const std::string& connected, const std::string& q,
                                          const std::string& pattern, const std::string& category);
// The number of public projects of each category ("OTHER" for those without one).
std::vector<std::pair<std::string, std::int64_t>> public_category_counts(const AppState& state);
// The number of distinct members of public projects among the connected users who are not shown
// as offline.
std::int64_t public_online_count(const AppState& state, const std::string& connected);
// The card of a public project with its owner, whether the user is banned from it, its visible
// channels and its first members; none when there is no such public project.
std::optional<json::Value> public_project_detail(const AppState& state, const std::string& user_id,
                                                 const std::string& connected, const std::string& project_id);
// The organization of a public project; none when there is no such public project.
std::optional<std::string> public_project_organization(const AppState& state, const std::string& project_id);
// The news posts (JSON text, one a row) of the public projects, or of one of them, newest first.
std::vector<pg::Row> public_news_rows(const AppState& state, const std::string& user_id,
                                      const std::optional<std::string>& project_id, std::int64_t limit);

}  // namespace kovra
