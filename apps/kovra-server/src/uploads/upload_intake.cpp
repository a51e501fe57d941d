// The upload intake's reading of its body: the JSON scanned as it arrives and the data URL's
// Base64 text decoded and checked on the way.
#include "uploads/upload_intake.h"

#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/js.h"
#include "core/utf8.h"
#include "json/faults.h"
#include "json/number.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "uploads/base64_run.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

namespace kovra {

namespace json = platform::json;

namespace {

constexpr std::size_t MAX_NAME_UNITS = 180;
constexpr std::size_t MAX_DECLARED_UNITS = 120;

// ---- the lenient Base64 reading -------------------------------------------------------------

// The digit of each byte; the other bytes are skipped, except for these.
constexpr signed char SKIP = -1, END = -2, BREAK = -3, WIDE = -4;
constexpr std::array<signed char, 256> DIGITS = [] {
  std::array<signed char, 256> table{};
  table.fill(SKIP);
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<signed char>(i);
    table['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(52 + i);
  table['+'] = table['-'] = 62;
  table['/'] = table['_'] = 63;
  table['='] = END;
  table['\n'] = table['\r'] = BREAK;
  table[0xE2] = WIDE;  // the first byte of U+2028 and U+2029
  return table;
}();

}  // namespace

std::size_t decode_base64_lenient_into(std::string_view text, char* out, bool* line_break) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The run of whole groups never writes ahead of what it has read, so the output never
  // overtakes the input even where both are the same buffer. A byte that is no digit ends the
  // run; the byte-wise reading below takes it, and the run starts again after the next whole
  // group.
  std::size_t i = 0, w = 0;
  std::uint32_t bits = 0;
  int count = 0;
  auto breaks_line = [&](std::size_t at) {
    if (in[at] == '\n' || in[at] == '\r') return true;
    return in[at] == 0xE2 && at + 2 < n && in[at + 1] == 0x80 && (in[at + 2] == 0xA8 || in[at + 2] == 0xA9);
  };
  while (i < n) {
    if (count == 0) {
      const Base64Run run = decode_base64_run(in + i, n - i, out + w);
      i += run.read;
      w += run.written;
      if (i + 4 <= n && decode_base64_group(in + i, out + w)) {
        w += 3;
        i += 4;
        continue;
      }
      if (i >= n) break;
    }
    const signed char digit = DIGITS[in[i]];
    if (digit == END) break;
    if (digit < 0) {
      if (line_break && (digit == BREAK || digit == WIDE) && breaks_line(i)) *line_break = true;
      ++i;
      continue;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[w++] = static_cast<char>((bits >> count) & 0xFF);
    }
    ++i;
  }
  // What follows the "=" is not decoded, but it is part of the text that must lie on one line.
  if (line_break) {
    for (; i < n && !*line_break; ++i) {
      if (breaks_line(i)) *line_break = true;
    }
  }
  return w;
}

std::string decode_base64_lenient(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  out.resize(decode_base64_lenient_into(text, out.data()));
  return out;
}

std::optional<std::size_t> data_url_base64_start(std::string_view text) {
  constexpr std::string_view SCHEME = "data:";
  constexpr std::string_view BASE64 = ";base64,";
  if (!text.starts_with(SCHEME)) return std::nullopt;
  const std::size_t semicolon = text.find(';', SCHEME.size());
  if (semicolon == std::string_view::npos || text.compare(semicolon, BASE64.size(), BASE64) != 0) return std::nullopt;
  const std::size_t start = semicolon + BASE64.size();
  if (start >= text.size()) return std::nullopt;
  return start;
}

std::string js_string_or(const json::Value* value, std::string_view fallback) {
  if (!js_truthy(value)) return std::string(fallback);
  return js_string(*value);
}

std::string upload_display_name(const json::Value* name) {
  std::string text = js_string_or(name, "dosya");
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  text = truncate_utf16(text, MAX_NAME_UNITS);
  return text.empty() ? std::string("dosya") : text;
}

std::string upload_declared_type(const json::Value* type) {
  return truncate_utf16(js_string_or(type, "application/octet-stream"), MAX_DECLARED_UNITS);
}

bool IntakeVerdict::operator==(const IntakeVerdict& other) const {
  return kind == other.kind && fault.description == other.fault.description && fault.line == other.fault.line &&
         fault.column == other.fault.column && member == other.member && name == other.name &&
         declared == other.declared && size == other.size && head == other.head;
}

void throw_intake_refusal(const IntakeVerdict& verdict) {
  switch (verdict.kind) {
    case IntakeVerdict::Kind::bad_json: throw json_fault_error(verdict.fault);
    case IntakeVerdict::Kind::nul_member: check_fields({FieldError{verdict.member, std::nullopt}}); break;
    case IntakeVerdict::Kind::invalid_file: throw api_error(400, "INVALID_FILE", "Dosya verisi geçersiz.");
    case IntakeVerdict::Kind::file_size: throw api_error(400, "FILE_SIZE", "Dosya 250 MB sınırını aşıyor.");
    case IntakeVerdict::Kind::stored: break;
  }
}

// ---- the streaming reader -----------------------------------------------------------------------
//
// A state machine over the body's bytes that makes the JSON reader's checks in the reader's order
// and reports a fault with the text and place that the reader gives: the first fault stops it.
// Numbers and the members "name" and "type" (and a "data" member that is no string) are kept as
// their JSON text and read by the JSON reader at the end; every other value is only checked.

namespace {

using namespace platform::json::faults;

constexpr std::size_t kMaxDepth = json::ParseOptions{}.max_depth;
constexpr std::size_t kBlock = 256 * 1024;

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_blank(unsigned char c) { return is_ws(c) || c == '\f'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes that a string holds as they are and that need no UTF-8 step: printable ASCII other than
// the quote and the backslash.
constexpr std::array<bool, 256> PLAIN_ASCII = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Strict UTF-8 checked a byte at a time, as text::valid_utf8 checks a whole text.
struct Utf8Check {
  int need = 0;  // continuation bytes still to come
  unsigned char lo = 0x80, hi = 0xBF;
  bool bad = false;

  void step(unsigned char c) {
    if (need == 0) {
      if (c < 0x80) return;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1, lo = 0x80, hi = 0xBF;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      } else {
        bad = true;
      }
      return;
    }
    if (c < lo || c > hi) {
      bad = true;
      need = 0;
      return;
    }
    --need;
    lo = 0x80, hi = 0xBF;
  }
  bool ok() const { return !bad && need == 0; }
};

enum class St : std::uint8_t {
  value,          // before a value
  literal,        // within null, true or false
  number,         // within a number
  string,         // within a string
  escape,         // after a backslash
  hex,            // within the four digits of \u
  low_backslash,  // after the escape of a leading surrogate: its backslash
  low_u,          // its "u"
  after_value,    // after a value within an array or object
  object_start,   // after "{"
  key_next,       // after "," in an object
  colon,          // after a member name
  array_start,    // after "["
  array_next,     // after "," in an array
  done,           // after the whole value
  fault,
};

// The parts of a number, as the reader moves through them.
enum class Num : std::uint8_t { minus, zero, integer, dot, fraction, exponent_mark, exponent_sign, exponent };

// What a string is within the body.
enum class Role : std::uint8_t { other, top_key, data };

// What the data text has shown so far, against "data:" [^;]* ";base64," and one or more
// characters on one line.
enum class Url : std::uint8_t { scheme, media, marker, base64, after_end, no_match };

// Which top-level member a value belongs to.
enum class Member : std::uint8_t { other, name, type, data };

}  // namespace

struct UploadIntakeReader::State {
  explicit State(IntakeOutput& out) : output(out) {}

