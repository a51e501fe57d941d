// JSON responses: a body with its status, and the answer of an ApiError.
#pragma once

#include "core/error.h"
#include "http/types.h"
#include "json/json.h"
#include "pg/pg.h"

#include <string>

namespace kovra {

namespace json = platform::json;
namespace http = platform::http;
namespace pg = platform::pg;

http::Response json_response(unsigned status, const json::Value& body);
inline http::Response json_ok(const json::Value& body) { return json_response(200, body); }
// The same with a body already written as compact JSON text.
http::Response json_text_response(unsigned status, std::string body);
http::Response error_response(const ApiError& error);
// 200 with the rows' first column (JSON text built by the database) as the JSON array of a list
// route.
http::Response json_rows_ok(const std::vector<pg::Row>& rows);
http::Response json_rows_ok(const pg::Result& rows);
// The same, last row first: a page read newest first and answered oldest first.
http::Response json_rows_ok_reversed(const std::vector<pg::Row>& rows);

}  // namespace kovra
