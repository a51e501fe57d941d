// Unicode case mapping: the language-neutral full mappings, and the Turkish one.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Full lower- and upper-case mapping of the root locale ("I" becomes "i", "İ" becomes "i̇",
// "ß" becomes "SS"). An ill-formed byte is read as U+FFFD.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Case mapping the Turkish way, one code point at a time so that no mapping sees its
// neighbours: I and ı pair, İ and i pair, every other code point takes its full mapping of the
// root locale (Σ is σ wherever it stands, ß becomes SS). Ill-formed bytes stay as they are.
std::string turkish_lower(std::string_view text);
std::string turkish_upper(std::string_view text);

}  // namespace platform::text
