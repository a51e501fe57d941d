// Running zenity for a file dialog and reading the chosen paths from its output.
#include "gui/dialog.h"

#include "os/process.h"

#include <exception>

namespace platform::gui {

// Blocks the calling thread until zenity exits, passes its captured error text to the log even
// when the run failed, then reduces exit code and output to one optional string.
std::optional<std::string> run_dialog(const std::vector<std::string>& args, const DialogLog& log) {
  os::CapturedRun run;
  try {
    run = os::run_captured("zenity", args);
  } catch (const std::exception& e) {
    if (log) log(std::string("zenity: ") + e.what());
    return std::nullopt;
  }
  if (log) {
    std::string_view rest = run.err;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // With no line break left, `end` is npos and `rest` must be emptied here: npos + 1 wraps to
      // 0, which would yield the same text forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (!line.empty()) log("zenity: " + std::string(line));
    }
  }
  if (run.exit_code != 0) return std::nullopt;
  std::string answer = std::move(run.out);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (answer.empty()) return std::nullopt;
  return answer;
}

}  // namespace platform::gui
