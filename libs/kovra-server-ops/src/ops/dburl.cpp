// The console's connection form and the database URL built from it; the WHATWG URL parser and
// serialiser the stored URL is read with (hosts, IPv4 and IPv6, paths, forms); and the stored URL
// without its "schema" parameter.
#include "ops/dburl.h"

#include "ops/text.h"
#include "text/strings.h"

#include <libpq-fe.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <unicode/uidna.h>

namespace kovra::ops {

// =============================================================================================
// The connection form

bool valid_database_name(std::string_view name) {
  // 63 bytes is PostgreSQL's usual limit for an identifier. Capitals are refused here;
  // validate_configure_request lowers the name before it asks. build_database_url relies on this
  // alphabet when it puts the name into the URL unescaped.
  if (name.empty() || name.size() > 63) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// One message covers every failed check, so the caller learns that the form is invalid but not
// which field. The password is not trimmed, since blanks can be part of it.
std::variant<ValidConfigureRequest, std::string> validate_configure_request(const ConfigureRequest& request) {
  ValidConfigureRequest valid;
  valid.host = std::string(trim_unicode_ws(request.host));
  valid.user = std::string(trim_unicode_ws(request.user));
  valid.password = request.password;
  valid.database = unicode_lower(trim_unicode_ws(request.database));
  valid.ssl = request.ssl;

  // Form numbers arrive as doubles: 5432 passes, while 5432.5, 0, 65536 and NaN give none. The
  // range check comes before the cast, which would be undefined for a value that does not fit.
  const auto port_number = [](double v) -> std::optional<std::uint16_t> {
    if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  // Zero or NaN in the API port means "not filled in" and becomes 4000. The database port has no
  // such default, so a zero there fails the request.
  const double api = (request.api_port == 0 || std::isnan(request.api_port)) ? 4000 : request.api_port;

  const auto port = port_number(request.port);
  const auto api_port = port_number(api);
  // An empty password passes when the saved one is to be kept. The result then carries the empty
  // password, and the caller has to put the saved one in before building a URL from it.
  if (valid.host.empty() || valid.user.empty() || (valid.password.empty() && !request.keep_saved_password) || !port ||
      !api_port || !valid_database_name(valid.database)) {
    return std::string(INVALID_CONFIGURE_REQUEST);
  }
  valid.port = *port;
  valid.api_port = *api_port;
  return valid;
}

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// Writes the high half of the byte first, in capitals: 0x2F becomes %2F.
void percent_byte(std::string& out, unsigned char b) {
  out += '%';
  out += HEX[b >> 4];
  out += HEX[b & 0x0F];
}

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits and -._~!'()* stay; every other byte is escaped.
std::string encode_component(std::string_view text) {
  // Works on bytes, so a letter beyond ASCII becomes one escape per UTF-8 byte: ü gives %C3%BC.
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(c) || std::string_view("-._~!'()*").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      percent_byte(out, c);
    }
  }
  return out;
}

}  // namespace

// User and password are escaped because a raw '@', ':' or '/' in them would move the borders of
// the URL: user a@b with password p:1 gives a%40b:p%3A1@. The "schema" parameter added here is
// what strip_schema_param takes out again before libpq reads the URL.
std::string build_database_url(const ValidConfigureRequest& request) {
  std::string url = "postgresql://";
  url += encode_component(request.user);
  url += ':';
  url += encode_component(request.password);
  url += '@';
  url += request.host;
  url += ':';
  url += std::to_string(request.port);
  url += '/';
  url += request.database;
  url += "?schema=public";
  if (request.ssl) url += "&sslmode=require";
  return url;
}

// =============================================================================================
// URL parsing and serialisation after the WHATWG URL standard (absolute URLs, no base).

