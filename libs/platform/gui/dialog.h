// The desktop's file dialogs run as the outside program zenity, found on PATH.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gui {

// Where a dialog program's own messages go, one line at a time.
using DialogLog = std::function<void(std::string_view line)>;

// Runs zenity with `args` and waits for it. The answer is what it printed on standard output,
// without the final line break; none when it was cancelled (another exit code than 0), printed
// nothing or cannot be started. Its standard error (GTK and D-Bus warnings, which it may write
// after the answer, while it exits) is never part of the answer: each non-blank line goes to
// `log`, prefixed "zenity: ".
std::optional<std::string> run_dialog(const std::vector<std::string>& args, const DialogLog& log);

}  // namespace platform::gui
