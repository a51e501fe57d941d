// Decimal number text to double, shared by the reader and by callers that read numbers in
// their own syntax.
#pragma once

#include <string_view>

namespace platform::json {

// `text` is an unsigned decimal number already checked for form: digits with an optional
// decimal point (digits on at least one side), then optionally "e"/"E", an optional sign and
// digits. Yields the nearest double (ties to even); a magnitude beyond the double range gives
// +infinity, one below the smallest subnormal gives +0.
double decimal_to_double(std::string_view text);

}  // namespace platform::json
