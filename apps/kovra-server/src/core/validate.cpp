/*
 * Checks the fields of a registration body, and wraps PCRE2 for the fixed patterns used here.
 * validate_registration works out the outcome of every rule for each field, collects them through
 * push_field_error and hands the whole collection to check_fields at the end, so one pass covers
 * all fields. A CompiledPattern is compiled once and then only read, while each match allocates
 * its own match data. The address and byte-range patterns run on bytes; the last-label and
 * password checks decode code points and ask ICU for their properties.
 */
#include "core/validate.h"

#include <algorithm>

// Must stand before the include: it makes the generic names such as pcre2_compile mean the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "core/body.h"
#include "core/error.h"
#include "core/js.h"
#include "text/utf8.h"

namespace kovra {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The source of the address pattern (132 characters).
constexpr const char* EMAIL_PATTERN =
    R"re(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)re";

// False for a missing member as well as for one of another type. A true result is what permits the
// get_ref calls in validate_registration.
bool is_string_member(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  return v && v->is_string();
}

}  // namespace

// --- compiled patterns ---------------------------------------------------------------------------

struct CompiledPattern::Code {
  // Both start null, and PCRE2's free functions accept null, so the destructor also works when no
  // match context was made.
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

struct MatchData {
  pcre2_match_data* data;
  // Sized from the pattern: one offset pair for the whole match and one for each group, so the
  // pairs cannot run short.
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

CompiledPattern::CompiledPattern(std::string_view pattern, const PatternOptions& options) : code_(new Code) {
  std::uint32_t flags = 0;
  if (options.utf) flags |= PCRE2_UTF;
  if (options.ucp) flags |= PCRE2_UCP;
  // Without this flag, $ also matches just before a newline that ends the subject.
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  if (options.unset_backref_matches_empty) flags |= PCRE2_MATCH_UNSET_BACKREF;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset,
                              nullptr);
  if (!code_->code) {
    // The patterns are fixed texts of the program: one that does not compile is a defect.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "pattern does not compile at %zu: %s\n", static_cast<std::size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches
  // With a limit of 0 the context stays null, and pcre2_match then uses its default limits.
  if (options.match_limit != 0) {
    code_->context = pcre2_match_context_create(nullptr);
    if (!code_->context) throw std::bad_alloc();
    pcre2_set_match_limit(code_->context, options.match_limit);
  }
}

CompiledPattern::~CompiledPattern() = default;

bool CompiledPattern::matches(std::string_view subject) const { return match(subject).has_value(); }

// Element 0 is the whole match and element g is group g. A failed match and an aborted one both
// give none, so a caller cannot tell them apart.
std::optional<PatternCaptures> CompiledPattern::match(std::string_view subject) const {
  MatchData md(code_->code);
  if (!md.data) throw std::bad_alloc();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.data,
                             code_->context);
  if (rc < 0) return std::nullopt;  // no match, the match limit, or text that is not UTF-8
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md.data);
  const std::uint32_t groups = pcre2_get_ovector_count(md.data);
  PatternCaptures captures(groups);
  // On success rc is the highest group that took part, plus one. Groups from rc upward were not
  // reached and keep their default value.
  for (std::uint32_t g = 0; g < groups && g < static_cast<std::uint32_t>(rc); ++g) {
    // A group below rc can still have been skipped, in an alternative not taken for instance. That
    // differs from a group that matched empty text, which has equal offsets.
    if (ovector[2 * g] == PCRE2_UNSET) continue;
    captures[g] = subject.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]);
  }
  return captures;
}

// --- account forms -------------------------------------------------------------------------------

const CompiledPattern& byte_range_pattern() {
  // For "bytes=0-499" the groups are "0" and "499"; for "bytes=-500" the first is empty. "bytes=-"
  // matches as well, with both empty, and neither the order nor the size of the numbers is checked
  // here.
  static const CompiledPattern pattern(R"(^bytes=(\d*)-(\d*)$)", PatternOptions{.utf = false});
  return pattern;
}

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // char may be signed, so the comparison is made on the unsigned value; bytes of non-ASCII
    // characters then lie above 0x7e and fail. An empty value passes.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// The domain needs at least one dot, so "a@b" fails, and a label has at most 1 + 61 + 1 = 63
