// A JSON request body read with its largest value left in the body's own bytes.
#pragma once

#include "core/body.h"
#include "json/in_place.h"

#include <string_view>

namespace kovra {

// parse_json_body, with the string value of the top-level member `in_place.key` left in `bytes`
// and not copied into the object (json::parse_in_place); `bytes` must outlive the use of it.
json::Value parse_json_body_in_place(std::string_view bytes, json::StringInPlace& in_place);
// The same with the array value of the top-level member `in_place.key` left in `bytes`, checked but
// not built (its member holds the empty array). U+0000 within it is refused as in any member.
json::Value parse_json_body_in_place(std::string_view bytes, json::ArrayInPlace& in_place);

}  // namespace kovra
