// The pure rules of screenshots: the image paths they may name, the numbers and texts of their
// bodies, captions as stored, and the times a picture may be said to be taken.
#include "hub/screenshot_rules.h"

// Has to stand before pcre2.h is included: it selects the 8-bit library behind the unsuffixed
// pcre2_ names, which fits the byte strings matched here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/body.h"
#include "core/field_errors.h"
#include "core/js.h"
#include "core/query.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "text/local_time.h"
#include "text/time.h"

#include <pcre2.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>

namespace kovra {

namespace {

// Serves twice: check_caption refuses a longer caption in the body, and normalize_caption cuts the
// stored text to the same length.
constexpr std::size_t MAX_CAPTION = 500;
constexpr std::int64_t PAST_WINDOW_MS = 31'536'000'000;
constexpr std::int64_t FUTURE_WINDOW_MS = 300'000;
constexpr std::int64_t DAY_MS = 86'400'000;

// The image paths a screenshot may name, compiled once on first use.
class ScreenshotPathPattern {
 public:
  ScreenshotPathPattern() {
    static constexpr std::string_view SOURCE = R"((?i)^/uploads/[a-f0-9-]{36}\.(png|jpe?g|webp)$)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_DOLLAR_ENDONLY makes `$` match only at the very end. Without it a path with a line
    // break after its extension would pass as well.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(SOURCE.data()), SOURCE.size(), PCRE2_DOLLAR_ENDONLY, &error,
                          &offset, nullptr);
    // The result is ignored because JIT is only a speed-up: pcre2_match falls back to the
    // interpreter when no JIT code exists.
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~ScreenshotPathPattern() { pcre2_code_free(code_); }
  // The object owns `code_`, so a copy would free the same pattern twice.
  ScreenshotPathPattern(const ScreenshotPathPattern&) = delete;
  ScreenshotPathPattern& operator=(const ScreenshotPathPattern&) = delete;

