// The white-space sets of the server's texts, trimming and collapsing white space.
#include "core/trim.h"

#include "core/utf8.h"

namespace kovra {

// U+FEFF is not in Unicode's White_Space set, so it has to be named separately.
bool is_text_trim_space(char32_t c) { return is_unicode_white_space(c) || c == 0xFEFF; }

bool is_js_white_space(char32_t c) { return (is_unicode_white_space(c) && c != 0x85) || c == 0xFEFF; }

std::string_view trim_text(std::string_view text) { return platform::text::trim_if(text, is_text_trim_space); }
std::string_view js_trim(std::string_view text) { return platform::text::trim_if(text, is_js_white_space); }

std::optional<std::string> js_trimmed_or_none(std::string_view text) {
  const std::string_view trimmed = js_trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A leading or trailing run also leaves one space: " a \t b" becomes " a b". The result is never
// longer than the input, since a run of at least one byte becomes one byte.
std::string collapse_whitespace(std::string_view text, bool (*is_space)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    if (is_space(cp)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      // The character's original bytes are copied; the decoded code point serves only for the
      // test.
      out.append(text.substr(start, pos - start));
      in_run = false;
    }
  }
  return out;
}

}  // namespace kovra
