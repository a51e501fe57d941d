// A JSON request body read with its largest value left in the body's own bytes.
#pragma once

#include <string>

#include "core/body.h"
#include "json/in_place.h"

namespace kovra {

// read_json_body, keeping the body's bytes in `text`: the string value of the top-level member
// `in_place.key` stays there and is not copied into the object (json::parse_in_place).
json::Value read_json_body_in_place(http::Request& request, std::string& text, json::StringInPlace& in_place);
// The same with the array value of the top-level member `in_place.key` left in `text`, checked but
// not built (its member holds the empty array). U+0000 within it is refused as in any member.
json::Value read_json_body_in_place(http::Request& request, std::string& text, json::ArrayInPlace& in_place);

}  // namespace kovra
