// Input rules of account forms and the Unicode text operations they rest on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace kovra {

namespace json = platform::json;

// Unicode full case mappings, independent of any locale (ß becomes SS, İ becomes i̇). Input that
// is not UTF-8 is returned unchanged.
std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);

// A PCRE2 pattern compiled once, on construction (keep it in a function-local static). A pattern
// that does not compile matches nothing; with UnicodeProperties a text that is not UTF-8 matches
// nothing either.
class CompiledPattern {
 public:
  enum Flags : unsigned { None = 0, DollarEndOnly = 1, UnicodeProperties = 2 };
  explicit CompiledPattern(const char* source, unsigned flags = None);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  bool matches(std::string_view text) const { return match(text).has_value(); }
  // The capture groups 1..n of the first match (none for a group that took no part), or none
  // when the text does not match.
  std::optional<std::vector<std::optional<std::string_view>>> match(std::string_view text) const;

 private:
  void* code_ = nullptr;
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
