// Fresh identifiers for new rows.
#pragma once

#include <string>

namespace kovra {

// A random version-4 UUID in lower-case hyphenated text, from OpenSSL's generator. Throws
// std::runtime_error when the generator cannot deliver.
std::string random_uuid_v4();

}  // namespace kovra
