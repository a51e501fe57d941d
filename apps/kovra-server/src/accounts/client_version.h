// The client's version, as its request header gives it.
#pragma once

#include "http/types.h"

#include <optional>
#include <string>

namespace kovra {

// The client's version from "x-kovra-client-version": visible ASCII (and tabs) only, trimmed,
// 1 to 32 characters of letters, digits, "+", "-", "." and "_"; else none.
std::optional<std::string> read_client_version(const platform::http::Headers& headers);

}  // namespace kovra
