#include "core/error.h"

#include "log/log.h"

namespace kovra {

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
  json::append_member(e.body, "statusCode", 500);
  json::append_member(e.body, "message", "Internal server error");
  return e;
}

ApiError record_missing_error(std::string_view table) {
  return internal_error(std::string("kayıt bulunamadı: ") + std::string(table));
}

void push_field_error(FieldErrors& list, std::string_view field, std::initializer_list<RuleOutcome> outcomes) {
  bool failed = false;
  std::optional<std::string> message;
  for (const auto& o : outcomes) {
    if (o.passed) continue;
    if (!failed) failed = true;
    if (!message && o.message) message = o.message;
  }
  if (!failed) return;
  list.push_back(FieldError{std::string(field), std::move(message)});
}

std::optional<ApiError> validation_error(FieldErrors list) {
  if (list.empty()) return std::nullopt;
  const FieldError* chosen = nullptr;
  for (const auto& e : list) {
    if (e.message) {
      chosen = &e;
      break;
    }
  }
  if (chosen) return with_field(api_error(400, "VALIDATION_ERROR", *chosen->message), chosen->field);
  return invalid_field(list.front().field);
}

ApiError invalid_field(std::string_view field) {
  return with_field(api_error(400, "VALIDATION_ERROR", "Girdi alanlarını kontrol edin."), field);
}

void check_fields(FieldErrors list) {
  if (auto e = validation_error(std::move(list))) throw *e;
}

const std::string& path_param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  static const std::string none;
  return none;
}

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

http::Response fallback_handler(const http::Request& request) {
  std::string path = request.path.empty() ? std::string("/") : request.path;
  json::Value body = json::Value::object();
  json::append_member(body, "message", "Cannot " + request.method + " " + path);
  json::append_member(body, "error", "Not Found");
  json::append_member(body, "statusCode", 404);
  return json_response(404, body);
}

}  // namespace kovra
