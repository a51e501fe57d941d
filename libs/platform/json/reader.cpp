// The strict JSON reader.
//
// Recursive descent over the bytes. A fault stops the reader at once; its position is the byte
// at which the fault was seen (or the end of the text when the text ended early).

#include "json/faults.h"
#include "json/in_place.h"
#include "json/json.h"
#include "json/number.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace platform::json {

std::string ParseError::message() const {
  std::string out = description;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::optional<std::int64_t> int64_of(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

void append_member(Value& object, std::string key, Value value) {
  if (object.is_null()) object = Value::object();
  auto& members = static_cast<Object::Container&>(object.get_ref<Object&>());
  members.emplace_back(std::move(key), std::move(value));
}

namespace {

using namespace faults;

// Thrown inside the reader only; parse() turns it into a ParseError.
struct Fault {
  const char* description;
  std::size_t at;  // byte index of the fault, or the text's length when it ended early
  bool at_end;
};

// Objects with more members than this check for a repeated key through a hash.
constexpr std::size_t kLinearKeySearch = 16;

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether a byte of the text is 0x80 or above, eight bytes at a time.
bool has_high_byte(std::string_view text) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ULL) != 0;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

using Members = std::vector<std::pair<std::string, Value>>;

// Finds a repeated member name: a linear search while the object is small, then an
// open-addressing table of member positions keyed by the name's hash.
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t find(const Members& members, const std::string& key) const {
    if (slots_.empty()) {
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (members[k].first == key) return k;
      }
      return npos;
    }
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      std::size_t slot = slots_[s];
      if (slot == 0) return npos;
      if (members[slot - 1].first == key) return slot - 1;
    }
  }

  // The last member of `members` is new.
  void added(const Members& members) {
    if (slots_.empty()) {
      if (members.size() <= kLinearKeySearch) return;
      rebuild(members, 64);
      return;
    }
    if (members.size() * 2 > slots_.size()) {
      rebuild(members, slots_.size() * 2);
      return;
    }
    insert(members, members.size() - 1);
  }

 private:
  std::vector<std::size_t> slots_;  // member position + 1; 0 = empty

  static std::size_t hash(const std::string& key) { return std::hash<std::string>{}(key); }

  void insert(const Members& members, std::size_t position) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(members[position].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = position + 1;
  }

  void rebuild(const Members& members, std::size_t size) {
    slots_.assign(size, 0);
    for (std::size_t k = 0; k < members.size(); ++k) insert(members, k);
  }
};