// characters. The pattern's classes are all ASCII, so matching bytes loses nothing.
bool matches_email_pattern(std::string_view text) {
  static const CompiledPattern pattern(EMAIL_PATTERN, PatternOptions{.utf = false});
  return pattern.matches(text);
}

bool email_last_label_ok(std::string_view address) {
  std::string_view domain = address;
  if (auto at = domain.rfind('@'); at != std::string_view::npos) domain = domain.substr(at + 1);
  std::string_view label = domain;
  if (auto dot = label.rfind('.'); dot != std::string_view::npos) label = label.substr(dot + 1);

  std::size_t count = 0;
  bool all_letters = true;
  for (std::size_t pos = 0; pos < label.size();) {
    char32_t c = next_code_point(label, pos);
    // Counts characters, not bytes, so a single two-byte letter does not pass for two.
    ++count;
    if (!u_isUAlphabetic(static_cast<UChar32>(c))) all_letters = false;
  }
  if (count >= 2 && all_letters) return true;
  // An encoded international label may hold digits and hyphens, so it fails the letter test above:
  // "xn--p1ai" is accepted here by its prefix, in either case. The size test comes first because
  // it keeps the four index reads in range.
  if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
      label[2] == '-' && label[3] == '-') {
    return true;
  }
  return false;
}

// Case follows the Unicode properties, so "ş" counts as lower and "İ" as upper, but only 0 to 9
// count as digits. Letters without case satisfy no class, and length is left to the caller.
bool password_has_required_classes(std::string_view password) {
  bool lower = false, upper = false, digit = false;
  for (std::size_t pos = 0; pos < password.size();) {
    char32_t c = next_code_point(password, pos);
    if (c >= '0' && c <= '9') digit = true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE)) lower = true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) upper = true;
  }
  return lower && upper && digit;
}

void validate_registration(const json::Value& body) {
  FieldErrors errors;

  {
    const json::Value* v = find_member(body, "email");
    // The order of the && chain matters: the string is read only after the member is known to
    // exist and to be a string.
    const bool ok = v && v->is_string() && matches_email_pattern(v->get_ref<const std::string&>()) &&
                    email_last_label_ok(v->get_ref<const std::string&>());
    push_field_error(errors, "email", {RuleOutcome{ok, std::nullopt}});
  }
  {
    const bool is_string = is_string_member(body, "username");
    bool charset = false;
    if (is_string) {
      const std::string& name = find_member(body, "username")->get_ref<const std::string&>();
      // The loop alone would accept an empty name, since it finds no wrong character in it.
      charset = !name.empty();
      for (char c : name) {
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_')) charset = false;
      }
    }
    const bool length = is_string && body_text_length_ok(body, "username", 3, 24);
    // Every rule is reported, not just the first that fails: for a missing username all three
    // outcomes are false. std::nullopt marks a rule that supplies no message of its own here.
    push_field_error(errors, "username",
                     {RuleOutcome{charset, std::string("Kullanıcı adı boşluk içeremez; yalnızca harf, rakam, nokta ve "
                                                       "alt çizgi kullanılabilir.")},
                      RuleOutcome{length, std::string("Kullanıcı adı 3-24 karakter olmalı.")},
                      RuleOutcome{is_string, std::nullopt}});
  }
  {
    const bool is_string = is_string_member(body, "displayName");
    const bool length = is_string && body_text_length_ok(body, "displayName", 2, 40);
    push_field_error(errors, "displayName", {RuleOutcome{length, std::nullopt}, RuleOutcome{is_string, std::nullopt}});
  }
  {
    const bool is_string = is_string_member(body, "password");
    const bool classes =
        is_string && password_has_required_classes(find_member(body, "password")->get_ref<const std::string&>());
    // The largest size_t stands for no upper bound; only the minimum of 8 applies.
    const bool length =
        is_string && body_text_length_ok(body, "password", 8, std::numeric_limits<std::size_t>::max());
    push_field_error(errors, "password",
                     {RuleOutcome{classes, std::string("Parola en az bir büyük harf, bir küçük harf ve bir rakam "
                                                       "içermeli.")},
                      RuleOutcome{length, std::string("Parola en az 8 karakter olmalı.")},
                      RuleOutcome{is_string, std::nullopt}});
  }
  push_field_error(errors, "passwordConfirm", {RuleOutcome{is_string_member(body, "passwordConfirm"), std::nullopt}});

  check_fields(std::move(errors));
}

}  // namespace kovra