namespace {

// The parsed URL with its parts already escaped for output, so serialize only joins them. For the
// optional parts, empty and absent differ: an empty query still prints its '?', an absent one
// prints nothing. opaque_path decides which of the two path fields counts.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string path_opaque;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Thrown by the parsing helpers below for input that is no valid URL. It does not derive from
// std::exception, so strip_schema_param has to turn it into a std::runtime_error.
struct Failure {};

// The parser drops a port equal to this default. The PostgreSQL schemes have none here, so their
// :5432 stays in the text.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes need a host, treat '\' as '/' and get domain and IPv4 handling. postgresql is
// not among them, so its hosts take the plain branch of parse_host.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Percent-encode sets, for ASCII; every non-ASCII byte is always escaped.
bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// The sets build on one another: the path set extends this one and the userinfo set extends the
// path set. A character added here is therefore escaped in those parts too.
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// '%' is in none of the sets used here, so escapes already in the input stay as they are: %40 does
// not become %2540. The cast to char loses nothing because the sets hold every code point beyond
// ASCII, which sends those through UTF-8.
template <class Set>
void encode_cp(std::string& out, char32_t cp, Set in_set) {
  if (!in_set(cp)) {
    out += static_cast<char>(cp);
    return;
  }
  std::string bytes;
  append_utf8(bytes, cp);
  for (unsigned char b : bytes) percent_byte(out, b);
}

template <class Set>
std::string encode_all(const std::u32string& s, Set in_set) {
  std::string out;
  for (char32_t c : s) encode_cp(out, c, in_set);
  return out;
}

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit accepted by ascii_hex; other input would give a meaningless number.
int hex_value(char32_t c) {
  if (ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Stricter than the test for plain hosts: a domain has been percent-decoded by the time it is
// checked, so a '%' left in it is an error and not the start of an escape.
bool forbidden_domain_cp(char32_t c) { return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- IPv6 --------------------------------------------------------------------------------------

std::string serialize_ipv6(const std::uint16_t (&a)[8]) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so a single zero piece is not compressed, and the strict comparison
  // keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece one colon is already written, so a second completes the "::". A run
      // at the very start has to write both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char hexl[] = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = a[i];
    // The loop body runs at least once, so a zero piece prints as "0"; leading zeros are not
    // written.
    do {
      piece.insert(piece.begin(), hexl[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Takes the text between the brackets and returns the normalised address with brackets. Pieces are
// filled from the left, and `compress` remembers the index just after a "::" so that the pieces
// behind it can be moved to the end afterwards.
std::string parse_ipv6(const std::u32string& input) {
  std::uint16_t address[8] = {0};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Reading past the end gives a value that matches no character, so the lookaheads below need no
  // bounds checks of their own.
  auto at = [&](std::size_t i) -> char32_t { return i < n ? input[i] : 0xFFFFFFFF; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') throw Failure{};
    p += 2;
    // The "::" itself takes up one piece, which stays zero. A second "::" is refused in the loop
    // because compress is then set.
    ++piece_index;
    compress = piece_index;
  }
  while (p < n) {
    if (piece_index == 8) throw Failure{};
    if (at(p) == ':') {
      if (compress != -1) throw Failure{};
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < n && ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) throw Failure{};
      // The digits before the dot were read as hexadecimal, so the position goes back and they are
      // read again as decimal. The IPv4 tail fills two pieces, hence the limit of 6 for the index.
      p -= length;
      if (piece_index > 6) throw Failure{};
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            throw Failure{};
          }
        }
        if (!ascii_digit(at(p))) throw Failure{};
        while (p < n && ascii_digit(at(p))) {
          const int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            throw Failure{};
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) throw Failure{};
          ++p;
        }
        // Two decimal parts share one piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The
        // index therefore moves on after the second and the fourth part.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) throw Failure{};
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error. For "1::" the second colon is still unread at this
      // point, and the top of the loop takes it as the compression.
      if (p >= n) throw Failure{};
    } else if (p < n) {
      throw Failure{};
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces behind the "::" to the end, last one first, and leaves zeros in the gap. For
  // ::1 the 1 sits at index 1 with compress 1 and piece_index 2, so one swap brings it to index 7.
  // Without a "::" there must be exactly eight pieces.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    throw Failure{};
  }
  return serialize_ipv6(address);
}

// --- IPv4 --------------------------------------------------------------------------------------

// The value of one IPv4 part, or none when it is not a number; values beyond 2^32 are capped.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10. "08" gives none because 8
  // is no octal digit, and a bare "0x" counts as zero.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && ascii_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && ascii_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap keeps the next multiplication within 64 bits however long the text is, so a huge
    // number cannot wrap round to a small valid one.
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;  // far beyond any valid part
  }
  return v;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. A
// trailing dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// The last label alone decides whether the host must be an IPv4 address. A name like "a.1" is thus
// sent to parse_ipv4 and fails there instead of passing as a domain. One trailing dot is ignored.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    // Plain digits count even where parse_ipv4_number refuses them, as with "09"; such a host is
    // then rejected and not taken for a name.
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills the bytes left over. "127.1" has two parts,
// so the last may go up to 2^24 - 1, and the result is 127.0.0.1.
std::string parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw Failure{};
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) throw Failure{};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) throw Failure{};
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) throw Failure{};
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// --- Hosts -------------------------------------------------------------------------------------

