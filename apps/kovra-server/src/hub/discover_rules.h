// The text rules of discovery: the previews of news posts and the size of a news page.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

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

// "limit" of the news feed: a signed decimal integer held to 1..60; 24 when absent or unreadable.
std::int64_t news_limit(const std::string* text);

}  // namespace kovra
