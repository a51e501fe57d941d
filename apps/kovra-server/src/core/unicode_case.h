// Unicode full case mappings, independent of any locale.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

// Unicode full case mappings, independent of any locale (ß becomes SS, İ becomes i̇). Input that
// is not UTF-8 is returned unchanged.
std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);

}  // namespace kovra
