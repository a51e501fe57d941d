// The plain text of a document's content (for mention search and previews) and the size of its
// compact JSON text.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// Strings with every tag ("<", one or more characters other than ">", then ">") made one blank;
// array elements, and object values in JavaScript property order (array-index keys in numeric
// order, then the other keys as the object holds them), joined with one blank; null, booleans
// and numbers empty. Nothing is trimmed or collapsed.
std::string document_plain_text(const json::Value& content);

// Appends `text` with every tag made one blank, in one pass.
void append_without_tags(std::string& out, std::string_view text);

// UTF-16 code units of UTF-8 text, counted from its bytes: a lead byte of a four-byte sequence
// counts two, any other lead byte one, a continuation byte nothing.
std::size_t utf16_units_of_utf8(std::string_view bytes);

}  // namespace kovra
