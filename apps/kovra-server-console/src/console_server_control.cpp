// The console's control of the server: start, stop, restart, the service's install and removal,
// the data folder, and the status collection with the outcome of each action.
#include "console.h"

#include <chrono>

namespace kovra::console {

// Picks the text to show, logs the whole result, then asks for a fresh status. An empty on_ok
// leaves error_text as it was, as start() relies on. On failure the result's own message is shown,
// unless it has none or force_failed is set, and then the fixed text is used.
void Console::finish_action(const ActionResult& result, std::string_view on_ok, std::string_view failed,
                            bool force_failed, gui::Window& window) {
  if (result.ok) {
    if (!on_ok.empty()) error_text = std::string(on_ok);
  } else if (force_failed || !result.message) {
    error_text = std::string(failed);
  } else {
    error_text = *result.message;
  }
  console_log_line(action_result_log_line(result));
  refresh_status(window);
  window.notify();
}

// The texts are moved into the closure because it runs later, once the action has returned its
// result.
Listener finisher(std::string on_ok, std::string failed, bool force_failed) {
  return
      [on_ok = std::move(on_ok), failed = std::move(failed), force_failed](Console& c, ActionResult r, gui::Window& w) {
        c.finish_action(r, on_ok, failed, force_failed, w);
      };
}

void Console::start(gui::Window& window) {
  spawn_ops_action<ActionResult>(
      *this, window, [](ServerOps& o) { return ops::start_api(o); }, finisher("", "Başlatılamadı"));
}

void Console::stop(gui::Window& window) {
  error_text = "Sunucu durduruluyor…";
  window.notify();
  spawn_ops_action<ActionResult>(
      *this, window, [](ServerOps& o) { return ops::stop_api(o, false); },
      finisher("Sunucu durduruldu.", "Durdurulamadı."));
}

void Console::on_start_clicked(gui::Window& window) {
  // Before the first status arrives the click goes through; afterwards only a configured server
  // that is not healthy can be started.
  if (status && (status->api_healthy || !status->configured)) return;
  start(window);
}

void Console::on_stop_clicked(gui::Window& window) {
  if (status && !status->api_healthy) return;
  stop(window);
}

void Console::on_restart_clicked(gui::Window& window) {
  if (status && !status->api_healthy) return;
  error_text = "Sunucu yeniden başlatılıyor…";
  window.notify();
  spawn_ops_action<ActionResult>(
      *this, window, [](ServerOps& o) { return ops::restart_api(o); },
      finisher("Sunucu yeniden başladı.", "Yeniden başlatılamadı"));
}

namespace {

// A service action's outcome: as every action's, and a failure stays on screen as well.
Listener service_finisher(std::string on_ok, std::string failed, bool force_failed) {
  return [finish = finisher(std::move(on_ok), std::move(failed), force_failed)](Console& c, ActionResult r,
                                                                                gui::Window& w) {
    // Must run first, as it puts the chosen failure text in error_text. The copy in
    // service_failure outlives the next collected status, which overwrites error_text, and lasts
    // until another service action resets it.
    finish(c, r, w);
    if (!r.ok) c.service_failure = c.error_text;
  };
}

}  // namespace

void Console::on_install_service_clicked(gui::Window& window) {
  error_text = "Yönetici izni bekleniyor…";
  service_failure.reset();
  window.notify();
  spawn_ops_action<ActionResult>(
      *this, window, [](ServerOps& o) { return ops::install_service(o); },
      service_finisher("Windows servisi kaydedildi.", "Servis kaydedilemedi.", false));
}

void Console::on_remove_service_clicked(gui::Window& window) {
  error_text = "Servis kaldırılıyor…";
  service_failure.reset();
  window.notify();
  // The true makes a failed removal show the fixed text even when the result carries a message;
  // installation passes false and shows that message.
  spawn_ops_action<ActionResult>(
      *this, window, [](ServerOps& o) { return ops::remove_service(o); },
      service_finisher("Windows servisi kaldırıldı.", "Servis kaldırılamadı.", true));
}

void Console::on_data_folder_clicked() { ops::open_folder(*ops); }

void Console::refresh_status(gui::Window& window) {
  // One collection runs at a time. Requests made meanwhile fold into a single flag, so three of
  // them cause one more run, not three.
  if (refresh_in_flight) {
    refresh_requested_again = true;
    return;
  }
  refresh_in_flight = true;
  // Read before collecting, so a change during the run is not counted as seen: if revision goes
  // from 7 to 8 meanwhile, refreshed_revision becomes 7.
  const std::uint64_t revision = ops->revision.load();
  // Weak pointers let the console and window close while a collection runs; its result is then
  // dropped.
  std::weak_ptr<Console> view = shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  window.app().spawn([o = ops]() mutable { return ops::collect_server_status(*o); },
                     [view, win, revision](ServerStatus s) mutable {
                       auto c = view.lock();
                       auto w = win.lock();
                       if (!c || !w) return;
                       c->on_status_collected(std::move(s), revision, *w);
                     });
}

void Console::on_status_collected(ServerStatus s, std::uint64_t revision, gui::Window& window) {
  refresh_in_flight = false;
  ++refreshes;
  last_refresh = std::chrono::steady_clock::now();
  refreshed_revision = revision;
  // Only a change is drawn: a status like the last one leaves the window asleep.
  const bool changed = !status || !(*status == s) || error_text != s.last_error || !(update == s.update);
  error_text = s.last_error;
  update = s.update;
  // Scrolls only when the tail differs, so an unchanged log keeps the reader's position.
  if (!log_text || *log_text != s.log_tail) {
    log_text = s.log_tail;
    log_scroll->scroll_to_end();
  }
  // Moved last, since the lines above still read from s.
  status = std::move(s);
  if (changed) window.notify();
  // Works only because refresh_in_flight was cleared at the top; otherwise this call would just
  // set the flag again and return.
  if (refresh_requested_again) {
    refresh_requested_again = false;
    refresh_status(window);
  }
}

}  // namespace kovra::console
