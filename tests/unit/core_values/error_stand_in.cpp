// Stand-in for the error functions that the value helpers call, used only when they are built
// without the server's core library. Bodies and logging match the real ones.
#include "error.h"

#include "log/log.h"

namespace kovra {

ApiError api_error(unsigned status, std::string_view code, std::string_view message) {
  ApiError e;
  e.status = status;
  json::append_member(e.body, "code", std::string(code));
  json::append_member(e.body, "message", std::string(message));
  return e;
}

ApiError internal_error_msg(std::string_view cause) {
  platform::log::error("kovra_server::error", cause);
  ApiError e;
  e.status = 500;
  json::append_member(e.body, "statusCode", 500);
  json::append_member(e.body, "message", "Internal server error");
  return e;
}

}  // namespace kovra
