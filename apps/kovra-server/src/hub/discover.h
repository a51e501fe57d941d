// Discovery of public projects and their news: the project cards with member, online and post
// figures, one public project in detail, the news feed of all public projects, and joining one.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// The key and value pairs of one project card over the "Project" row p, without the surrounding
// json_build_object( ): $1 is the caller's user id, $2 the connected user ids as a text array.
const std::string& discover_project_json_sql();

// The words of the text (split at runs of Unicode white space) joined by single blanks; when that
// is longer than `max` characters, its first max - 1 characters without trailing white space and
// "…". Characters are code points; `max` is at least 1.
std::string preview_text(std::string_view text, std::size_t max);

// The display title and plain-text excerpt of a news post, from its stored title (counted only as
// a text) and its content (the empty text unless a text).
struct NewsText {
  std::string title;
  std::string excerpt;
};
NewsText news_title_and_excerpt(const json::Value& stored_title, const json::Value& content);

// The discover routes.
platform::http::Router discover_router(const AppState& state);

}  // namespace kovra