class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options, StringInPlace* in_place = nullptr,
         ArrayInPlace* array_in_place = nullptr)
      : s_(text), options_(options), in_place_(in_place), array_in_place_(array_in_place) {}

  Value document() {
    Value v = value();
    skip_ws();
    if (i_ < s_.size()) fail(kTrailingCharacters);
    return v;
  }

 private:
  std::string_view s_;
  const ParseOptions& options_;
  StringInPlace* in_place_;
  ArrayInPlace* array_in_place_;
  std::string scratch_;  // the texts of a value that is checked without being built
  std::size_t i_ = 0;
  std::size_t depth_ = 0;

  [[noreturn]] void fail(const char* description) { throw Fault{description, i_, false}; }
  [[noreturn]] void fail_at(const char* description, std::size_t at) { throw Fault{description, at, false}; }
  [[noreturn]] void fail_end(const char* description) { throw Fault{description, s_.size(), true}; }

  bool at_end() const { return i_ >= s_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (i_ < s_.size() && is_ws(cur())) ++i_;
  }

  Value value() {
    skip_ws();
    if (at_end()) fail_end(kEofValue);
    switch (cur()) {
      case 'n': ident("null"); return Value(nullptr);
      case 't': ident("true"); return Value(true);
      case 'f': ident("false"); return Value(false);
      case '"': {
        std::string text;
        read_string(text);
        return Value(std::move(text));
      }
      case '[': return array();
      case '{': return object();
      default:
        if (cur() == '-' || is_digit(cur())) return number();
        fail(kExpectedValue);
    }
  }

  void ident(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      ++i_;
      if (at_end()) fail_end(kEofValue);
      if (s_[i_] != word[k]) fail(kExpectedIdent);
    }
    ++i_;
  }

  void enter() {
    if (++depth_ > options_.max_depth) fail(kRecursionLimit);
    ++i_;
  }

  // The items of the array whose '[' is at the cursor, each read by `item`; the number of items.
  template <class Item>
  std::size_t array_items(Item item) {
    enter();
    skip_ws();
    if (at_end()) fail_end(kEofList);
    if (cur() == ']') {
      ++i_;
      --depth_;
      return 0;
    }
    std::size_t items = 0;
    for (;;) {
      item();
      ++items;
      skip_ws();
      if (at_end()) fail_end(kEofList);
      unsigned char c = cur();
      if (c == ']') {
        ++i_;
        break;
      }
      if (c != ',') fail(kExpectedListEnd);
      ++i_;
      skip_ws();
      if (at_end()) fail_end(kEofValue);
      if (cur() == ']') fail(kTrailingComma);
    }
    --depth_;
    return items;
  }

  Value array() {
    Value result = Value::array();
    auto& items = result.get_ref<Array&>();
    array_items([&] { items.push_back(value()); });
    return result;
  }

  // The members of the object whose '{' is at the cursor: `name()` reads each member's name and
  // `member(name_end)` its value, once the colon is passed.
  template <class Name, class Member>
  void object_members(Name name, Member member) {
    enter();
    skip_ws();
    if (at_end()) fail_end(kEofObject);
    if (cur() != '}') {
      for (;;) {
        // At the start of a member name.
        if (cur() != '"') fail(kKeyMustBeString);
        name();
        const std::size_t key_end = i_ - 1;
        skip_ws();
        if (at_end()) fail_end(kEofObject);
        if (cur() != ':') fail(kExpectedColon);
        ++i_;
        member(key_end);
        skip_ws();
        if (at_end()) fail_end(kEofObject);
        unsigned char c = cur();
        if (c == '}') break;
        if (c != ',') fail(kExpectedObjectEnd);
        ++i_;
        skip_ws();
        if (at_end()) fail_end(kEofValue);
        if (cur() == '}') fail(kTrailingComma);
      }
    }
    ++i_;
    --depth_;
  }

  Value object() {
    // Members are gathered with mutable keys (the object's own pairs have const keys, which a
    // growing vector would copy) and moved into the object once complete.
    std::vector<std::pair<std::string, Value>> members;
    KeyIndex index;
    std::string key;
    object_members(
        [&] {
          key.clear();
          read_string(key);
        },
        [&](std::size_t key_end) {
          std::size_t existing = index.find(members, key);
          if (existing != KeyIndex::npos && options_.reject_duplicate_keys) fail_at(kDuplicateKey, key_end);

          StringInPlace* in_place = depth_ == 1 && in_place_ && key == in_place_->key ? in_place_ : nullptr;
          if (in_place) in_place->found = false;
          ArrayInPlace* array_spot =
              depth_ == 1 && array_in_place_ && key == array_in_place_->key ? array_in_place_ : nullptr;
          if (array_spot) *array_spot = ArrayInPlace{array_spot->key};
          Value v = in_place && string_in_place(*in_place)      ? Value(std::string())
                    : array_spot && array_in_place(*array_spot) ? Value::array()
                                                                : value();
          if (existing != KeyIndex::npos) {
            members[existing].second = std::move(v);
          } else {
            members.emplace_back(std::move(key), std::move(v));
            index.added(members);
            key = std::string();
          }
        });
    Value result = Value::object();
    auto& target = static_cast<Object::Container&>(result.get_ref<Object&>());
    target.reserve(members.size());
    for (auto& [k, v] : members) target.emplace_back(std::move(k), std::move(v));
    return result;
  }

  // At a value: when it is an array, checks it as value() would read it, without building it,
  // notes its place in `spot`, and leaves the position after it. Otherwise nothing moves.
  bool array_in_place(ArrayInPlace& spot) {
    skip_ws();
    if (at_end() || cur() != '[') return false;
    const std::size_t start = i_;
    bool nul = false;
    const std::size_t items = skip_array(nul);
    spot.found = true;
    spot.offset = start;
    spot.length = i_ - start;
    spot.items = items;
    spot.holds_nul = nul;
    return true;
  }

  // The checks of value(), array() and object() without building the value; `nul` is set when a
  // string or member name holds U+0000.
  void skip_value(bool& nul) {
    skip_ws();
    if (at_end()) fail_end(kEofValue);
    switch (cur()) {
      case 'n': ident("null"); return;
      case 't': ident("true"); return;
      case 'f': ident("false"); return;
      case '"': skip_string(nul); return;
      case '[': skip_array(nul); return;
      case '{': skip_object(nul); return;
      default:
        if (cur() == '-' || is_digit(cur())) {
          number();
          return;
        }
        fail(kExpectedValue);
    }
  }

  void skip_string(bool& nul) {
    scratch_.clear();
    read_string(scratch_);
    if (!nul && scratch_.find('\0') != std::string::npos) nul = true;
  }

  // The number of items.
  std::size_t skip_array(bool& nul) {
    return array_items([&] { skip_value(nul); });
  }

  void skip_object(bool& nul) {
    // The names only, for the duplicate check.
    Members members;
    KeyIndex index;
    object_members([&] { skip_string(nul); },
                   [&](std::size_t key_end) {
                     if (options_.reject_duplicate_keys) {
                       if (index.find(members, scratch_) != KeyIndex::npos) fail_at(kDuplicateKey, key_end);
                       members.emplace_back(scratch_, Value());
                       index.added(members);
                     }
                     skip_value(nul);
                   });
  }

  // Reads four hexadecimal digits at the current position.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_end(kEofString);
      int h = text::hex_digit_value(s_[i_]);
      if (h < 0) fail(kInvalidEscape);
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return v;
  }

  // At a value: when it is a string without escapes, checks it as read_string() does, notes its
  // place in `spot`, and leaves the position after its closing quote. Otherwise nothing moves.
  bool string_in_place(StringInPlace& spot) {
    skip_ws();
    if (at_end() || cur() != '"') return false;
    const std::size_t start = i_ + 1;
    const std::size_t end = start + plain_string_run(s_.substr(start));
    if (end >= s_.size() || s_[end] != '"') return false;
    const std::string_view bytes = s_.substr(start, end - start);
    if (has_high_byte(bytes) && !text::valid_utf8(bytes)) {
      i_ = end;
      fail(kInvalidUnicode);
    }
    i_ = end + 1;
    spot.found = true;
    spot.offset = start;
    spot.length = bytes.size();
    return true;
  }

  // At the opening quote; leaves the position after the closing quote.
  void read_string(std::string& out) {
    ++i_;
    bool high = false;
    std::size_t run = i_;
    for (;;) {
      // Plain bytes are copied in runs.
      i_ += plain_string_run(s_.substr(i_));
      if (!high) high = has_high_byte(s_.substr(run, i_ - run));
      out.append(s_.data() + run, i_ - run);
      if (at_end()) fail_end(kEofString);
      unsigned char c = cur();
      if (c == '"') {
        if (high && !text::valid_utf8(out)) fail(kInvalidUnicode);
        ++i_;
        return;
      }
      if (c < 0x20) fail(kControlChar);
      // Backslash.
      ++i_;
      if (at_end()) fail_end(kEofString);
      switch (cur()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++i_;
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(kLoneSurrogate, i_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) fail_end(kEofString);
            if (cur() != '\\') fail(kUnexpectedEndOfHex);
            ++i_;
            if (at_end()) fail_end(kEofString);
            if (cur() != 'u') fail(kUnexpectedEndOfHex);
            ++i_;
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at(kLoneSurrogate, i_ - 1);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(out, cp);
          run = i_;
          continue;
        }
        default: fail(kInvalidEscape);
      }
      ++i_;
      run = i_;
    }
  }

  Value number() {
    const bool negative = cur() == '-';
    if (negative) {
      ++i_;
      if (at_end()) fail_end(kEofValue);
    }
    const std::size_t digits_start = i_;
    if (cur() == '0') {
      ++i_;
      if (!at_end() && is_digit(cur())) fail(kInvalidNumber);
    } else if (is_digit(cur())) {
      while (!at_end() && is_digit(cur())) ++i_;
    } else {
      fail(kInvalidNumber);
    }
    bool integral = true;
    if (!at_end() && cur() == '.') {
      integral = false;
      ++i_;
      if (at_end()) fail_end(kEofValue);
      if (!is_digit(cur())) fail(kInvalidNumber);
      while (!at_end() && is_digit(cur())) ++i_;
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (cur() == '+' || cur() == '-')) ++i_;
      if (at_end()) fail_end(kEofValue);
      if (!is_digit(cur())) fail(kInvalidNumber);
      while (!at_end() && is_digit(cur())) ++i_;
    }
    std::string_view magnitude = s_.substr(digits_start, i_ - digits_start);

    if (integral) {
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
      if (ec == std::errc() && ptr == magnitude.data() + magnitude.size()) {
        if (!negative) return Value(u);
        if (u == 0) return Value(-0.0);
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (u < kMinMagnitude) return Value(-static_cast<std::int64_t>(u));
        if (u == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
      }
    }
    double d = decimal_to_double(magnitude);
    if (std::isinf(d)) fail_at(kOutOfRange, i_ - 1);
    return Value(negative ? -d : d);
  }
};

