// JSON responses: a body with its status, and the answer of an ApiError.
#pragma once

#include "core/error.h"
#include "http/types.h"
#include "json/json.h"

#include <string>

namespace kovra {

namespace json = platform::json;
namespace http = platform::http;

http::Response json_response(unsigned status, const json::Value& body);
inline http::Response json_ok(const json::Value& body) { return json_response(200, body); }
// The same with a body already written as compact JSON text.
http::Response json_text_response(unsigned status, std::string body);
http::Response error_response(const ApiError& error);

}  // namespace kovra
