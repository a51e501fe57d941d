// The dialog program's answer against a stand-in zenity first on PATH: the answer is its standard
// output alone, whatever it writes on its error stream and when.
#include "gui/dialog.h"

#include "support/files.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gui = platform::gui;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

namespace {

// A zenity that notes its arguments, writes STANDIN_BEFORE to standard error, prints
// STANDIN_ANSWER, writes STANDIN_AFTER to standard error and exits with STANDIN_EXIT.
class StandInDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer is printed without an added line break, so each case decides how its output ends.
    // The explicit exit matters too: without it the script would return the status of its last
    // test, which fails when STANDIN_AFTER is empty.
    write_file(dir / "zenity", R"(#!/bin/sh
printf '%s\n' "$@" > "$STANDIN_ARGS"
[ -n "$STANDIN_BEFORE" ] && printf '%s\n' "$STANDIN_BEFORE" >&2
printf '%s' "$STANDIN_ANSWER"
[ -n "$STANDIN_AFTER" ] && printf '%s\n' "$STANDIN_AFTER" >&2
exit "${STANDIN_EXIT:-0}"
)");
    ::chmod((dir / "zenity").c_str(), 0755);
  }

  // Clears the log first, so that what a case finds in it comes from its own run alone. Each line
  // is copied because the callback gets only a view.
  std::optional<std::string> ask(const std::vector<std::string>& args) {
    logged.clear();
    return gui::run_dialog(args, [this](std::string_view line) { logged.emplace_back(line); });
  }

  TempDir dir;
  // Reads `dir`, so it must stay declared after it: members are initialised in declaration order.
  ScopedEnv path{"PATH", dir.path().string() + ":" + std::getenv("PATH")};
  ScopedEnv args_file{"STANDIN_ARGS", (dir / "args").string()};
  std::vector<std::string> logged;
};

const std::string DCONF_WARNING =
    "(zenity:29215): dconf-WARNING **: 10:11:12.345: failed to commit changes to dconf: Failed to execute "
    "child process \"dbus-launch\" (No such file or directory)";

}  // namespace

// An answer loses its line ending, "\r\n" included, but keeps inner spaces. Error output is logged
// line by line with a "zenity: " prefix and without blank lines: "second\n\nthird" gives two
// entries. A non-zero exit gives no answer even when "/srv/x" was printed, and neither does a zero
// exit with nothing printed.
TEST_F(StandInDialog, TheAnswerIsStandardOutputAloneAndWarningsGoToTheLog) {
  struct Case {
    const char* what;
    const char* before;
    const char* answer;
    const char* after;
    const char* exit_code;
    std::optional<std::string> expected;
    std::vector<std::string> log;
  } cases[] = {
      {"a warning after the answer, while exiting",
       "",
       "/home/k/Belgeler/yedek.kovrabackup\n",
       DCONF_WARNING.c_str(),
       "0",
       "/home/k/Belgeler/yedek.kovrabackup",
       {"zenity: " + DCONF_WARNING}},
      {"warnings before and after",
       "Gtk-Message: GtkDialog mapped without a transient parent",
       "/tmp/a b/ç.kovrabackup\r\n",
       "second\n\nthird",
       "0",
       "/tmp/a b/ç.kovrabackup",
       {"zenity: Gtk-Message: GtkDialog mapped without a transient parent", "zenity: second", "zenity: third"}},
      {"no line break after the answer", "", "/srv/x", "", "0", "/srv/x", {}},
      {"cancelled", "", "", DCONF_WARNING.c_str(), "1", std::nullopt, {"zenity: " + DCONF_WARNING}},
      {"an answer with a failing exit", "", "/srv/x\n", "", "5", std::nullopt, {}},
      {"nothing printed", "", "", "", "0", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv before("STANDIN_BEFORE", c.before);
    ScopedEnv answer("STANDIN_ANSWER", c.answer);
    ScopedEnv after("STANDIN_AFTER", c.after);
    ScopedEnv exit_code("STANDIN_EXIT", c.exit_code);
    EXPECT_EQ(ask({"--file-selection", "--title=Kovra Server yedeğini yükle"}), c.expected) << c.what;
    EXPECT_EQ(logged, c.log) << c.what;
  }
  // The script overwrites this file on every run, so it holds the last case's arguments. One per
  // line, they show that the title with its spaces arrived as a single argument.
  EXPECT_EQ(read_file(dir / "args"), "--file-selection\n--title=Kovra Server yedeğini yükle\n");
}

TEST_F(StandInDialog, NoDialogProgramIsNoAnswer) {
  ScopedEnv empty_path("PATH", (dir / "empty").string());
  EXPECT_EQ(ask({"--file-selection"}), std::nullopt);
  EXPECT_EQ(logged, (std::vector<std::string>{"zenity: No such file or directory"}));
}
