// Unicode case mapping on ICU's UTF-8 case maps.
#include "text/case.h"

#include "text/utf8.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <unicode/ucasemap.h>

namespace platform::text {

namespace {

// Maps the case of UTF-8 text along two paths. The root-locale path shifts pure ASCII byte by byte
// and hands everything else to ICU in one call, after repairing ill-formed input. The Turkish path
// walks code point by code point, settles ASCII and the dotted and dotless letters itself, and
// sends the remaining well-formed characters to ICU one at a time. Both paths use the same ICU
// case map, of which each thread has its own.
bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_shift(char c, bool upper) {
  if (upper) return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

using MapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Appends the mapping of well-formed UTF-8 `text` by the root locale; the text itself when ICU
// cannot map it.
void append_mapped(std::string& out, std::string_view text, bool upper) {
  struct Closer {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
  };
  // Opened at a thread's first use and closed when the thread ends. If opening fails the pointer
  // stays null and the text is appended unmapped.
  thread_local const std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    // The root locale: no Turkish or Lithuanian special rules.
    return std::unique_ptr<UCaseMap, Closer>(ucasemap_open("", 0, &err));
  }();
  const MapFn fn = upper ? &ucasemap_utf8ToUpper : &ucasemap_utf8ToLower;
  // The quarter of the int32_t range leaves headroom for a result longer than the input, as ICU
  // takes and returns 32-bit lengths.
  if (map && text.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode err = U_ZERO_ERROR;
      const int32_t n = fn(map.get(), out.data() + at, static_cast<int32_t>(out.size() - at), text.data(),
                           static_cast<int32_t>(text.size()), &err);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow n is the full length needed, so the second attempt fits. Ten "ΐ" are 20
        // bytes and get 36 at first; their upper case takes 60, so the retry has 61.
        out.resize(at + static_cast<std::size_t>(n) + 1);
        continue;
      }
      if (U_FAILURE(err)) break;
      out.resize(at + static_cast<std::size_t>(n));
      return;
    }
    // Drops the scratch bytes, so that the unmapped text follows directly on what the caller
    // already had.
    out.resize(at);
  }
  out += text;
}

std::string full_case(std::string_view text, bool upper) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_shift(c, upper);
    return out;
  }
  std::string out;
  if (valid_utf8(text)) {
    append_mapped(out, text, upper);
  } else {
    append_mapped(out, utf8_lossy(text), upper);
  }
  return out;
}

std::string turkish_case(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    const std::string_view one = text.substr(start, pos - start);
    if (c == (upper ? U'i' : U'I')) {
      out += upper ? "\xC4\xB0" : "\xC4\xB1";  // İ, ı
    } else if (c == (upper ? U'\u0131' : U'\u0130')) {
      out.push_back(upper ? 'I' : 'i');
    } else if (c < 0x80) {
      // The branches above have taken "i" when raising and "I" when lowering, so the plain shift
      // is right for the rest.
      out.push_back(ascii_shift(static_cast<char>(c), upper));
    } else if (c == 0xFFFD && one != "\xEF\xBF\xBD") {
      // A genuine U+FFFD decodes to the same value as a bad byte; only its three bytes tell them
      // apart.
      out += one;  // an ill-formed byte
    } else {
      append_mapped(out, one, upper);
    }
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return full_case(text, false); }
std::string unicode_upper(std::string_view text) { return full_case(text, true); }
std::string turkish_lower(std::string_view text) { return turkish_case(text, false); }
std::string turkish_upper(std::string_view text) { return turkish_case(text, true); }

}  // namespace platform::text
