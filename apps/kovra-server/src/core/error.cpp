// The error value of request handlers and its common kinds.
#include "core/error.h"

#include "log/log.h"

namespace kovra {

// Builds the errors that handlers throw. api_error writes "code" and then "message"; with_field
// and mark_safe take an error by value, add one member through set and return it, so the calls can
// be nested. set replaces a present member where it stands, which keeps the order of the body.
// record_missing_error and type_error only word a cause and pass it to internal_error, which logs
// it and answers with fixed text.
ApiError& ApiError::set(std::string_view key, json::Value value) {
  auto it = body.find(std::string(key));
  if (it != body.end()) {
    *it = std::move(value);
  } else {
    json::append_member(body, std::string(key), std::move(value));
  }
  return *this;
}

ApiError api_error(unsigned status, std::string_view code, std::string_view message) {
  ApiError e;
  e.status = status;
  json::append_member(e.body, "code", std::string(code));
  json::append_member(e.body, "message", std::string(message));
  return e;
}

ApiError with_field(ApiError error, std::string_view field) {
  error.set("field", std::string(field));
  return error;
}

ApiError mark_safe(ApiError error) {
  json::Value ctx = json::Value::object();
  json::append_member(ctx, "safe", true);
  error.set("context", std::move(ctx));
  return error;
}

ApiError internal_error(std::string_view cause) {
  platform::log::error("kovra_server::error", cause);
  ApiError e;
  e.status = 500;
  // This body has "statusCode" where api_error puts "code", and the cause stays out of it.
  json::append_member(e.body, "statusCode", 500);
  json::append_member(e.body, "message", "Internal server error");
  return e;
}

ApiError record_missing_error(std::string_view table) {
  return internal_error(std::string("kayıt bulunamadı: ") + std::string(table));
}

ApiError type_error(std::string_view message) {
  std::string text = "TypeError: ";
  text += message;
  return internal_error(text);
}

}  // namespace kovra
