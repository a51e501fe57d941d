// Process-wide structured logger: one line per event, UTC time stamps, fixed level filter.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::log {

enum class Level { trace, debug, info, warn, error };

using Fields = std::vector<std::pair<std::string, std::string>>;

// Line layout: "<RFC 3339 UTC time with 6 fractional digits>Z <LEVEL right-aligned in 5> <target>: <message>[
// name=value ...]" Events below info are dropped. Until a destination is installed, events go to standard output.
void to_stdout();                                                     // colours only when standard output is a terminal
bool to_file(const std::string& path, std::string* error = nullptr);  // append, no colours

void write(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::error, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  write(Level::debug, target, message, fields);
}

// The text with its control characters (below U+0020, and U+007F) written as \xNN escapes and
// a backslash as two, so that a logged outside value stays on its own line.
std::string escaped(std::string_view text);

// The formatted line without the trailing line feed (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message, const Fields& fields,
                        bool colour, long long unix_micros);

}  // namespace platform::log
