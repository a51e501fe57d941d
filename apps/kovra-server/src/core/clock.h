// The wall clock in the milliseconds that the server stores and compares.
#pragma once

#include <cstdint>

namespace kovra {

// Milliseconds since 1970-01-01T00:00:00Z, truncated.
std::int64_t now_millis();

}  // namespace kovra
