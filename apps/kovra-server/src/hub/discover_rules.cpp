// The text rules of discovery: news previews (inline markup, heading marks and emphasis taken out)
// and the news feed's page size.
#include "hub/discover_rules.h"

#include "core/trim.h"
#include "core/utf8.h"

#include <charconv>
#include <vector>

namespace kovra {

namespace {

constexpr std::int64_t DEFAULT_NEWS = 24;
constexpr std::int64_t MAX_NEWS = 60;

// Advances by whole code points, so a letter such as "ş" counts as one although it takes two
// bytes.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

// `text` without its inline markup: every span from "[[kovra-" through the next "]]", or to the
// end when no "]]" follows.
std::string strip_inline_markup(std::string_view text) {
  constexpr std::string_view OPEN = "[[kovra-";
  std::string out;
  std::size_t pos = 0;
  // With pos equal to the size, find yields npos and substr an empty view, so text that ends in
  // markup finishes cleanly. "a[[kovra-x]]b" gives "ab": open is 1, close is 10, and copying
  // resumes at 12.
  while (pos <= text.size()) {
    const std::size_t open = text.find(OPEN, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    // The search starts behind the opening mark, and the first "]]" ends the span, even if another
    // opening mark lies in between.
    const std::size_t close = text.find("]]", open + OPEN.size());
    if (close == std::string_view::npos) break;
    pos = close + 2;
  }
  return out;
}

// Returns a view into the same text with every leading c removed, not just one.
std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A content line without its heading marks and emphasis stars.
std::string_view clean_line(std::string_view line) {
  // The trim after the heading marks is needed so that the stars come to the front: "## **Yeni**"
  // becomes "**Yeni**" and then "Yeni". Stars inside a line stay, so "**a** b" becomes "a** b".
  line = trim_unicode_ws(strip_leading(trim_unicode_ws(line), '#'));
  return trim_unicode_ws(strip_trailing(strip_leading(line, '*'), '*'));
}

// The lines of `text` at each line feed (a carriage return before it belongs to the line ending),
// cleaned, the empty ones dropped.
std::vector<std::string_view> clean_lines(std::string_view text) {
  // The views point into text, so the caller must keep that string alive as long as it uses the
  // lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = clean_line(line);
    if (!line.empty()) lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

}  // namespace

std::string preview_text(std::string_view text, std::size_t max) {
  std::string joined;
  joined.reserve(text.size());
  // A blank is written only when a word follows and another precedes, so "  a \n b " becomes "a b"
  // without blanks at either end.
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (is_unicode_white_space(next_code_point(text, pos))) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(text.substr(start, pos - start));
  }
  if (code_points(joined) <= max) return joined;
  std::size_t cut = 0;
  // Steps over max - 1 code points, leaving room for the "…" and never splitting a character. With
  // max 5, "abcdefg" gives "abcd…", and "abc defg" gives "abc…" because the blank at the cut is
  // trimmed.
  for (std::size_t kept = 0; kept + 1 < max; ++kept) next_code_point(joined, cut);
  std::string out(platform::text::trim_end_if(std::string_view(joined).substr(0, cut), is_unicode_white_space));
  out += "…";
  return out;
}

NewsText news_title_and_excerpt(const json::Value& stored_title, const json::Value& content) {
  const std::string stripped = strip_inline_markup(content.is_string() ? content.get_ref<const std::string&>() : "");
  const std::string_view title =
      stored_title.is_string() ? trim_unicode_ws(stored_title.get_ref<const std::string&>()) : "";
  // With a stored title the excerpt comes from the whole content with just the inline markup gone.
  // Heading marks and stars stay in it, as clean_lines serves only posts without a title.
  if (!title.empty()) return {preview_text(title, 120), preview_text(stripped, 240)};

  const std::vector<std::string_view> lines = clean_lines(stripped);
  const std::string_view first = lines.empty() ? std::string_view() : lines.front();
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) rest += ' ';
    rest.append(lines[i]);
  }
  if (!rest.empty()) return {preview_text(first, 120), preview_text(rest, 240)};
  // A single line of up to 90 characters becomes the title with no excerpt, and empty content
  // gives two empty texts. A line of 100 gives a title of 71 characters plus "…", and the excerpt
  // repeats it in full.
  if (code_points(first) <= 90) return {preview_text(first, 120), std::string()};
  return {preview_text(first, 72), preview_text(first, 240)};
}

std::int64_t news_limit(const std::string* text) {
  if (!text) return DEFAULT_NEWS;
  std::string_view s = *text;
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars accepts a minus but no plus, so one plus is taken off by hand; this test then turns
  // away "+", "++5" and "+-5".
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return DEFAULT_NEWS;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be a number that fits: "12a" and an overflowing value give 24, while "-5"
  // is held to 1 and "500" to 60.
  if (ec != std::errc() || end != s.data() + s.size()) return DEFAULT_NEWS;
  return value < 1 ? 1 : value > MAX_NEWS ? MAX_NEWS : value;
}

}  // namespace kovra
