// The outcome of a server call that may throw ApiError, as text to compare. For tests that link
// the server's core library.
#pragma once

#include "core/error.h"

#include <functional>
#include <string>

namespace test_support {

// "ok" when `f` returns, else "<status> <body>" of the ApiError it throws.
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const kovra::ApiError& e) {
    return std::to_string(e.status) + " " + platform::json::write(e.body);
  }
}

// error_text of the 400 VALIDATION_ERROR "Girdi alanlarını kontrol edin." naming `field`.
inline std::string field_error_text(const char* field) {
  return std::string(R"(400 {"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":")") + field +
         "\"}";
}

}  // namespace test_support
