// The body of the local stop request, with its reader.
#pragma once

#include "json/json.h"

#include <string>

namespace kovra {

namespace json = platform::json;

// The stop request: String() of a truthy "token", else the empty text.
struct StopRequest {
  std::string token;
  static StopRequest read(const json::Value& body);
};

}  // namespace kovra