  IntakeOutput& output;

  // Where the reader is.
  St st = St::value;
  std::uint64_t offset = 0;  // of the piece being read, in the body
  std::uint64_t newlines = 0;
  std::uint64_t line_start = 0;  // the body offset after the last line feed
  bool blank = true;             // nothing but TAB, LF, FF, CR and SPACE so far
  json::ParseError fault;
  bool faulted = false;
  std::vector<bool> containers;  // true for an object, innermost last
  bool top_object = false;       // the whole value is an object

  // The token being read.
  std::string_view word;  // a literal
  std::size_t word_at = 0;
  Num num = Num::integer;
  bool num_integral = true;
  std::string num_text;  // its digits, without the sign
  Role role = Role::other;
  bool string_is_key = false;
  Utf8Check utf8;
  std::uint32_t hex_value = 0;
  int hex_digits = 0;
  std::uint32_t high_surrogate = 0;  // of a pair whose second half comes next; 0 for none

  // The top-level member being read.
  std::string key;
  Member member = Member::other;
  bool member_nul = false;
  std::string* capture = nullptr;  // the member's JSON text goes here
  bool capture_pending = false;    // from its first byte on
  std::size_t capture_from = 0;    // within the piece

  // Every top-level name in first-seen order, with whether its last value (or the name) holds
  // U+0000.
  std::vector<std::pair<std::string, bool>> names;
  std::unordered_map<std::string, std::size_t> name_index;

