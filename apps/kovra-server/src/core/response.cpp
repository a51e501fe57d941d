// JSON responses and the answer of an ApiError.
#include "core/response.h"

namespace kovra {

http::Response json_response(unsigned status, const json::Value& body) {
  return json_text_response(status, json::write(body));
}

http::Response json_text_response(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

http::Response error_response(const ApiError& error) { return json_response(error.status, error.body); }

}  // namespace kovra