std::string domain_to_ascii(const std::string& domain) {
  // Lowercases the name and turns labels beyond ASCII into their "xn--" form. Nontransitional
  // processing keeps letters such as ß distinct instead of mapping them to "ss".
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) throw Failure{};
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // On overflow n holds the length needed, so the second call fits. The status must be reset
  // first, because ICU functions return at once when handed a failed status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Closed before the status is looked at, so that the throws below do not leak the handle.
  uidna_close(idna);
  if (U_FAILURE(status)) throw Failure{};
  // Length limits and hyphen placement are not checked for URLs.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports faults of the name itself in info.errors and not in the status, so both have to be
  // checked.
  if (info.errors & ~ignored) throw Failure{};
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) throw Failure{};
  return out;
}

// Brackets mean IPv6 under any scheme. Otherwise the scheme decides: plain hosts are only escaped,
// special ones are decoded, converted to ASCII and possibly read as IPv4.
std::string parse_host(const std::u32string& input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", which keeps the size - 2 below from wrapping.
    if (input.back() != ']') throw Failure{};
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    for (char32_t c : input) {
      if (forbidden_host_cp(c)) throw Failure{};
    }
    return encode_all(input, in_c0_control_set);
  }
  const std::string decoded = platform::text::percent_decode(to_utf8(input));
  const std::string domain = utf8_lossy(decoded);
  const std::string ascii = domain_to_ascii(domain);
  for (unsigned char c : ascii) {
    // Checked after decoding and conversion, because an escape such as %2F would otherwise bring a
    // separator into the host.
    if (forbidden_domain_cp(c)) throw Failure{};
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// --- Paths -------------------------------------------------------------------------------------

bool windows_drive_letter(const std::u32string& s, bool normalized_only = false) {
  // "C:" and "C|" both count as a drive; with normalized_only just the colon form does.
  if (s.size() != 2 || !ascii_alpha(s[0])) return false;
  return s[1] == ':' || (!normalized_only && s[1] == '|');
}

// The escaped form counts as a dot too, since the path encoding leaves %2e in a segment untouched.
bool single_dot(const std::string& s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(const std::string& s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1) {
    std::u32string first;
    for (unsigned char c : url.path[0]) first += c;
    if (windows_drive_letter(first, true)) return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// --- The parser --------------------------------------------------------------------------------

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  path_or_authority,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment
};

// Lies above every code point, so the character tests for letters and digits reject it. The
// control set would accept it, which is why the states that encode directly test for END first.
constexpr char32_t END = 0xFFFFFFFF;

// A state machine that reads one code point per round. A state that does `--p` hands the current
// character to the next state, because the loop steps forward again. After the last character the
// states get END, which lets them finish what is in the buffer.
Url parse_url(std::string_view text) {
  if (!valid_utf8(text)) throw Failure{};
  std::u32string raw;
  for (std::size_t i = 0; i < text.size();) raw += next_code_point(text, i);
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  std::size_t b = 0, e = raw.size();
  while (b < e && raw[b] <= 0x20) ++b;
  while (e > b && raw[e - 1] <= 0x20) --e;
  std::u32string input;
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != 0x09 && raw[i] != 0x0A && raw[i] != 0x0D) input += raw[i];
  }

  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> char32_t { return i >= 0 && i < n ? input[static_cast<std::size_t>(i)] : END; };
  auto remaining_starts = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    // Worked out anew each round, because url.scheme stays empty until the colon after the scheme
    // is read.
    const bool special = is_special(url.scheme);
    switch (state) {
      case State::scheme_start:
        if (ascii_alpha(c)) {
          buffer += static_cast<char32_t>(c | 0x20);
          state = State::scheme;
        } else {
          throw Failure{};  // no scheme and no base URL
        }
        break;
      case State::scheme:
        if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c | 0x20) : c;
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          // The scheme is tested directly here, since `special` was computed before it was stored.
          if (url.scheme == "file") {
            state = State::file;
          } else if (is_special(url.scheme)) {
            state = State::special_authority_slashes;
          } else if (remaining_starts(p, '/')) {
            state = State::path_or_authority;
            // Skips the first slash. path_or_authority then looks at the next character: a second
            // slash starts an authority, anything else a path.
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          throw Failure{};
        }
        break;
      case State::special_authority_slashes:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::special_authority_ignore_slashes;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::authority:
        // The last '@' ends the user information, so an earlier one belongs to it and is put back
        // as %40: a@b@host gives the user a%40b. The first ':' splits off the password, and later
        // ones are escaped into it.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_cp(password_token_seen ? url.password : url.username, cp, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) throw Failure{};
          // Goes back to just before the buffered text, so the host state reads it again from its
          // first character. The buffer was emptied at the last '@', so its size is the number of
          // characters to go back.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;
      case State::host:
        // Inside brackets a colon belongs to the IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) throw Failure{};
          url.host = parse_host(buffer, !special);
          buffer.clear();
          state = State::port;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // An empty host is an error for special schemes only; other schemes keep it as an empty
          // text.
          if (special && buffer.empty()) throw Failure{};
          url.host = parse_host(buffer, !special);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::port:
        if (ascii_digit(c)) {
          buffer += c;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // "host:" without digits is accepted and leaves the port unset. The range is checked
          // after each digit, so a long run of digits cannot overflow.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) throw Failure{};
            }
            const auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          throw Failure{};
        }
        break;
      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            std::string host = parse_host(buffer, false);
            if (host == "localhost") host.clear();
            url.host = host;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;
      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != END) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (c == END || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          std::string segment;
          for (char32_t cp : buffer) encode_cp(segment, cp, in_path_set);
          const bool slash = c == '/' || (special && c == '\\');
          // A ".." or "." that ends the path leaves an empty segment, which keeps the trailing
          // slash: /a/b/.. becomes /a/, while /a/b/../c becomes /a/c.
          if (double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(segment)) {
            // A drive as first segment is stored with a colon even when written "C|"; shorten_path
            // relies on that form.
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) {
              if (url.host && !url.host->empty()) url.host = "";
              segment[1] = ':';
            }
            url.path.push_back(segment);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != END) {
          encode_cp(url.path_opaque, c, in_c0_control_set);
        }
        break;
      case State::query:
        if (c == '#' || c == END) {
          // The query is collected whole and escaped at its end, where the scheme decides whether
          // an apostrophe is escaped too.
          if (special) {
            url.query = url.query.value_or("") + encode_all(buffer, in_special_query_set);
          } else {
            url.query = url.query.value_or("") + encode_all(buffer, in_query_set);
          }
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::fragment:
        // The fragment is set to an empty text on each change to this state, so the dereference is
        // valid.
        if (c != END) encode_cp(*url.fragment, c, in_fragment_set);
        break;
    }
    // A state that stepped back on END has left p below n, so the loop goes on and the next state
    // gets to see END as well.
    if (c == END && p >= n) break;
  }
  return url;
}

