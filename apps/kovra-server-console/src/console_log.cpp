// What the console says about itself: the timed lines of its log, the quoted and optional texts
// they use, the lines of a form refusal and of an action's result, and the state text of the test
// hook KOVRA_CONSOLE_STATE_FILE.
#include "console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace kovra::console {

// Writes the console's timed log lines to standard output and builds the texts that describe form
// refusals, action results and the console's state. Quoting goes through debug_quoted, which keeps
// a value with line breaks on one line, so the output can be read line by line.
void console_log_line(std::string_view text) {
  using Clock = std::chrono::steady_clock;
  // The clock starts at the first call, so times count from the first logged line and not from the
  // process start.
  static const Clock::time_point start = Clock::now();
  const auto elapsed = Clock::now() - start;
  const auto ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::string line = "[+" + std::to_string(ms) + " ms] ";
  line.append(text);
  line.push_back('\n');
  static std::mutex mutex;
  // The line is built before the lock, which then covers both write and flush, so lines from
  // different threads do not mix.
  std::lock_guard lock(mutex);
  (void)!std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string validation_log_line(FormField field, std::string_view message) {
  return "form doğrulama: " + std::string(form_field_log_name(field)) + " \u2014 " + std::string(message);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned, so bytes of 0x80 and above are not negative and pass through unchanged,
  // which keeps UTF-8 text readable.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  // The wrapper keeps an empty text, Some(""), apart from an absent one, None.
  return "Some(" + debug_quoted(*text) + ")";
}

std::string action_result_log_line(const ActionResult& result) {
  return std::string("eylem sonucu: ok=") + (result.ok ? "true" : "false") +
         " ileti=" + debug_optional_text(result.message);
}

std::string console_state_text(const Console& c) {
  std::string out;
  for (const auto& [field, input] : c.inputs) {
    out += std::string(form_field_log_name(field)) + "=";
    // A masked input gives only its length in bytes, so its text stays out of the state output.
    out += input->masked() ? std::to_string(input->text().size()) : debug_quoted(input->text());
    out += "\n";
  }
  out += "use_ssl=" + std::string(c.use_ssl ? "true" : "false") + "\n";
  out += "error_text=" + debug_quoted(c.error_text) + "\n";
  out += "service_failure=" + debug_optional_text(c.service_failure) + "\n";
  // "none" means that no status has arrived yet, which differs from a server known to be down.
  out += "status=" + std::string(!c.status ? "none" : c.status->api_healthy ? "healthy" : "down") + "\n";
  out += "status_refreshes=" + std::to_string(c.refreshes) + "\n";
  out += "update_state=" + c.update.state + "\n";
  out += "update_message=" + debug_quoted(c.update.message) + "\n";
  return out;
}

}  // namespace kovra::console
