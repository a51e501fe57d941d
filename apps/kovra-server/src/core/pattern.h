// Compiled regular expressions of the input rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// How a pattern reads its subject.
struct PatternOptions {
  bool utf = true;              // the subject is UTF-8, matched by code points
  bool ucp = false;             // \d, \s, \w and \b by Unicode properties instead of ASCII
  bool dollar_end_only = true;  // "$" only at the very end, not before a final line feed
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

}  // namespace kovra