std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque_path) {
    out += url.path_opaque;
  } else {
    // Without a host, a path that begins with an empty segment would print as "//" and be read
    // back as a host. The "/." in front prevents that.
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// --- application/x-www-form-urlencoded --------------------------------------------------------

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  // Splits at '&' and then at the first '=', so a value may contain further '=' signs. Empty
  // pieces, as in a=1&&b=2, are skipped, and a name without '=' gets an empty value.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view sequence = query.substr(start, amp - start);
    start = amp + 1;
    if (sequence.empty()) {
      if (amp == query.size()) break;
      continue;
    }
    std::string_view name = sequence, value;
    if (auto eq = sequence.find('='); eq != std::string_view::npos) {
      name = sequence.substr(0, eq);
      value = sequence.substr(eq + 1);
    }
    auto decode = [](std::string_view s) {
      std::string plus(s);
      // Plus signs become blanks before the escapes are decoded, so that an escaped plus (%2B)
      // survives as a real one.
      for (char& ch : plus) {
        if (ch == '+') ch = ' ';
      }
      return utf8_lossy(platform::text::percent_decode(plus));
    };
    pairs.emplace_back(decode(name), decode(value));
    if (amp == query.size()) break;
  }
  return pairs;
}

// The counterpart of parse_form: a blank becomes '+', and a literal plus is escaped so that it is
// not read back as a blank.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      percent_byte(out, c);
    }
  }
  return out;
}

}  // namespace

