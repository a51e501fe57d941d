// Input rules of account forms, the compiled patterns of input rules, and the Unicode text
// operations they rest on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "text/case.h"

namespace kovra {

namespace json = platform::json;

// How a pattern reads its subject.
struct PatternOptions {
  bool utf = true;               // the subject is UTF-8, matched by code points
  bool ucp = false;              // \d, \s, \w and \b by Unicode properties instead of ASCII
  bool dollar_end_only = true;   // "$" only at the very end, not before a final line feed
  // A back-reference to a group that took no part matches the empty text (JavaScript's rule)
  // instead of failing.
  bool unset_backref_matches_empty = false;
  std::uint32_t match_limit = 0;  // backtracking steps before giving up (no match); 0: the default
};

// Group texts of a match, group 0 the whole match; none for a group that took no part.
using PatternCaptures = std::vector<std::optional<std::string_view>>;

// A regular expression (PCRE2, compiled just in time where the platform allows), compiled once
// and then matched from any number of threads. The pattern is a fixed text of the program: one
// that does not compile stops the process.
class CompiledPattern {
 public:
  CompiledPattern(std::string_view pattern, const PatternOptions& options);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // Matching from the subject's start; anchors are the pattern's own. A subject that is not
  // UTF-8 (in UTF mode) and a match that reaches the limit count as no match.
  bool matches(std::string_view subject) const;
  // The captures point into `subject`.
  std::optional<PatternCaptures> match(std::string_view subject) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

// "bytes=<first>-<last>" of a Range header, each side an optional run of ASCII digits (groups 1
// and 2). Each file route applies its own rules to what it captures.
const CompiledPattern& byte_range_pattern();

// Every byte is a TAB or visible ASCII (0x20 to 0x7E): a header value safe to read as plain text.
bool is_visible_ascii_or_tab(std::string_view value);

// Unicode full case mappings, independent of any locale (ß becomes SS, İ becomes i̇).
using platform::text::unicode_lower;
using platform::text::unicode_upper;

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
