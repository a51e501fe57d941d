// Unicode full case mappings (ICU's root locale), with an ASCII fast path.
#include "core/unicode_case.h"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "text/utf8.h"

namespace kovra {

namespace {

// Every byte of a multi-byte UTF-8 character is 0x80 or above, so looking at bytes is enough.
// Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The 26 letters from `from` ('a' or 'A') mapped to the other case, starting at `to`.
std::string ascii_case(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    // For 'c' with from 'a' and to 'A': 99 - 97 + 65 = 67, which is 'C'.
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return out;
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  // ICU takes lengths as int32_t; a quarter of its range leaves room for text that grows. Text
  // that is too long or malformed comes back unchanged.
  if (!platform::text::valid_utf8(text) || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return std::string(text);
  }
  struct Closer {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  // Opened once per thread and closed when the thread ends, so calls need no lock.
  thread_local std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    // The root locale: no Turkish or Lithuanian special rules.
    return std::unique_ptr<UCaseMap, Closer>(ucasemap_open("", 0, &err));
  }();
  if (!map) return std::string(text);
  // Mapping can lengthen text, hence the 16 spare bytes.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                   static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt fits. Twenty U+0390 (40
      // bytes) get a buffer of 56 but uppercase to 120 bytes, so the retry has 121.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

}  // namespace

std::string unicode_upper(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_case(utf8, 'a', 'A');
  return map_case(utf8, &ucasemap_utf8ToUpper);
}

std::string unicode_lower(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_case(utf8, 'A', 'a');
  return map_case(utf8, &ucasemap_utf8ToLower);
}

}  // namespace kovra
