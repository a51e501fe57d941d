// JSON responses and the answer of an ApiError.
#include "core/response.h"

#include "core/sql.h"

namespace kovra {

http::Response json_response(unsigned status, const json::Value& body) {
  return json_text_response(status, json::write(body));
}

// The other builders here end in this one, so the status and content type are set in a single
// place; the body is moved, not copied.
http::Response json_text_response(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

http::Response error_response(const ApiError& error) {
  http::Response response = json_response(error.status, error.body);
  // A retry_after of 0 means the error carries no waiting time, and the header is left out.
  if (error.retry_after != 0) response.headers.set("retry-after", std::to_string(error.retry_after));
  return response;
}

http::Response json_rows_ok(const std::vector<pg::Row>& rows) {
  std::string body;
  append_json_rows(body, rows);
  return json_text_response(200, std::move(body));
}

http::Response json_rows_ok(const pg::Result& rows) {
  std::string body;
  append_json_rows(body, rows);
  return json_text_response(200, std::move(body));
}

// The reversal happens while the text is written, so the caller's rows keep their order.
http::Response json_rows_ok_reversed(const std::vector<pg::Row>& rows) {
  std::string body;
  append_json_rows_reversed(body, rows);
  return json_text_response(200, std::move(body));
}

}  // namespace kovra
