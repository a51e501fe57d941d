// The outcome of a server call that may throw ApiError, as text to compare. For tests that link
// the server's core library.
#pragma once

#include "core/error.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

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

// What a body reader T::read makes of `body`: `show` of its value, or "400 <field>" for its
// validation error (which must be the 400 VALIDATION_ERROR above).
template <class T, class Show>
std::string read_outcome(const std::string& body, Show show) {
  try {
    return show(T::read(*platform::json::parse(body)));
  } catch (const kovra::ApiError& e) {
    EXPECT_EQ(e.body.value("code", std::string()), "VALIDATION_ERROR") << body;
    EXPECT_EQ(e.body.value("message", std::string()), "Girdi alanlarını kontrol edin.") << body;
    return std::to_string(e.status) + " " + e.body.value("field", std::string());
  }
}

}  // namespace test_support
