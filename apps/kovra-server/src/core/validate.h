// Input rules of account forms and the Unicode text operations they rest on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace kovra {

namespace json = platform::json;

// Unicode full case mappings, independent of any locale (ß becomes SS, İ becomes i̇). Input that
// is not UTF-8 is returned unchanged.
std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);

// A regular expression compiled once, when the value is made, and kept for its life (a static
// local shares it for the life of the process). "$" matches only at the very end of the text.
// `unicode` reads pattern and text as UTF-8 and gives \s, \d and \w their Unicode meaning.
class CompiledPattern {
 public:
  explicit CompiledPattern(const char* pattern, bool unicode = false);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // The byte range [first, second) of the leftmost match; none when nothing matches, the pattern
  // did not compile, or a unicode pattern meets text that is not UTF-8.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text) const;
  bool matches(std::string_view text) const { return find(text).has_value(); }

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

// The address pattern of the registration form, anchored at the very start and end.
bool matches_email_pattern(std::string_view text);
// The rule on the last label of the domain: two or more letters, or "xn--" in any letter case
// followed by anything.
bool email_last_label_ok(std::string_view address);

// Password composition: a lower-case and an upper-case letter (Unicode properties) and an ASCII
// digit.
bool password_has_required_classes(std::string_view password);

// The field checks of the registration and first-run forms, in the order email, username,
// displayName, password, passwordConfirm. Throws the 400 VALIDATION_ERROR ApiError.
void validate_registration(const json::Value& body);

}  // namespace kovra
