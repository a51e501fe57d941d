// Compiled regular expressions (PCRE2) of the input rules.
#include "core/pattern.h"

// Has to stand before pcre2.h, which needs the code unit width to map its generic names to the
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace kovra {

struct CompiledPattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Both free functions accept null, so a pattern without a match limit, or one whose setup
  // stopped early, is released the same way.
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

// The working space of one match. Each call to match creates its own, so threads that use the same
// pattern share just the compiled code and the context, which matching reads without changing.
struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

// code_ holds the Code before anything is compiled, so a bad_alloc thrown further down still frees
// the compiled pattern.
CompiledPattern::CompiledPattern(std::string_view pattern, const PatternOptions& options) : code_(new Code) {
  std::uint32_t flags = 0;
  if (options.utf) flags |= PCRE2_UTF;
  if (options.ucp) flags |= PCRE2_UCP;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  if (options.unset_backref_matches_empty) flags |= PCRE2_MATCH_UNSET_BACKREF;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset, nullptr);
  if (!code_->code) {
    // The patterns are fixed texts of the program: one that does not compile is a defect.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "pattern does not compile at %zu: %s\n", static_cast<std::size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches
  // With a limit of 0 the context stays null, and pcre2_match then applies its default limits.
  if (options.match_limit != 0) {
    code_->context = pcre2_match_context_create(nullptr);
    if (!code_->context) throw std::bad_alloc();
    pcre2_set_match_limit(code_->context, options.match_limit);
  }
}

// Defined here because the unique_ptr needs the complete Code type to delete it, and the header
// just declares it.
CompiledPattern::~CompiledPattern() = default;

bool CompiledPattern::matches(std::string_view subject) const { return match(subject).has_value(); }

std::optional<PatternCaptures> CompiledPattern::match(std::string_view subject) const {
  MatchData md(code_->code);
  if (!md.data) throw std::bad_alloc();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.data,
                             code_->context);
  if (rc < 0) return std::nullopt;  // no match, the match limit, or text that is not UTF-8
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
  const std::uint32_t groups = pcre2_get_ovector_count(md.data);
  PatternCaptures captures(groups);
  // rc is one more than the highest group that took part, so later groups keep their empty
  // optional. For (a)|(b) on "a", rc is 2 of 3 groups and group 2 stays none; on "b", rc is 3 and
  // group 1 is skipped as unset.
  for (std::uint32_t g = 0; g < groups && g < static_cast<std::uint32_t>(rc); ++g) {
    if (ovector[2 * g] == PCRE2_UNSET) continue;
    captures[g] = subject.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]);
  }
  return captures;
}

}  // namespace kovra
