// Reading and writing server.json: its fields with their checks and defaults, and the
// pretty-printed text saved as a private file.
#include "ops/config.h"

#include "ops/read_file.h"
#include "ops/text.h"
#include "os/files.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace kovra::ops {

namespace fs = std::filesystem;
using platform::json::Value;

namespace {

// Absent and null both give none. A value of another type is kept as its JSON text, so a stored
// number 123 reads as the text 123 instead of failing the whole file.
std::optional<std::string> text_field(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return platform::json::write(*it);
}

// Decimal floating-point text: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits], or
// inf / infinity / nan in any case.
std::optional<double> read_float(std::string_view s) {
  // The sign is taken off first and applied at the return, so the digit scan and from_chars below
  // see unsigned text; a second sign then fails the scan for lack of digits.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string lower = ascii_lower(s);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // The grammar is checked by hand before from_chars runs: "5." and ".5" pass because one side of
  // the point has digits, while "." and "1e" are refused.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string text(s);
  if (!text.empty() && text[0] == '.') text.insert(text.begin(), '0');
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars leaves v untouched when the value does not fit, so it has to be set here.
  // port_from_value turns infinity and zero alike into the default port.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero.
    bool big = false;
    const auto e = text.find_first_of("eE");
    if (e == std::string::npos || text[e + 1] != '-') big = true;
    v = big ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

// Recursive: `indent` is the column of the line on which the value starts, and the caller has
// already written that line's blanks. It is used again for the closing bracket. Scalars and empty
// containers fall through to the compact writer at the end.
void append_pretty_json(std::string& out, const Value& value, std::size_t indent) {
  const bool object = value.is_object();
  if ((object || value.is_array()) && !value.empty()) {
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += first ? "\n" : ",\n";
      first = false;
      out.append(indent + 2, ' ');
      if (object) {
        // The key goes through the JSON writer as a string value, so quotes and control characters
        // in it come out escaped.
        platform::json::write_to(out, Value(it.key()));
        out += ": ";
      }
      append_pretty_json(out, *it, indent + 2);
    }
    out += '\n';
    out.append(indent, ' ');
    out += object ? '}' : ']';
    return;
  }
  platform::json::write_to(out, value);
}

ServerConfig read_server_config(const fs::path& file) {
  const std::string text = read_whole_file(file);
  if (!valid_utf8(text)) throw std::runtime_error("stream did not contain valid UTF-8");

  platform::json::ParseError error;
  auto value = platform::json::parse(text, &error);
  if (!value) throw std::runtime_error(error.message());

  ServerConfig config;
  // Valid JSON such as [] or 5 ends here with an empty configuration and no exception.
  if (!value->is_object()) return config;
  config.databaseUrl = text_field(*value, "databaseUrl");
  config.accessSecret = text_field(*value, "accessSecret");
  config.refreshSecret = text_field(*value, "refreshSecret");
  if (auto it = value->find("port"); it != value->end() && !it->is_null()) config.port = *it;
  // A present value other than true, such as 1, is stored as false and not as absent, so a later
  // save writes "cluster": false.
  if (auto it = value->find("cluster"); it != value->end() && !it->is_null()) config.cluster = *it == Value(true);
  return config;
}

// The text is put together by hand to fix the key order. Members of the file that ServerConfig
// does not hold are lost when a configuration is read and saved again.
std::string render_server_config(const ServerConfig& config) {
  const auto text = [](const std::optional<std::string>& v) {
    return v ? platform::json::write(Value(*v)) : std::string("null");
  };
  std::string out = "{\n";
  out += "  \"databaseUrl\": " + text(config.databaseUrl) + ",\n";
  out += "  \"port\": ";
  if (config.port) {
    // Indent 2 matches the column of the "port" line, so a stored array or object lines up under
    // its key.
    append_pretty_json(out, *config.port, 2);
  } else {
    out += "null";
  }
  out += ",\n";
  out += "  \"accessSecret\": " + text(config.accessSecret) + ",\n";
  out += "  \"refreshSecret\": " + text(config.refreshSecret);
  // Written only when the file had it (or it was set): a file without it stays as it was.
  if (config.cluster) out += std::string(",\n  \"cluster\": ") + (*config.cluster ? "true" : "false");
  out += "\n}";
  return out;
}

void save_server_config(const ServerConfig& config, const fs::path& file) {
  // A bare file name has an empty parent path, and then there is no folder to create.
  const fs::path folder = file.parent_path();
  if (!folder.empty()) platform::os::create_private_directories(folder);
  platform::os::write_private_file(file, render_server_config(config));
}

// Works on a double so that numbers and numeric texts share the checks at the end: 8080, " 8080 "
// and "8.08e3" give 8080, while 80.5, "0x50" and 70000 give the default.
std::uint16_t port_from_value(const std::optional<Value>& value) {
  if (!value) return DEFAULT_API_PORT;
  const Value& v = *value;
  double number = 0;
  if (v.is_boolean()) {
    if (!v.get<bool>()) return DEFAULT_API_PORT;
    number = 1;
  } else if (v.is_number()) {
    number = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return DEFAULT_API_PORT;
    auto parsed = read_float(std::string(trim_unicode_ws(s)));
    if (!parsed) return DEFAULT_API_PORT;
    number = *parsed;
  } else {
    return DEFAULT_API_PORT;  // null, arrays, objects
  }
  if (number == 0 || std::isnan(number) || std::isinf(number) || number != std::floor(number)) {
    return DEFAULT_API_PORT;
  }
  // The range has to be checked before the cast, because converting a double that does not fit the
  // integer type is undefined.
  if (number < 1 || number > 65535) return DEFAULT_API_PORT;
  return static_cast<std::uint16_t>(number);
}

}  // namespace kovra::ops
