// The error value of request handlers: a status and an object body, and its common kinds.
#pragma once

#include "json/json.h"

#include <exception>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// A failure answered to the client: an HTTP status and an object body whose members keep the
// order in which they were added. Handlers and helpers throw it; the handler boundary turns it
// into the response.
struct ApiError : std::exception {
  unsigned status = 500;
  json::Value body = json::Value::object();
  // When not zero, the answer says in "Retry-After" after how many seconds to try again.
  unsigned retry_after = 0;

  ApiError() = default;
  ApiError(unsigned s, json::Value b) : status(s), body(std::move(b)) {}
  const char* what() const noexcept override { return "api error"; }

  // Sets a member (in place when present, at the end otherwise).
  ApiError& set(std::string_view key, json::Value value);
};

// {"code", "message"} with the given status.
ApiError api_error(unsigned status, std::string_view code, std::string_view message);
// Sets "field".
ApiError with_field(ApiError error, std::string_view field);
// Sets "context": {"safe": true}.
ApiError mark_safe(ApiError error);

// Internal failures: the cause's text goes to the log (target kovra_server::error) and the client
// gets {"statusCode":500,"message":"Internal server error"}.
ApiError internal_error(std::string_view cause);
inline ApiError internal_error(const std::exception& cause) { return internal_error(std::string_view(cause.what())); }
// "kayıt bulunamadı: <table>"
ApiError record_missing_error(std::string_view table);
// The internal error (logged cause "TypeError: <message>", fixed 500 body).
ApiError type_error(std::string_view message);

}  // namespace kovra
