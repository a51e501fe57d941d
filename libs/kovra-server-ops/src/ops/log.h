// The operations log (server.log in the data directory), the texts of an error with its chain
// of causes, and the library's time stamps.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace kovra::ops {

// ---------------------------------------------------------------------------------------------
// Time stamps

// "2026-01-02T03:04:05.678Z": UTC, milliseconds cut (not rounded), always 24 characters.
std::string utc_timestamp_now();
// "2026-01-02_03-04-05-678"
std::string file_stamp_now();
// "Kovra-Server-Backup-2026-01-02-0304.kovrabackup"
std::string default_backup_file_name();

// The same texts for a given instant (milliseconds since the Unix epoch).
std::string utc_timestamp_at(long long unix_millis);
std::string file_stamp_from(std::string_view utc_timestamp);
std::string backup_file_name_from(std::string_view utc_timestamp);

// ---------------------------------------------------------------------------------------------
// Operations log

inline constexpr const char* LOG_FILE = "server.log";
// The remembered last error keeps at most this many UTF-16 code units.
inline constexpr std::size_t LAST_ERROR_UNITS = 600;

class OpsLog {
 public:
  explicit OpsLog(std::filesystem::path path) : path_(std::move(path)) {}
  OpsLog(const OpsLog&) = delete;
  OpsLog& operator=(const OpsLog&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend bool append_log(OpsLog& log, std::string_view message);
  friend std::string last_log_error(const OpsLog& log);

  std::filesystem::path path_;
  mutable std::mutex last_error_mutex_;
  std::string last_error_;
  std::mutex write_mutex_;
};

// Appends "[<utc time stamp>] <message>\n". The message is cleaned first (colour codes removed,
// white space trimmed, passwords in URLs and connection strings masked); an empty cleaned
// message writes nothing and returns false. A message that reads like an error becomes the last
// error. A file that cannot be written is skipped silently; the result is then still true.
bool append_log(OpsLog& log, std::string_view message);

// The last appended message that read like an error; empty when none in this process.
std::string last_log_error(const OpsLog& log);

// The message as append_log writes it: colour codes removed, Unicode white space trimmed.
std::string clean_log_message(std::string_view message);
// Passwords of URLs ("scheme://user:***@host") and of connection strings ("password=***").
std::string mask_secrets(std::string_view text);
// True when the text contains error, hata, failed, refused, authentication or does not exist,
// in any case.
bool error_line_text(std::string_view text);

// The last `count` non-empty lines of a text file (at most its last MiB is read), joined with
// LF; "" when the file cannot be read.
std::string tail_lines(const std::filesystem::path& file, std::size_t count);

// ---------------------------------------------------------------------------------------------
// Error chains (exceptions nested with std::throw_with_nested)

// The operator's text of an error: the PostgreSQL server's own message, or "connect
// ECONNREFUSED" when the database refused the connection, found anywhere in the chain from the
// top down; otherwise the top error's own text.
std::string error_head_message(const std::exception& error);
std::string error_head_message(const std::exception_ptr& error);

// "Error: <head>" and one "\n    nedeni: <text>" line per cause below the top error.
std::string format_error_chain(const std::exception& error);
std::string format_error_chain(const std::exception_ptr& error);

}  // namespace kovra::ops
