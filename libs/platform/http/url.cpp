// Percent-encoding of a path segment, and the decoding of form text and of a whole form.
#include "http/url.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace platform::http {

// Works byte by byte and keeps no state between calls. Encoding escapes whatever falls outside a
// fixed set of characters, so '/', '%' and '+' come out escaped too. Decoding is handed to
// append_percent_decoded, and parse_form cuts at '&' and then at '=' before it decodes, so that an
// escaped delimiter stays inside its name or value.
std::string percent_encode_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be negative and would index before HEX; byte 0xC3 gives 12 and 3, hence
    // "%C3".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0x0F]);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  text::append_percent_decoded(out, text, true);
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name;
    std::string value;
    text::append_percent_decoded(name, piece.substr(0, eq), true);
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and "a" alone an empty one.
    if (eq != std::string_view::npos) text::append_percent_decoded(value, piece.substr(eq + 1), true);
    if (!text::valid_utf8(name) || !text::valid_utf8(value)) return std::nullopt;
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

}  // namespace platform::http