  std::optional<std::string> name_text, type_text;  // JSON texts of the last "name" and "type"
  enum class Data { absent, text, other } data = Data::absent;
  std::string data_text;  // JSON text of a "data" member that is no string

  // The data text, as its decoded characters come.
  Url url = Url::scheme;
  std::size_t url_at = 0;
  bool url_char = false;    // the Base64 text has a character
  bool line_break = false;  // it holds a line break
  int wide = 0;             // bytes of E2 80 (A8|A9) seen
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::uint64_t size = 0;     // decoded bytes
  std::uint64_t written = 0;  // of them given to the output
  std::unique_ptr<char[]> block;
  std::size_t block_used = 0;
  std::string head;
  bool output_used = false;

  // ---- faults ----

  void fail_at(const char* description, std::uint64_t at) {
    faulted = true;
    st = St::fault;
    fault.description = description;
    fault.line = static_cast<std::size_t>(newlines + 1);
    fault.column = static_cast<std::size_t>(at - line_start + 1);
  }

  // ---- decoded data ----

  void flush_block() {
    if (block_used == 0) return;
    if (head.size() < UPLOAD_HEAD_BYTES) {
      head.append(block.get(), std::min(block_used, UPLOAD_HEAD_BYTES - head.size()));
    }
    if (written < MAX_UPLOAD_BYTES) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_used, MAX_UPLOAD_BYTES - written));
      output_used = true;
      output.append(std::string_view(block.get(), n));
      written += n;
    }
    block_used = 0;
  }

  void put_byte(unsigned char b) {
    if (block_used == kBlock) flush_block();
    block[block_used++] = static_cast<char>(b);
    ++size;
  }

  void start_data() {
    if (!block) block.reset(new char[kBlock]);  // taken by the first data member only
    if (output_used) output.restart();
    output_used = false;
    url = Url::scheme;
    url_at = 0;
    url_char = false;
    line_break = false;
    wide = 0;
    bits = 0;
    bit_count = 0;
    size = written = 0;
    block_used = 0;
    head.clear();
    data_text.clear();
  }

  // One decoded byte of the data text.
  void data_byte(unsigned char b) {
    switch (url) {
      case Url::scheme:
        if (b != static_cast<unsigned char>("data:"[url_at])) {
          url = Url::no_match;
        } else if (++url_at == 5) {
          url = Url::media;
        }
        return;
      case Url::media:
        if (b == ';') url = Url::marker, url_at = 0;
        return;
      case Url::marker:
        if (b != static_cast<unsigned char>("base64,"[url_at])) {
          url = Url::no_match;
        } else if (++url_at == 7) {
          url = Url::base64;
        }
        return;
      case Url::base64:
      case Url::after_end: break;
      case Url::no_match: return;
    }
    url_char = true;
    if (b == '\n' || b == '\r') line_break = true;
    if (b == 0xE2) {
      wide = 1;
    } else if (wide == 1 && b == 0x80) {
      wide = 2;
    } else {
      if (wide == 2 && (b == 0xA8 || b == 0xA9)) line_break = true;
      wide = 0;
    }
    if (url == Url::after_end) return;
    const signed char digit = DIGITS[b];
    if (digit == END) {
      url = Url::after_end;
      return;
    }
    if (digit < 0) return;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      put_byte(static_cast<unsigned char>((bits >> bit_count) & 0xFF));
    }
  }

  // ---- strings ----

  // One decoded byte of the string being read.
  void string_byte(unsigned char b) {
    // A top-level key may hold U+0000: only the texts within a member are refused for it.
    if (b == 0 && top_object && role != Role::top_key) member_nul = true;
    if (role == Role::top_key) {
      key.push_back(static_cast<char>(b));
    } else if (role == Role::data) {
      data_byte(b);
    }
  }

  void code_point(std::uint32_t cp) {
    char bytes[4];
    int n;
    if (cp < 0x80) {
      bytes[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (cp >> 6)), bytes[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (cp >> 12)), bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (cp >> 18)), bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    for (int k = 0; k < n; ++k) {
      const auto b = static_cast<unsigned char>(bytes[k]);
      utf8.step(b);
      string_byte(b);
    }
  }

  void begin_string(bool is_key) {
    string_is_key = is_key;
    utf8 = Utf8Check{};
    high_surrogate = 0;
    if (is_key && top_object && containers.size() == 1) {
      role = Role::top_key;
      key.clear();
      member_nul = false;
    } else if (!is_key && top_object && containers.size() == 1 && member == Member::data) {
      role = Role::data;
      data = Data::text;
    } else {
      role = Role::other;
    }
    st = St::string;
  }

  // ---- values and members ----

  void begin_member() {
    const std::string_view k = key;
    member = k == "name" ? Member::name : k == "type" ? Member::type : k == "data" ? Member::data : Member::other;
    capture = nullptr;
    capture_pending = member != Member::other;
    if (member == Member::data) start_data();
  }

  // The first byte of a top-level member's value is at `at` in the piece.
  void begin_capture(unsigned char first, std::size_t at) {
    capture_pending = false;
    switch (member) {
      case Member::name:
        name_text.emplace();
        capture = &*name_text;
        break;
      case Member::type:
        type_text.emplace();
        capture = &*type_text;
        break;
      case Member::data:
        if (first == '"') return;  // decoded as it comes
        data = Data::other;
        capture = &data_text;
        break;
      case Member::other: return;
    }
    capture_from = at;
  }

  // A top-level member's value ended before `end` in `piece`.
  void end_member(std::string_view piece, std::size_t end) {
    if (capture) capture->append(piece.data() + capture_from, end - capture_from);
    capture = nullptr;
    if (member == Member::data && data == Data::text) flush_block();
    auto [it, fresh] = name_index.try_emplace(key, names.size());
    if (fresh) {
      names.emplace_back(key, member_nul);
    } else {
      names[it->second].second = member_nul;
    }
    member = Member::other;
  }

  // A value ended before `end` in `piece`.
  void value_done(std::string_view piece, std::size_t end) {
    if (containers.empty()) {
      st = St::done;
      return;
    }
    if (top_object && containers.size() == 1) end_member(piece, end);
    st = St::after_value;
  }

  bool enter(bool object, std::uint64_t at) {
    if (containers.size() + 1 > kMaxDepth) {
      fail_at(kRecursionLimit, at);
      return false;
    }
    if (containers.empty() && object) top_object = true;
    containers.push_back(object);
    st = object ? St::object_start : St::array_start;
    return true;
  }

  // A number ended before `end` in `piece` (its last byte at body offset `last`).
  bool end_number(std::string_view piece, std::size_t end, std::uint64_t last) {
    if (num == Num::minus || num == Num::dot || num == Num::exponent_mark || num == Num::exponent_sign) {
      fail_at(kInvalidNumber, last + 1);
      return false;
    }
    bool in_range = true;
    if (num_integral) {
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(num_text.data(), num_text.data() + num_text.size(), u);
      in_range = ec == std::errc() && ptr == num_text.data() + num_text.size();
    }
    if ((!num_integral || !in_range) && std::isinf(json::decimal_to_double(num_text))) {
      fail_at(kOutOfRange, last);
      return false;
    }
    value_done(piece, end);
    return true;
  }

  // ---- the bytes ----

  void feed(std::string_view piece) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    if (blank) {
      for (std::size_t k = 0; k < n && blank; ++k) blank = is_blank(p[k]);
    }
    if (st != St::fault) {
      capture_from = 0;
      run(piece);
      if (capture && st != St::fault) capture->append(piece.data() + capture_from, n - capture_from);
      capture_from = 0;
    }
    offset += n;
  }

  // The data text's Base64 digits, eight at a time into the block, as far as they go: the block
  // is handed on whenever it has no room for the next six bytes.
  std::size_t digits_run(const unsigned char* p, std::size_t i, std::size_t n) {
    while (i + 8 <= n) {
      if (block_used + 6 > kBlock) flush_block();
      const std::size_t take = std::min(n - i, (kBlock - block_used) / 6 * 8);
      const Base64Run run = decode_base64_run(p + i, take, block.get() + block_used);
      block_used += run.written;
      size += run.written;
      i += run.read;
      if (take - run.read >= 8) break;  // a byte that is no digit
    }
    return i;
  }

  std::size_t run(std::string_view piece) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    std::size_t i = 0;
    while (i < n) {
      const unsigned char c = p[i];
      const std::uint64_t at = offset + i;
      switch (st) {
        case St::value:
          if (is_ws(c)) break;
          if (capture_pending) begin_capture(c, i);
          switch (c) {
            case 'n': word = "null", word_at = 1, st = St::literal; break;
            case 't': word = "true", word_at = 1, st = St::literal; break;
            case 'f': word = "false", word_at = 1, st = St::literal; break;
            case '"': begin_string(false); break;
            case '[':
              if (!enter(false, at)) return i;
              break;
            case '{':
              if (!enter(true, at)) return i;
              break;
            default:
              if (c == '-' || is_digit(c)) {
                num_text.clear();
                num_integral = true;
                if (c == '-') {
                  num = Num::minus;
                } else {
                  num_text.push_back(static_cast<char>(c));
                  num = c == '0' ? Num::zero : Num::integer;
                }
                st = St::number;
                break;
              }
              fail_at(kExpectedValue, at);
              return i;
          }
          break;

        case St::literal:
          if (c != static_cast<unsigned char>(word[word_at])) {
            fail_at(kExpectedIdent, at);
            return i;
          }
          if (++word_at == word.size()) value_done(piece, i + 1);
          break;

        case St::number: {
          bool more = false;
          switch (num) {
            case Num::minus:
              if (is_digit(c)) num = c == '0' ? Num::zero : Num::integer, more = true;
              break;
            case Num::zero:
              if (is_digit(c)) {
                fail_at(kInvalidNumber, at);
                return i;
              }
              break;
            case Num::integer: more = is_digit(c); break;
            case Num::dot:
              if (is_digit(c)) num = Num::fraction, more = true;
              break;
            case Num::fraction: more = is_digit(c); break;
            case Num::exponent_mark:
              if (c == '+' || c == '-') {
                num = Num::exponent_sign, more = true;
                break;
              }
              [[fallthrough]];
            case Num::exponent_sign:
              if (is_digit(c)) num = Num::exponent, more = true;
              break;
            case Num::exponent: more = is_digit(c); break;
          }
          if (!more && (num == Num::zero || num == Num::integer) && c == '.') {
            num = Num::dot, num_integral = false, more = true;
          } else if (!more && (num == Num::zero || num == Num::integer || num == Num::fraction) &&
                     (c == 'e' || c == 'E')) {
            num = Num::exponent_mark, num_integral = false, more = true;
          }
          if (more) {
            num_text.push_back(static_cast<char>(c));
            break;
          }
          if (!end_number(piece, i, at - 1)) return i;
          continue;  // the byte after the number is read in the state that follows it
        }

        case St::string: {
          if (role == Role::data && url == Url::base64 && bit_count == 0 && utf8.need == 0) {
            const std::size_t next = digits_run(p, i, n);
            if (next != i) {
              url_char = true;
              wide = 0;
              i = next;
              continue;
            }
          } else if (role == Role::other) {
            std::size_t k = i;
            while (k < n && PLAIN_ASCII[p[k]]) ++k;
            if (k != i && utf8.need == 0) {
              i = k;
              continue;
            }
          }
          if (c == '"') {
            if (!utf8.ok()) {
              fail_at(kInvalidUnicode, at);
              return i;
            }
            if (string_is_key) {
              st = St::colon;
            } else {
              value_done(piece, i + 1);
            }
            break;
          }
          if (c < 0x20) {
            fail_at(kControlChar, at);
            return i;
          }
          if (c == '\\') {
            st = St::escape;
            break;
          }
          utf8.step(c);
          string_byte(c);
          break;
        }

        case St::escape: {
          unsigned char b;
          switch (c) {
            case '"': b = '"'; break;
            case '\\': b = '\\'; break;
            case '/': b = '/'; break;
            case 'b': b = '\b'; break;
            case 'f': b = '\f'; break;
            case 'n': b = '\n'; break;
            case 'r': b = '\r'; break;
            case 't': b = '\t'; break;
            case 'u':
              hex_value = 0, hex_digits = 0;
              st = St::hex;
              ++i;
              continue;
            default: fail_at(kInvalidEscape, at); return i;
          }
          utf8.step(b);
          string_byte(b);
          st = St::string;
          break;
        }

        case St::hex: {
          const int h = platform::text::hex_digit_value(static_cast<char>(c));
          if (h < 0) {
            fail_at(kInvalidEscape, at);
            return i;
          }
          hex_value = hex_value * 16 + static_cast<std::uint32_t>(h);
          if (++hex_digits < 4) break;
          if (high_surrogate != 0) {
            if (hex_value < 0xDC00 || hex_value > 0xDFFF) {
              fail_at(kLoneSurrogate, at);
              return i;
            }
            code_point(0x10000 + ((high_surrogate - 0xD800) << 10) + (hex_value - 0xDC00));
            high_surrogate = 0;
            st = St::string;
          } else if (hex_value >= 0xDC00 && hex_value <= 0xDFFF) {
            fail_at(kLoneSurrogate, at);
            return i;
          } else if (hex_value >= 0xD800 && hex_value <= 0xDBFF) {
            high_surrogate = hex_value;
            st = St::low_backslash;
          } else {
            code_point(hex_value);
            st = St::string;
          }
          break;
        }

        case St::low_backslash:
          if (c != '\\') {
            fail_at(kUnexpectedEndOfHex, at);
            return i;
          }
          st = St::low_u;
          break;

        case St::low_u:
          if (c != 'u') {
            fail_at(kUnexpectedEndOfHex, at);
            return i;
          }
          hex_value = 0, hex_digits = 0;
          st = St::hex;
          break;

        case St::after_value:
          if (is_ws(c)) break;
          if (containers.back()) {
            if (c == '}') {
              containers.pop_back();
              value_done(piece, i + 1);
            } else if (c == ',') {
              st = St::key_next;
            } else {
              fail_at(kExpectedObjectEnd, at);
              return i;
            }
          } else {
            if (c == ']') {
              containers.pop_back();
              value_done(piece, i + 1);
            } else if (c == ',') {
              st = St::array_next;
            } else {
              fail_at(kExpectedListEnd, at);
              return i;
            }
          }
          break;

        case St::object_start:
        case St::key_next:
          if (is_ws(c)) break;
          if (c == '}') {
            if (st == St::key_next) {
              fail_at(kTrailingComma, at);
              return i;
            }
            containers.pop_back();
            value_done(piece, i + 1);
            break;
          }
          if (c != '"') {
            fail_at(kKeyMustBeString, at);
            return i;
          }
          begin_string(true);
          break;

        case St::colon:
          if (is_ws(c)) break;
          if (c != ':') {
            fail_at(kExpectedColon, at);
            return i;
          }
          if (top_object && containers.size() == 1) begin_member();
          st = St::value;
          break;

        case St::array_start:
        case St::array_next:
          if (is_ws(c)) break;
          if (c == ']') {
            if (st == St::array_next) {
              fail_at(kTrailingComma, at);
              return i;
            }
            containers.pop_back();
            value_done(piece, i + 1);
            break;
          }
          st = St::value;
          continue;  // the same byte begins the item

        case St::done:
          if (is_ws(c)) break;
          fail_at(kTrailingCharacters, at);
          return i;

        case St::fault: return i;
      }
      if (c == '\n') {
        ++newlines;
        line_start = at + 1;
      }
      ++i;
    }
    return i;
  }

  // The end of the body.
  void end() {
    const bool number_open =
        num == Num::minus || num == Num::dot || num == Num::exponent_mark || num == Num::exponent_sign;
    if (st == St::number && !number_open && !end_number({}, 0, offset - 1)) return;
    const char* eof = nullptr;
    switch (st) {
      case St::value:
      case St::literal:
      case St::key_next:
      case St::array_next: eof = kEofValue; break;
      case St::number:
        eof = kEofValue;  // a number cut short; a whole one has ended above
        break;
      case St::string:
      case St::escape:
      case St::hex:
      case St::low_backslash:
      case St::low_u: eof = kEofString; break;
      case St::after_value: eof = containers.back() ? kEofObject : kEofList; break;
      case St::object_start:
      case St::colon: eof = kEofObject; break;
      case St::array_start: eof = kEofList; break;
      case St::done:
      case St::fault: break;
    }
    if (eof) {
      faulted = true;
      st = St::fault;
      fault.description = eof;
      fault.line = static_cast<std::size_t>(newlines + 1);
      fault.column = static_cast<std::size_t>(offset - line_start);
    }
  }
};

