// The 404 answer to a request that no route takes.
#include "core/fallback.h"

namespace kovra {

http::Response fallback_handler(const http::Request& request) {
  std::string path = request.path.empty() ? std::string("/") : request.path;
  json::Value body = json::Value::object();
  json::append_member(body, "message", "Cannot " + request.method + " " + path);
  json::append_member(body, "error", "Not Found");
  json::append_member(body, "statusCode", 404);
  return json_response(404, body);
}

}  // namespace kovra
