// The console window's one view: its state, the operator's actions on the server, the tasks
// that run them off the GUI thread, and the page it draws.
#pragma once

#include "gui/app.h"
#include "gui/element.h"
#include "ops/ops.h"
#include "ops/settings.h"
#include "text/case.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kovra::console {

namespace gui = platform::gui;
using ops::ActionResult;
using ops::ServerOps;
using ops::ServerStatus;
using ops::UpdateStatus;
using Instant = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------------------------
// Start-up pieces shared by the program and the view.

// "[+<ms since the first line> ms] <text>" on standard output, flushed; failures ignored.
void console_log_line(std::string_view text);

// Set by the second-start waiter; taken by the tick.
extern std::atomic<bool> SHOW_REQUESTED;
// Set by the updater's quit hook before an installation; never cleared.
extern std::atomic<bool> INSTALL_QUIT_REQUESTED;

// ---------------------------------------------------------------------------------------------
// Form inputs

enum class FormField : std::uint8_t {
  Host = 0,
  Port,
  User,
  Database,
  Password,
  ApiPort,
  ServerName,
  Description,
  Icon,
  PublicUrl,
  AccessCode,
  TurnUrls,
  TurnSecret
};
inline constexpr std::size_t FORM_FIELD_COUNT = 13;

// The field's name in the form-validation log line.
std::string_view form_field_log_name(FormField field);

using InputList = std::vector<std::pair<FormField, std::shared_ptr<gui::TextInput>>>;

// The whole text of the input, untrimmed.
std::string get_input_value(const InputList& inputs, FormField field);
void set_input_value(const InputList& inputs, FormField field, std::string text);
// The text without white space at either end.
std::string input_text(const InputList& inputs, FormField field);

struct ValidationBalloon {
  std::string message;
  FormField field;
  Instant shown_at;
};

// The first failing field of the PostgreSQL form, in form order, with its message. With
// `password_optional` (an installation with a saved connection) an empty password passes: it keeps
// the saved one.
std::optional<std::pair<FormField, std::string>> validate_postgres_form(const InputList& inputs,
                                                                        bool password_optional = false);
// "form doğrulama: <field> — <message>"
std::string validation_log_line(FormField field, std::string_view message);
// The form's port text as a number: trimmed; empty gives 0; a decimal floating-point text (with
// inf, infinity and nan in any case) its value; anything else not-a-number.
double parse_form_port(std::string_view text);
// "eylem sonucu: ok=<true|false> ileti=<None|Some("...")>"
std::string action_result_log_line(const ActionResult& result);
// The text between double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);
// None, or Some("...") with quotes, backslashes and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

// ---------------------------------------------------------------------------------------------
// Self-test state (run by the tick).

struct Autopilot {
  std::vector<std::string> db_parts;
  std::string api_port;
  std::optional<std::filesystem::path> shots_dir;
  Instant step_started;
  std::shared_ptr<std::atomic<bool>> shot_busy;
  std::uint64_t step = 0;
  int balloon_repeats = 0;
};

// From the environment: KOVRA_CONSOLE_AUTOPILOT_DB, _PORT and KOVRA_CONSOLE_SHOTS.
Autopilot autopilot_from_env(Instant now);

// ---------------------------------------------------------------------------------------------

class Console : public gui::View, public std::enable_shared_from_this<Console> {
 public:
  // Builds the view in its window and starts its tasks and the first status collection.
  static std::shared_ptr<Console> create(gui::Window& window);

  gui::Element render(gui::Window& window) override;

  std::string error_text;
  // A failed service install or removal with its reason: shown until the operator dismisses it
  // (status refreshes replace error_text, not this).
  std::optional<std::string> service_failure;
  std::string backup_message =
      "Yedek yükleme mevcut veritabanını değiştirir; eski uploads klasörü geri alınabilir şekilde saklanır.";
  InputList inputs;
  UpdateStatus update;
  ops::IniSettings settings;
  std::string directory_message;
  std::vector<gui::TextInput::Subscription> subscriptions;
  std::optional<ServerStatus> status;
  std::optional<std::string> log_text;
  std::optional<Autopilot> autopilot;
  std::optional<Instant> last_refresh;
  std::optional<ValidationBalloon> validation;
  std::shared_ptr<ServerOps> ops;
  std::shared_ptr<gui::ScrollHandle> log_scroll = std::make_shared<gui::ScrollHandle>();
  std::shared_ptr<std::pair<float, float>> window_size = std::make_shared<std::pair<float, float>>(0.0f, 0.0f);
  std::shared_ptr<const gui::Image> logo;
  std::pair<float, float> backdrop_size{0, 0};
  std::shared_ptr<const gui::Image> backdrop;
  std::uint64_t refreshed_revision = UINT64_MAX;
  // Status refreshes that came back, for the state file.
  std::uint64_t refreshes = 0;
  float window_width = 1000;
  bool busy = false;
  bool include_releases = false;
  bool use_ssl = false;
  bool refresh_in_flight = false;
  bool refresh_requested_again = false;
  bool private_server = false;
  bool listed = true;

  // Actions (GUI thread).
  void start(gui::Window& window);
  void stop(gui::Window& window);
  void refresh_status(gui::Window& window);
  void backup_or_restore(bool backup, gui::Window& window);
  void save_directory_settings(gui::Window& window);
  void submit_configure_form(gui::Window& window);