UploadIntakeReader::UploadIntakeReader(IntakeOutput& output) : s_(std::make_unique<State>(output)) {}
UploadIntakeReader::~UploadIntakeReader() = default;

void UploadIntakeReader::feed(std::string_view bytes) { s_->feed(bytes); }

IntakeVerdict UploadIntakeReader::finish() {
  State& s = *s_;
  IntakeVerdict verdict;
  if (s.blank) {
    // An empty object: no data.
    if (s.output_used) s.output.restart();
    return verdict;
  }
  s.end();
  if (s.faulted) {
    verdict.kind = IntakeVerdict::Kind::bad_json;
    verdict.fault = s.fault;
    return verdict;
  }
  if (!s.top_object) return verdict;
  for (const auto& [name, nul] : s.names) {
    if (nul) {
      verdict.kind = IntakeVerdict::Kind::nul_member;
      verdict.member = name;
      return verdict;
    }
  }
  // The texts kept were checked on the way: they read.
  auto read = [](const std::optional<std::string>& text) {
    return text ? json::parse(*text).value_or(json::Value()) : json::Value();
  };
  const json::Value name = read(s.name_text), type = read(s.type_text);
  verdict.name = upload_display_name(s.name_text ? &name : nullptr);
  verdict.declared = upload_declared_type(s.type_text ? &type : nullptr);

  if (s.data == State::Data::other) {
    const json::Value data = read(s.data_text);
    std::string text = js_string_or(&data, "");
    const auto start = data_url_base64_start(text);
    if (!start) return verdict;
    bool line_break = false;
    const std::size_t size =
        decode_base64_lenient_into(std::string_view(text).substr(*start), text.data(), &line_break);
    if (line_break) return verdict;
    text.resize(size);
    verdict.size = size;
    if (size == 0 || size > MAX_UPLOAD_BYTES) {
      verdict.kind = IntakeVerdict::Kind::file_size;
      return verdict;
    }
    if (s.output_used) s.output.restart();
    s.output.append(text);
    verdict.head = text.substr(0, UPLOAD_HEAD_BYTES);
  } else {
    if (s.data == State::Data::absent) return verdict;
    if ((s.url != Url::base64 && s.url != Url::after_end) || !s.url_char || s.line_break) return verdict;
    verdict.size = s.size;
    if (s.size == 0 || s.size > MAX_UPLOAD_BYTES) {
      verdict.kind = IntakeVerdict::Kind::file_size;
      return verdict;
    }
    verdict.head = s.head;
  }
  verdict.kind = IntakeVerdict::Kind::stored;
  return verdict;
}

}  // namespace kovra