// Parses the URL, drops each parameter whose decoded name is exactly "schema" and writes the rest
// back in order. ?schema=public&sslmode=require becomes ?sslmode=require. The whole text comes
// back normalised, even when there was no such parameter.
std::string strip_schema_param(std::string_view text) {
  Url url;
  try {
    url = parse_url(text);
  } catch (const Failure&) {
    throw std::runtime_error("Invalid URL");
  }
  if (url.query) {
    std::string rebuilt;
    bool any = false;
    for (const auto& [key, value] : parse_form(*url.query)) {
      if (key == "schema") continue;
      if (any) rebuilt += '&';
      // Pairs were decoded by parse_form, so they are encoded again here: an '&' inside a value
      // would otherwise split it.
      rebuilt += form_encode(key) + "=" + form_encode(value);
      any = true;
    }
    if (any) {
      url.query = rebuilt;
    } else {
      // With no parameter left the query is removed and not just emptied, so that no lone '?'
      // stays at the end.
      url.query.reset();
    }
  }
  return serialize(url);
}

std::optional<SavedConnection> parse_saved_connection(std::string_view url) {
  std::string stripped;
  try {
    // The parameter must go first, because libpq refuses a URL with a query parameter it does not
    // know.
    stripped = strip_schema_param(url);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (stripped.rfind("postgresql://", 0) != 0 && stripped.rfind("postgres://", 0) != 0) return std::nullopt;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(stripped.c_str(), &error);
  // libpq allocates the message, and it is released before either way out. The option array is a
  // separate allocation and needs PQconninfoFree.
  if (error) PQfreemem(error);
  if (!options) return std::nullopt;
  SavedConnection saved;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    // The array lists the options libpq knows, up to one without a keyword; those the URL does not
    // set have a null value.
    if (!o->val) continue;
    const std::string_view key = o->keyword;
    if (key == "host") saved.host = o->val;
    if (key == "port") saved.port = o->val;
    if (key == "user") saved.user = o->val;
    if (key == "password") saved.password = o->val;
    if (key == "dbname") saved.database = o->val;
    if (key == "sslmode") saved.sslmode = o->val;
  }
  PQconninfoFree(options);
  // PQconninfoParse does not fill in defaults, so a URL without a port needs PostgreSQL's usual
  // one here.
  if (saved.port.empty()) saved.port = "5432";
  return saved;
}

}  // namespace kovra::ops
