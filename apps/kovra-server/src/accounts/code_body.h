// The body of the two-factor routes.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// The "code" of a two-factor body: a string of exactly six characters, returned as sent.
std::string read_code_body(std::string_view body);

}  // namespace kovra
