// The process-wide log sink (standard output or a file), its level filter and the format of one
// line with its escaped fields.
#include "log/log.h"

#include "text/strings.h"
#include "text/time.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace platform::log {
namespace {

// Keeps one destination for the whole process and writes each log line to it in a single call.
// write() drops levels below info, then holds the mutex while it formats, writes and flushes, so
// lines from several threads do not mix. to_stdout() and to_file() change the destination under
// the same mutex and may be called at any time. If neither has been called, the first line written
// checks whether standard output is a terminal and so may take colours.
struct Sink {
  std::mutex mu;
  std::FILE* file = stdout;
  bool owned = false;
  bool colour = false;
  bool initialised = false;
};

Sink& sink() {
  // Built on first use, so logging also works from the constructors of other static objects.
  static Sink s;
  return s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    // Padded to five characters so that the columns after the level line up.
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

// Doubles backslashes as well, so a real newline, \x0a, differs from those four characters in the
// input, which become \\x0a. Bytes from 0x80 up are kept.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      text::append_hex_lower(out, &b, 1);
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message, const Fields& fields,
                        bool colour, long long unix_micros) {
  const std::string stamp = text::utc_iso_micros(unix_micros);
  std::string line;
  // Only a first guess at the size; fields and colour codes may make the line grow past it.
  line.reserve(64 + target.size() + message.size());
  if (colour) line += "\x1b[2m";
  line += stamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (const auto& [name, value] : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += name;
    if (colour) line += "\x1b[0m";
    line += '=';
    line += value;
  }
  return line;
}

void to_stdout() {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  // Closes only a file that to_file() opened; standard output is never closed here.
  if (s.owned && s.file) std::fclose(s.file);
  s.file = stdout;
  s.owned = false;
  s.colour = ::isatty(STDOUT_FILENO) == 1;
  s.initialised = true;
}

bool to_file(const std::string& path, std::string* error) {
  // Opened before the lock is taken, so a failure leaves the current destination in use. Append
  // mode keeps earlier lines.
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    if (error) *error = std::string("cannot open ") + path;
    return false;
  }
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.owned && s.file) std::fclose(s.file);
  s.file = f;
  s.owned = true;
  s.colour = false;
  s.initialised = true;
  return true;
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  if (level < Level::info) return;
  Sink& s = sink();
  // The time is also read under this lock, so stamps are taken in the order the lines are written.
  std::lock_guard lock(s.mu);
  if (!s.initialised) {
    s.colour = ::isatty(STDOUT_FILENO) == 1;
    s.initialised = true;
  }
  std::string line = format_line(level, target, message, fields, s.colour, text::now_micros());
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), s.file);
  std::fflush(s.file);
}

}  // namespace platform::log
