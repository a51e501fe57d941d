// The console's backup and restore: the save and open dialogs (or the test hooks' paths), the
// confirmation of a restore, the operations on the background executor and their outcome.
#include "console.h"
#include "ops/text.h"
#include "os/system.h"

#include <system_error>

namespace kovra::console {

namespace fs = std::filesystem;

// Runs a backup or a restore from one entry point, with busy held so that only one runs at a time.
// Each branch settles on a path, from an environment variable or a dialog, and then hands
// ops::run_backup or ops::run_restore to spawn_ops_action. Results, refusals and cancellations
// come back through report_backup_result, which clears busy. An exit that skips that call while
// the console lives would leave both backup buttons disabled. A restore picked in the dialog also
// needs a confirmation before it starts.
void Console::backup_or_restore(bool backup, gui::Window& window) {
  if (busy) return;
  busy = true;
  backup_message = backup ? "Yedek hazırlanıyor…" : "Yedek doğrulanıyor ve yükleniyor…";
  window.notify();
  auto run_backup = [this, &window](fs::path target, bool releases) {
    spawn_ops_action<ActionResult>(
        *this, window, [target, releases](ServerOps& o) { return ops::run_backup(o, target, releases); },
        [](Console& c, ActionResult r, gui::Window& w) { c.report_backup_result(true, r, w); });
  };
  if (backup) {
    // A configuration that cannot be read leaves url empty, so it gets the same refusal as one
    // without a database address.
    std::optional<std::string> url;
    try {
      url = ops::load_server_config(*ops).databaseUrl;
    } catch (const std::exception&) {
    }
    if (!url || url->empty()) {
      report_backup_result(true, ActionResult::failure(ops::MSG_BACKUP_CONFIGURE_FIRST), window);
      return;
    }
    // Copied before the dialog opens, so toggling the checkbox meanwhile does not change this
    // backup.
    const bool releases = include_releases;
    // A path from the environment is used exactly as given: no dialog, and no extension added.
    if (auto path = platform::os::env_text("KOVRA_CONSOLE_BACKUP_PATH")) {
      run_backup(fs::path(*path), releases);
      return;
    }
    const fs::path folder = backup_dialog_folder(platform::os::known_folder(platform::os::KnownFolder::user_profile));
    // The dialog answers later, when the console or window may be gone, so the callback holds weak
    // references and checks them first.
    std::weak_ptr<Console> view = shared_from_this();
    std::weak_ptr<gui::Window> win = window.shared_from_this();
    window.app().save_file_dialog(folder, ops::default_backup_file_name(),
                                  [view, win, releases](std::optional<fs::path> chosen) {
                                    auto c = view.lock();
                                    auto w = win.lock();
                                    if (!c || !w || !w->alive()) return;
                                    c->on_backup_path_chosen(std::move(chosen), releases, *w);
                                  });
    return;
  }
  // The restore target is checked before a file is asked for, so the user does not pick an archive
  // in vain.
  if (auto failure = ops::require_restore_target(*ops)) {
    report_backup_result(false, *failure, window);
    return;
  }
  // This path skips the dialog and also the confirmation prompt.
  if (auto path = platform::os::env_text("KOVRA_CONSOLE_RESTORE_PATH")) {
    const fs::path archive(*path);
    spawn_ops_action<ActionResult>(
        *this, window, [archive](ServerOps& o) { return ops::run_restore(o, archive); },
        [](Console& c, ActionResult r, gui::Window& w) { c.report_backup_result(false, r, w); });
    return;
  }
  std::weak_ptr<Console> view = shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  window.app().open_file_dialog("Kovra Server yedeğini yükle", [view, win](std::vector<fs::path> chosen) {
    auto c = view.lock();
    auto w = win.lock();
    if (!c || !w || !w->alive()) return;
    // Only the first chosen file counts; an empty choice becomes nullopt, which is reported as a
    // cancellation.
    c->on_restore_path_chosen(chosen.empty() ? std::nullopt : std::optional<fs::path>(chosen.front()), *w);
  });
}

namespace {

ActionResult cancelled_result() {
  ActionResult r;
  r.cancelled = true;
  return r;
}

}  // namespace

// Prefers Documents, then the home folder itself, then an empty path. The error_code overloads
// make an unreadable folder count as missing instead of throwing.
fs::path backup_dialog_folder(const fs::path& home) {
  if (home.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(home / "Documents", ec)) return home / "Documents";
  if (fs::is_directory(home, ec)) return home;
  return {};
}

fs::path with_backup_extension(fs::path chosen) {
  // The search starts at index 1, so a leading dot is not taken for an extension: "yedek" and
  // ".yedek" get the suffix, while "yedek.zip" stays as it is.
  if (chosen.filename().string().find('.', 1) == std::string::npos) chosen += ".kovrabackup";
  return chosen;
}

void Console::on_backup_path_chosen(std::optional<fs::path> path, bool releases, gui::Window& window) {
  if (!path) {
    report_backup_result(true, cancelled_result(), window);
    return;
  }
  const fs::path target = with_backup_extension(std::move(*path));
  spawn_ops_action<ActionResult>(
      *this, window, [target, releases](ServerOps& o) { return ops::run_backup(o, target, releases); },
      [](Console& c, ActionResult r, gui::Window& w) { c.report_backup_result(true, r, w); });
}

void Console::on_restore_path_chosen(std::optional<fs::path> path, gui::Window& window) {
  if (!path) {
    report_backup_result(false, cancelled_result(), window);
    return;
  }
  std::weak_ptr<Console> view = shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  window.prompt(
      gui::PromptLevel::Warning, "Mevcut veritabanı seçilen yedekle değiştirilecek.",
      "Sunucu işlem sırasında durdurulur. Mevcut uploads klasörü silinmez; geri alınabilmesi için tarihli bir "
      "klasöre taşınır.",
      {"Yedeği yükle", "Vazgeç"}, [view, win, archive = *path](std::optional<std::size_t> index) {
        auto c = view.lock();
        auto w = win.lock();
        if (!c || !w || !w->alive()) return;
        // A prompt closed without an answer counts as button 1, "Vazgeç", so only an explicit
        // press of button 0 restores.
        c->on_restore_confirmed(archive, index.value_or(1), *w);
      });
}

void Console::on_restore_confirmed(const fs::path& path, std::size_t index, gui::Window& window) {
  if (index != 0) {
    report_backup_result(false, cancelled_result(), window);
    return;
  }
  spawn_ops_action<ActionResult>(
      *this, window, [path](ServerOps& o) { return ops::run_restore(o, path); },
      [](Console& c, ActionResult r, gui::Window& w) { c.report_backup_result(false, r, w); });
}

void Console::report_backup_result(bool backup, const ActionResult& result, gui::Window& window) {
  std::string outcome;
  // Cancellation is tested before ok, because cancelled_result sets nothing but the cancelled
  // flag.
  if (result.cancelled) {
    outcome = "İşlem iptal edildi.";
  } else if (!result.ok) {
    outcome = result.message.value_or("Yedek işlemi başarısız.");
  } else if (backup) {
    outcome = "Yedek hazır: " + (result.path ? ops::utf8_lossy(result.path->string()) : std::string());
  } else {
    outcome = "Yedek yüklendi; Kovra Server yeniden başlatıldı.";
  }
  backup_message = outcome;
  console_log_line("yedek: " + outcome);
  // Cleared before the redraw, so the page comes back with its backup buttons enabled.
  busy = false;
  refresh_status(window);
  window.notify();
}

}  // namespace kovra::console