  // Click handlers.
  void on_start_clicked(gui::Window& window);
  void on_stop_clicked(gui::Window& window);
  void on_restart_clicked(gui::Window& window);
  void on_install_service_clicked(gui::Window& window);
  void on_remove_service_clicked(gui::Window& window);
  void on_data_folder_clicked();
  void on_icon_pick_clicked(gui::Window& window);
  void on_icon_chosen(const std::filesystem::path& path, gui::Window& window);

  // Listeners.
  void on_status_collected(ServerStatus status, std::uint64_t revision, gui::Window& window);
  // Shows an action's outcome in the status line, logs it and asks for a fresh status: `on_ok`
  // on success (empty: the line stays as it is), the result's message on failure, or `failed`
  // when it has none or `force_failed` is set.
  void finish_action(const ActionResult& result, std::string_view on_ok, std::string_view failed, bool force_failed,
                     gui::Window& window);
  void report_backup_result(bool backup, const ActionResult& result, gui::Window& window);

 private:
  void on_backup_path_chosen(std::optional<std::filesystem::path> path, bool include_releases, gui::Window& window);
  void on_restore_path_chosen(std::optional<std::filesystem::path> path, gui::Window& window);
  void on_restore_confirmed(const std::filesystem::path& path, std::size_t index, gui::Window& window);
};

// Runs `operation` on the background executor with its own reference to the ServerOps and hands
// the result to `listener` on the GUI thread, unless the view or its window is gone by then.
template <class R>
void spawn_ops_action(Console& console, gui::Window& window, std::function<R(ServerOps&)> operation,
                      std::function<void(Console&, R, gui::Window&)> listener) {
  std::shared_ptr<ServerOps> ops = console.ops;
  std::weak_ptr<Console> view = console.shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  gui::App& app = window.app();
  app.spawn([ops = std::move(ops), operation = std::move(operation)]() mutable { return operation(*ops); },
            [view, win, &app, listener = std::move(listener)](R result) mutable {
              auto c = view.lock();
              auto w = win.lock();
              if (!c || !w || app.quitting() || !w->alive() || w->view() != c) return;
              listener(*c, std::move(result), *w);
            });
}

// What an action hands its outcome to on the GUI thread.
using Listener = std::function<void(Console&, ActionResult, gui::Window&)>;
// The listener that ends an action with Console::finish_action and these texts.
Listener finisher(std::string on_ok, std::string failed, bool force_failed = false);

// The shared ServerOps of the self-test's failure path (set once).
void set_autopilot_ops(std::shared_ptr<ServerOps> ops);
[[noreturn]] void autopilot_fail(std::string_view message);

// The tick: every 250 ms on the GUI thread.
void console_tick(Console& console, gui::Window& window);
// Starts the tick loop of the view.
void start_tick_loop(Console& console, gui::Window& window);
// One self-test step.
void autopilot_step(Console& console, gui::Window& window);
// The self-test's screenshot request (nothing without a shots folder).
void start_screenshot_worker(Autopilot& autopilot, const std::string& name);

// The launch task's work: service check, start, self-updater.
ActionResult start_at_launch(const std::shared_ptr<ServerOps>& ops);

// ---------------------------------------------------------------------------------------------
// Pure pieces of the page and the tick (tested on their own).

// The cards' rows for a window width: one card a row up to 850 px, two columns above.
std::vector<std::vector<int>> card_rows(float window_width);
bool two_column_layout(float window_width);

struct UpdateOverlay {
  bool shown = false;
  std::string title, body, key;
  float fill = 0;  // fraction of the track
  bool retry = false;
  float panel_width = 0;
};
UpdateOverlay update_overlay(const UpdateStatus& update, float window_width);

// The background glow for a window size, RGBA bytes at half the size.
struct Glow {
  std::uint32_t width = 0, height = 0;
  float radius = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<Glow> make_glow(float width, float height);
// Whether a glow drawn for `drawn` must be drawn again for `now` (either side moved more than 1 px).
bool glow_outdated(std::optional<std::pair<float, float>> drawn, std::pair<float, float> now);

// The folder the backup's save dialog proposes: the Documents folder of `home` when it exists,
// else `home` when it exists, else none (the dialog's own choice).
std::filesystem::path backup_dialog_folder(const std::filesystem::path& home);

// What the window shows of the console's state, one "key=value" line each (values as
// debug_quoted gives them; masked inputs by their length only), the self-update's state and
// message, and the count of status refreshes that came back, by which a reader knows that one came
// after a moment of its own: the test hook
// KOVRA_CONSOLE_STATE_FILE receives it whenever it changes.
std::string console_state_text(const Console& console);

// The archive path for a name chosen in the save dialog: ".kovrabackup" added when the name has
// no extension (no dot after its first character).
std::filesystem::path with_backup_extension(std::filesystem::path chosen);
// The picture's extension, lower-cased, when the server icon takes it (png, jpg, jpeg, webp).
std::optional<std::string> icon_extension(const std::filesystem::path& file);
// The settings a save of the server-browser form writes, or the text that refuses the save.
std::variant<ops::IniSettings, std::string> directory_settings_from_form(const ops::IniSettings& current,
                                                                         const InputList& inputs, bool listed,
                                                                         bool private_server);

// Upper case the Turkish way: i to İ, ı to I, every other character its full mapping.
using platform::text::turkish_upper;

// The logo for the header: the built-in PNG scaled to 96 × 96, in BGRA; none when it cannot be
// decoded.
std::shared_ptr<const gui::Image> load_logo();

}  // namespace kovra::console
