// The body of an access code check and its reader.
#pragma once

#include "json/json.h"

#include <string>

namespace kovra {

namespace json = platform::json;

// An access code as typed: "code" when it is a text, else empty. Never refused.
struct AccessCodeAttempt {
  std::string code;
  static AccessCodeAttempt read(const json::Value& body);
};

}  // namespace kovra
