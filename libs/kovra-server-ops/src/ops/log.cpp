// The library's time stamps and file stamps, the cleaning of log messages (colours, secrets), the
// operations log server.log with its tail, and the texts of an error's chain of causes.
#include "ops/log.h"

#include "ops/text.h"
#include "os/files.h"
#include "pg/pg.h"
#include "text/time.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>
#include <vector>

namespace kovra::ops {

namespace fs = std::filesystem;

// =============================================================================================
// Time stamps

std::string utc_timestamp_at(long long unix_millis) { return platform::text::utc_iso_millis(unix_millis); }

std::string utc_timestamp_now() { return utc_timestamp_at(platform::text::now_millis()); }

std::string file_stamp_from(std::string_view stamp) {
  std::string out;
  for (char c : stamp) {
    if (c == ':' || c == '.') {
      out += '-';
    } else if (c == 'T') {
      out += '_';
    } else if (c != 'Z') {
      out += c;
    }
  }
  return out;
}

std::string backup_file_name_from(std::string_view stamp) {
  std::string head(stamp.substr(0, 16));
  std::string out;
  for (char c : head) {
    if (c == 'T') {
      out += '-';
    } else if (c != ':') {
      out += c;
    }
  }
  return "Kovra-Server-Backup-" + out + ".kovrabackup";
}

std::string file_stamp_now() { return file_stamp_from(utc_timestamp_now()); }
std::string default_backup_file_name() { return backup_file_name_from(utc_timestamp_now()); }

// =============================================================================================
// Cleaning and classifying messages

namespace {

std::string strip_ansi_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

class ErrorPattern {
 public:
  ErrorPattern() {
    int code = 0;
    PCRE2_SIZE offset = 0;
    const char* pattern = "(?i)error|hata|failed|refused|authentication|does not exist";
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  }
  bool matches(std::string_view text) const {
    if (!re_) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    const int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* re_ = nullptr;  // compiled once, kept for the life of the process
};

bool is_authority_end(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' ||
         c == '<' || c == '>';
}

bool iequal_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = text[pos + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // scheme://user:password@host
    if (text.compare(i, 3, "://") == 0) {
      out += "://";
      i += 3;
      std::size_t end = i;
      while (end < text.size() && !is_authority_end(text[end])) ++end;
      const std::string_view authority = text.substr(i, end - i);
      const auto at = authority.rfind('@');
      if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
          out.append(userinfo.substr(0, colon + 1));
          out += "***";
          out.append(authority.substr(at));
          i = end;
          continue;
        }
      }
      out.append(authority);
      i = end;
      continue;
    }
    // password=value and PGPASSWORD=value in connection strings and environments
    const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
    std::size_t key_len = 0;
    if (word_start && iequal_at(text, i, "password")) key_len = 8;
    if (word_start && iequal_at(text, i, "pgpassword")) key_len = 10;
    if (key_len) {
      std::size_t j = i + key_len;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && text[j] == '=') {
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        std::size_t end = j;
        if (end < text.size() && text[end] == '\'') {
          ++end;
          while (end < text.size() && text[end] != '\'') {
            if (text[end] == '\\' && end + 1 < text.size()) ++end;
            ++end;
          }
          if (end < text.size()) ++end;
        } else {
          while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '&' &&
                 text[end] != ';')
            ++end;
        }
        if (end > j) {
          out.append(text.substr(i, j - i));
          out += "***";
          i = end;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

std::string clean_log_message(std::string_view message) {
  return std::string(trim_unicode_ws(strip_ansi_colours(message)));
}

bool error_line_text(std::string_view text) {
  static const ErrorPattern pattern;
  return pattern.matches(text);
}

// =============================================================================================
// The log

bool append_log(OpsLog& log, std::string_view message) {
  const std::string cleaned = mask_secrets(clean_log_message(message));
  if (cleaned.empty()) return false;
  std::string line = "[" + utc_timestamp_now() + "] " + cleaned + "\n";

  if (error_line_text(cleaned)) {
    std::string cut = truncate_utf16(cleaned, LAST_ERROR_UNITS);
    std::lock_guard lock(log.last_error_mutex_);
    log.last_error_ = std::move(cut);
  }

  std::lock_guard lock(log.write_mutex_);
  try {
    const fs::path folder = log.path_.parent_path();
    if (!folder.empty()) platform::os::create_private_directories(folder);
  } catch (const std::exception&) {
    // the open below reports nothing either
  }
  try {
    platform::os::append_private_file(log.path_, line);
  } catch (const std::exception&) {
    // a log that cannot be written is skipped
  }
  return true;
}

std::string last_log_error(const OpsLog& log) {
  std::lock_guard lock(log.last_error_mutex_);
  return log.last_error_;
}

std::string tail_lines(const fs::path& file, std::size_t count) {
  constexpr off_t window = 1048576;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  off_t start = 0;
  if (size > window) {
    start = size - window;
    if (::lseek(fd, start, SEEK_SET) < 0) {
      ::close(fd);
      return "";
    }
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return "";
    }
  }
  ::close(fd);
  const std::string text = utf8_lossy(bytes);

  std::vector<std::string_view> lines;
  std::string_view rest(text);
  bool first = true;
  for (;;) {
    const auto lf = rest.find('\n');
    const std::string_view piece = rest.substr(0, lf);
    if (!(first && start > 0) && !piece.empty()) lines.push_back(piece);
    first = false;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// =============================================================================================
// Error chains

namespace {

struct Link {
  std::string text;                 // the error's own text
  std::optional<std::string> head;  // the operator's text when this error supplies it
};

std::string trim_trailing(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The message a PostgreSQL server sent, found after its severity in the client's text.
std::optional<std::string> server_message(const std::string& text) {
  for (const char* severity : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    const auto at = text.find(severity);
    if (at == std::string::npos) continue;
    std::string rest = text.substr(at + std::char_traits<char>::length(severity));
    const auto lf = rest.find('\n');
    if (lf != std::string::npos) rest.resize(lf);
    return trim_trailing(rest);
  }
  return std::nullopt;
}

Link classify(const std::exception& e) {
  Link link{trim_trailing(e.what()), std::nullopt};
  if (const auto* db = dynamic_cast<const platform::pg::Error*>(&e)) {
    if (auto msg = server_message(link.text)) {
      link.head = *msg;
    } else if (link.text.find("Connection refused") != std::string::npos) {
      link.head = "connect ECONNREFUSED";
    } else if (!db->sqlstate().empty()) {
      link.head = link.text;
    }
  } else if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    if (sys->code() == std::errc::connection_refused) link.head = "connect ECONNREFUSED";
  }
  return link;
}

void walk(const std::exception& e, std::vector<Link>& chain) {
  chain.push_back(classify(e));
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    walk(inner, chain);
  } catch (...) {
    chain.push_back({"unknown error", std::nullopt});
  }
}

std::vector<Link> chain_of(const std::exception_ptr& error) {
  std::vector<Link> chain;
  if (!error) return chain;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    walk(e, chain);
  } catch (...) {
    chain.push_back({"unknown error", std::nullopt});
  }
  return chain;
}

std::string head_of(const std::vector<Link>& chain) {
  for (const auto& link : chain) {
    if (link.head) return *link.head;
  }
  return chain.empty() ? std::string() : chain.front().text;
}

std::string format_chain(const std::vector<Link>& chain) {
  std::string out = "Error: " + head_of(chain);
  for (std::size_t i = 1; i < chain.size(); ++i) out += "\n    nedeni: " + chain[i].text;
  return out;
}

}  // namespace

std::string error_head_message(const std::exception& error) {
  std::vector<Link> chain;
  walk(error, chain);
  return head_of(chain);
}

std::string error_head_message(const std::exception_ptr& error) { return head_of(chain_of(error)); }

std::string format_error_chain(const std::exception& error) {
  std::vector<Link> chain;
  walk(error, chain);
  return format_chain(chain);
}

std::string format_error_chain(const std::exception_ptr& error) { return format_chain(chain_of(error)); }

}  // namespace kovra::ops
