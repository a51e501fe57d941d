// The wall clock in the milliseconds that the server stores and compares.
#pragma once

#include "text/time.h"

namespace kovra {

// Milliseconds since 1970-01-01T00:00:00Z, truncated.
using platform::text::now_millis;

}  // namespace kovra