  bool matches(std::string_view subject) const {
    // If the pattern did not compile, every path is refused.
    if (!code_) return false;
    // The match data is made for each call, so concurrent calls share only the compiled pattern,
    // which matching does not change.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) throw std::bad_alloc();
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    // Negative codes cover both "no match" and matching errors, so an error counts as no match.
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// C++ division rounds toward zero, which would move times before 1970 forward. For -1500 and 1000
// the quotient is -1 with a remainder, so it is lowered to -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// --- the date forms of parse_taken_at ----------------------------------------------------------

// A cursor over the text in the manner of strftime-style parsing: numbers of 1 to `width` digits,
// a year of up to four digits or with a sign, literals as they stand.
struct FormReader {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i == s.size(); }
  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // Reads at most `width` digits and leaves the rest for the next step: number(2) on "123" gives
  // 12 and stops before the "3". Widths here go up to 9, so the value cannot overflow.
  std::optional<std::int64_t> number(std::size_t width) {
    std::size_t start = i;
    std::int64_t value = 0;
    while (i < s.size() && i - start < width && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return value;
  }
  std::optional<std::int64_t> year() {
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const bool negative = s[i++] == '-';
      auto v = number(9);
      // After a sign the year may have up to nine digits; a tenth refuses the text. An unsigned
      // year stops after four, so "12024-01-01" fails at the missing "-".
      if (!v || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;
      return negative ? -*v : *v;
    }
    return number(4);
  }
  // "%Y-%m-%d" as days since 1970-01-01.
  std::optional<std::int64_t> date() {
    auto y = year();
    if (!y || !literal('-')) return std::nullopt;
    auto m = number(2);
    if (!m || !literal('-')) return std::nullopt;
    auto d = number(2);
    // The calendar's range ends well before the counts overflow.
    if (!d || *y < -262143 || *y > 262142 || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
    const std::int64_t days = platform::text::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
    // The day is checked against the first of the next month, which spares a table of month
    // lengths: 29 February 2023 is not before 1 March 2023, so it is refused. December looks to
    // January of the next year.
    const auto next_month = *m == 12 ? platform::text::days_from_civil(*y + 1, 1, 1)
                                     : platform::text::days_from_civil(*y, static_cast<unsigned>(*m + 1), 1);
    if (days >= next_month) return std::nullopt;
    return days;
  }
};

// "%Y-%m-%d": midnight UTC of that day.
std::optional<std::int64_t> bare_date_millis(std::string_view text) {
  FormReader r{text};
  auto days = r.date();
  // Text left over refuses the form, which is how a date with a time falls through to
  // wall_clock_millis.
  if (!days || !r.at_end()) return std::nullopt;
  return *days * DAY_MS;
}

// "%Y-%m-%dT%H:%M:%S%.f" or "%Y-%m-%dT%H:%M" as a wall-clock reading.
std::optional<std::int64_t> wall_clock_millis(std::string_view text) {
  FormReader r{text};
  auto days = r.date();
  if (!days || !r.literal('T')) return std::nullopt;
  auto hour = r.number(2);
  if (!hour || !r.literal(':')) return std::nullopt;
  auto minute = r.number(2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  std::int64_t second = 0;
  std::int64_t millis = 0;
  // Ending after the minutes is allowed and leaves the seconds at zero.
  if (!r.at_end()) {
    if (!r.literal(':')) return std::nullopt;
    auto s = r.number(2);
    if (!s || *s > 60) return std::nullopt;  // :60 is a leap second: the next second's first moment
    second = *s;
    if (r.literal('.')) {
      const std::size_t start = r.i;
      // Every fraction digit is consumed but only the first three count, so ".98765" gives 987
      // without rounding.
      while (!r.at_end() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
        if (r.i - start < 3) millis = millis * 10 + (r.s[r.i] - '0');
        ++r.i;
      }
      if (r.i == start) return std::nullopt;
      // Short fractions are scaled up to milliseconds: ".5" is read as 5 and becomes 500.
      for (std::size_t n = r.i - start; n < 3; ++n) millis *= 10;
    }
    if (!r.at_end()) return std::nullopt;
  }
  // No zone is applied yet. "1970-01-02T01:02:03.5" gives 86400000 + 3723000 + 500 = 90123500.
  return *days * DAY_MS + ((*hour * 60 + *minute) * 60 + second) * 1000 + millis;
}

}  // namespace

bool is_screenshot_path(std::string_view text) {
  static const ScreenshotPathPattern SCREENSHOT_PATH_PATTERN;
  return SCREENSHOT_PATH_PATTERN.matches(text);
}

double number_of(const json::Value& v) {
  // The value must already be known to be a number. Unsigned is tested first so that values beyond
  // the signed range are not read as int64. Integers above 2^53 may be rounded in the double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

bool is_whole_number(const json::Value* v, double minimum) {
  if (!v || !v->is_number()) return false;
  const double d = number_of(*v);
  // Judged by value, not by notation: 3.0 passes and 3.5 does not. Infinity equals its own floor,
  // hence the separate test for finite values.
  return std::isfinite(d) && std::floor(d) == d && d >= minimum;
}

bool is_optional_text(const json::Value* v) { return !v || v->is_null() || v->is_string(); }

void check_caption(const json::Value& body) {
  if (!body_text_length_ok(body, "caption", 0, MAX_CAPTION)) throw invalid_field("caption");
}

double js_number(const json::Value* value) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  if (!value) return NaN;
  switch (value->type()) {
    case json::Value::value_t::null: return 0;
    case json::Value::value_t::boolean: return value->get<bool>() ? 1 : 0;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return number_of(*value);
    case json::Value::value_t::string: return parse_js_number(value->get_ref<const std::string&>()).value_or(NaN);
    // Follows the array's text form: [] is 0, ["5"] is 5, and more elements give NaN.
    case json::Value::value_t::array:
      if (value->empty()) return 0;
      if (value->size() == 1) return parse_js_number(js_string(value->front())).value_or(NaN);
      return NaN;
    default: return NaN;
  }
}

std::optional<std::string> normalize_caption(const json::Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  const std::string collapsed = collapse_whitespace(js_string(*value), is_text_trim_space);
  std::string caption = truncate_utf16(trim_text(collapsed), MAX_CAPTION);
  // Tested after trimming, so a caption of nothing but white space is stored as none.
  if (caption.empty()) return std::nullopt;
  return caption;
}

std::int64_t parse_taken_at(const json::Value* value, std::int64_t now_millis) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return now_millis;
  const std::string& text = value->get_ref<const std::string&>();
  std::optional<std::int64_t> millis;
  // The forms are tried in turn, and the first that reads the whole text wins. Only the last one
  // depends on the server's local zone.
  if (auto micros = read_rfc3339_micros(text)) {
    millis = floor_div(*micros, 1000);
  } else if (auto date = bare_date_millis(text)) {
    millis = date;
  } else if (auto wall = wall_clock_millis(text)) {
    // Offsets stay within a day, so a reading further out than that lies outside the window
    // whatever the zone says.
    if (*wall >= now_millis - PAST_WINDOW_MS - DAY_MS && *wall <= now_millis + FUTURE_WINDOW_MS + DAY_MS) {
      const platform::text::LocalInstants instants = platform::text::local_wall_instants(*wall);
      // A local time that the clock skips or shows twice does not have exactly one instant.
      // `millis` then stays empty and the current time is used.
      if (instants.count == 1) millis = instants.earlier;
    }
  }
  // The window is applied to the final instant, because the test on the wall-clock reading allowed
  // an extra day on both sides.
  if (!millis || *millis < now_millis - PAST_WINDOW_MS || *millis > now_millis + FUTURE_WINDOW_MS) return now_millis;
  return *millis;
}

ScreenshotDraft ScreenshotDraft::read(const json::Value& body) {
  const json::Value* upload_path = find_member(body, "uploadPath");
  const json::Value* width = find_member(body, "width");
  const json::Value* height = find_member(body, "height");
  const json::Value* size = find_member(body, "size");
  const json::Value* release_id = find_member(body, "releaseId");
  const json::Value* taken_at = find_member(body, "takenAt");
  if (!upload_path || !upload_path->is_string()) throw invalid_field("uploadPath");
  if (!is_whole_number(width, 1)) throw invalid_field("width");
  if (!is_whole_number(height, 1)) throw invalid_field("height");
  if (size && !size->is_null() && !is_whole_number(size, 0)) throw invalid_field("size");
  check_caption(body);
  if (!is_optional_text(release_id)) throw invalid_field("releaseId");
  if (!is_optional_text(taken_at)) throw invalid_field("takenAt");

  ScreenshotDraft in;
  in.upload_path = upload_path->get<std::string>();
  in.width = number_of(*width);
  in.height = number_of(*height);
  // An absent size reads as NaN and becomes 0 on the next line; null reads as 0 directly.
  const double reported = js_number(size);
  in.reported_size = std::isnan(reported) ? 0 : reported;
  in.caption = normalize_caption(find_member(body, "caption"));
  // An empty "releaseId" counts as absent, so no release is looked up for it.
  if (release_id && release_id->is_string() && !release_id->get_ref<const std::string&>().empty()) {
    in.release_id = release_id->get<std::string>();
  }
  if (taken_at) in.taken_at = *taken_at;
  return in;
}

ApiError reported_size_error() { return invalid_field("size"); }

ScreenshotCaption ScreenshotCaption::read(const json::Value& body) {
  check_caption(body);
  ScreenshotCaption in;
  // A null caption is still a member, so `sent` is set and the caption stays none, which clears
  // it. Without the member `sent` stays false, and update_screenshot keeps the stored caption.
  if (const json::Value* sent = find_member(body, "caption")) {
    in.sent = true;
    in.caption = normalize_caption(sent);
  }
  return in;
}

}  // namespace kovra