std::optional<Value> read_document(std::string_view text, ParseError* error, const ParseOptions& options,
                                   StringInPlace* in_place, ArrayInPlace* array_in_place = nullptr) {
  Reader reader(text, options, in_place, array_in_place);
  try {
    return reader.document();
  } catch (const Fault& fault) {
    if (error) {
      // The line of the fault's byte (or, at the end, the last line) and the byte's column on it.
      std::size_t limit = fault.at_end ? text.size() : fault.at;
      std::size_t line_start = 0;
      std::size_t lines = 1;
      for (std::size_t k = 0; k < limit; ++k) {
        if (text[k] == '\n') {
          ++lines;
          line_start = k + 1;
        }
      }
      error->description = fault.description;
      error->line = lines;
      error->column = fault.at_end ? text.size() - line_start : fault.at - line_start + 1;
    }
    return std::nullopt;
  }
}

}  // namespace

std::optional<Value> parse(std::string_view text, ParseError* error, const ParseOptions& options) {
  return read_document(text, error, options, nullptr);
}

std::optional<Value> parse_in_place(std::string_view text, StringInPlace& in_place, ParseError* error,
                                    const ParseOptions& options) {
  in_place.found = false;
  return read_document(text, error, options, &in_place);
}

std::optional<Value> parse_in_place(std::string_view text, ArrayInPlace& in_place, ParseError* error,
                                    const ParseOptions& options) {
  in_place.found = false;
  return read_document(text, error, options, nullptr, &in_place);
}

}  // namespace platform::json
