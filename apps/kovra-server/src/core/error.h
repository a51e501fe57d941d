// The error value of request handlers and its JSON bodies.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"
#include "json/json.h"

namespace kovra {

namespace json = platform::json;
namespace http = platform::http;

// A failure answered to the client: an HTTP status and an object body whose members keep the
// order in which they were added. Handlers and helpers throw it; the handler boundary turns it
// into the response.
struct ApiError : std::exception {
  unsigned status = 500;
  json::Value body = json::Value::object();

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

struct FieldError {
  std::string field;
  std::optional<std::string> message;
};
struct RuleOutcome {
  bool passed = true;
  std::optional<std::string> message;
};
using FieldErrors = std::vector<FieldError>;

// Appends at most one entry: the member fails when any outcome failed; its message is the first
// failed outcome's message that has one.
void push_field_error(FieldErrors& list, std::string_view field, std::initializer_list<RuleOutcome> outcomes);
// None for an empty list, else the 400 VALIDATION_ERROR of the first entry with a message (or
// the first entry with "Girdi alanlarını kontrol edin.").
std::optional<ApiError> validation_error(FieldErrors list);
// The 400 VALIDATION_ERROR "Girdi alanlarını kontrol edin." naming `field`.
ApiError invalid_field(std::string_view field);
// Throws the validation error when the list is not empty.
void check_fields(FieldErrors list);

// The parameter's text, or empty when the route has no such parameter. The one lookup of a path
// parameter; handlers reach it through their frame (Frame::param).
const std::string& path_param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name);

// Responses.
http::Response json_response(unsigned status, const json::Value& body);
inline http::Response json_ok(const json::Value& body) { return json_response(200, body); }
// The same with a body already written as compact JSON text.
http::Response json_text_response(unsigned status, std::string body);
http::Response error_response(const ApiError& error);
// 404 {"message":"Cannot <METHOD> <path>","error":"Not Found","statusCode":404}
http::Response fallback_handler(const http::Request& request);

}  // namespace kovra
