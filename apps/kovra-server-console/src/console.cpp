#include "console.h"

#include "image/image.h"
#include "ops/data_dir.h"
#include "ops/text.h"
#include "os/system.h"
#include "updater/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace kovra::console {

namespace fs = std::filesystem;

std::atomic<bool> SHOW_REQUESTED{false};
std::atomic<bool> INSTALL_QUIT_REQUESTED{false};

// =============================================================================================
// Diagnostic lines

void console_log_line(std::string_view text) {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point start = Clock::now();
  const auto elapsed = Clock::now() - start;
  const auto ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::string line = "[+" + std::to_string(ms) + " ms] ";
  line.append(text);
  line.push_back('\n');
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  (void)!std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// =============================================================================================
// Inputs and texts

std::string_view form_field_log_name(FormField field) {
  static constexpr std::string_view names[FORM_FIELD_COUNT] = {"Host",      "DbPort",  "Username", "Database",
                                                               "Password",  "ApiPort", "SrvName",  "SrvDescription",
                                                               "SrvIcon",   "SrvUrl",  "SrvCode",  "TurnUrls",
                                                               "TurnSecret"};
  return names[static_cast<std::size_t>(field)];
}

namespace {

gui::TextInput& input_of(const InputList& inputs, FormField field) {
  for (const auto& [f, input] : inputs) {
    if (f == field) return *input;
  }
  std::fprintf(stderr, "konsol: %s girdisi yok\n", std::string(form_field_log_name(field)).c_str());
  std::abort();  // all thirteen inputs always exist
}

}  // namespace

std::string get_input_value(const InputList& inputs, FormField field) { return input_of(inputs, field).text(); }

void set_input_value(const InputList& inputs, FormField field, std::string text) {
  input_of(inputs, field).set_text(std::move(text));
}

std::string input_text(const InputList& inputs, FormField field) {
  return std::string(platform::text::trim_unicode_ws(get_input_value(inputs, field)));
}

std::optional<std::pair<FormField, std::string>> validate_postgres_form(const InputList& inputs,
                                                                        bool password_optional) {
  static constexpr FormField order[] = {FormField::Host,     FormField::Port,     FormField::User,
                                        FormField::Database, FormField::Password, FormField::ApiPort};
  for (FormField f : order) {
    const std::string text = get_input_value(inputs, f);
    if (text.empty() && f == FormField::Password && password_optional) continue;
    if (text.empty()) return std::make_pair(f, std::string("Lütfen bu alanı doldurun."));
    if (f == FormField::Database) {
      // ^(?:[a-z][a-z0-9_]*)$ over the untrimmed text
      bool ok = text[0] >= 'a' && text[0] <= 'z';
      for (char ch : text) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) ok = false;
      }
      if (!ok) return std::make_pair(f, std::string("Lütfen istenen biçimle eşleştirin."));
    }
  }
  return std::nullopt;
}

std::string validation_log_line(FormField field, std::string_view message) {
  return "form doğrulama: " + std::string(form_field_log_name(field)) + " \u2014 " + std::string(message);
}

double parse_form_port(std::string_view raw) {
  const std::string text = std::string(platform::text::trim_unicode_ws(raw));
  if (text.empty()) return 0;
  std::string_view s = text;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string lower = ops::ascii_lower(s);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return nan;
  // digits [. digits] | . digits, then an optional exponent
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return nan;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return nan;
  }
  if (i != s.size()) return nan;
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero.
    const std::size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return nan;
  }
  return negative ? -value : value;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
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
  return "Some(" + debug_quoted(*text) + ")";
}

std::string action_result_log_line(const ActionResult& result) {
  return std::string("eylem sonucu: ok=") + (result.ok ? "true" : "false") +
         " ileti=" + debug_optional_text(result.message);
}

Autopilot autopilot_from_env(Instant now) {
  Autopilot a;
  const std::string db =
      platform::os::env_text("KOVRA_CONSOLE_AUTOPILOT_DB").value_or("127.0.0.1:55432:kovra:kovra_console_e2e");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = db.find(':', start);
    a.db_parts.push_back(db.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  a.api_port = platform::os::env_text("KOVRA_CONSOLE_AUTOPILOT_PORT").value_or("4140");
  if (auto shots = platform::os::env("KOVRA_CONSOLE_SHOTS")) a.shots_dir = fs::path(*shots);
  a.step_started = now;
  a.shot_busy = std::make_shared<std::atomic<bool>>(false);
  return a;
}

// =============================================================================================
// Building the view

namespace {

void on_postgres_input_event(Console& c, const gui::InputEvent& ev, gui::Window& w) {
  if (ev.kind == gui::InputEventKind::Change) {
    if (c.validation) {
      c.validation.reset();
      w.notify();
    }
  } else if (ev.kind == gui::InputEventKind::Enter) {
    c.submit_configure_form(w);
  }
}

void on_directory_input_event(Console& c, const gui::InputEvent& ev, gui::Window& w) {
  if (ev.kind == gui::InputEventKind::Enter) c.save_directory_settings(w);
}

std::string join_turn_urls(const std::vector<std::string>& urls) {
  std::string out;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out += ", ";
    out += urls[i];
  }
  return out;
}

void on_launch_finished(Console& c, ActionResult result, gui::Window& w) {
  console_log_line(std::string("açılış başlatma: ok=") + (result.ok ? "true" : "false") + " " +
                   result.message.value_or(""));
  c.refresh_status(w);
}

}  // namespace

std::shared_ptr<Console> Console::create(gui::Window& window) {
  auto c = std::make_shared<Console>();
  c->ops = ops::create_server_ops(ops::resolve_ops_paths());
  c->settings = ops::load_or_create_settings(ops::resolve_data_dir());
  auto add = [&](FormField f, std::string text, bool numeric, bool masked) {
    c->inputs.emplace_back(f, std::make_shared<gui::TextInput>(std::move(text), numeric, masked));
  };
  // An installation opens with its saved connection (the password stays empty: left so, it keeps
  // the saved one); the fixed first-run texts otherwise.
  const std::optional<ops::SavedConnection> saved = ops::saved_connection(*c->ops);
  const bool digits = saved && !saved->port.empty() && std::all_of(saved->port.begin(), saved->port.end(), [](char ch) {
                        return ch >= '0' && ch <= '9';
                      });
  add(FormField::Host, saved ? saved->host : "127.0.0.1", false, false);
  add(FormField::Port, digits ? saved->port : "5432", true, false);
  add(FormField::User, saved ? saved->user : "postgres", false, false);
  add(FormField::Database, saved ? saved->database : "kovra", false, false);
  add(FormField::Password, "", false, true);
  add(FormField::ApiPort, saved ? std::to_string(ops::read_configured_port(*c->ops)) : "4000", true, false);
  c->use_ssl = saved && saved->ssl();
  add(FormField::ServerName, c->settings.name, false, false);
  add(FormField::Description, c->settings.description, false, false);
  add(FormField::Icon, c->settings.icon, false, false);
  add(FormField::PublicUrl, c->settings.public_url, false, false);
  add(FormField::AccessCode, c->settings.access_code, false, false);
  add(FormField::TurnUrls, join_turn_urls(c->settings.turn_urls), false, false);
  add(FormField::TurnSecret, c->settings.turn_secret, false, true);

  std::weak_ptr<Console> weak = c;
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  auto subscribe = [&](std::size_t index, void (*handler)(Console&, const gui::InputEvent&, gui::Window&)) {
    c->subscriptions.push_back(c->inputs[index].second->subscribe([weak, win, handler](const gui::InputEvent& ev) {
      auto cc = weak.lock();
      auto ww = win.lock();
      if (cc && ww) handler(*cc, ev, *ww);
    }));
  };
  for (std::size_t i = 6; i < FORM_FIELD_COUNT; ++i) subscribe(i, on_directory_input_event);
  for (std::size_t i = 0; i < 6; ++i) subscribe(i, on_postgres_input_event);

  window.on_close_request([&app = window.app()] {
    console_log_line("pencere kapatıldı; API arka planda bırakıldı");
    app.quit();
    return true;
  });

  c->logo = load_logo();
  if (platform::os::env("KOVRA_CONSOLE_AUTOPILOT")) c->autopilot = autopilot_from_env(std::chrono::steady_clock::now());
  c->private_server = c->settings.access == ops::ServerAccess::private_access;
  c->listed = c->settings.directory_list;
  c->update = ops::current_update_source(*c->ops)->status();

  try {
    std::thread([ops = c->ops]() mutable {
      ops::refresh_public_ip(*ops);
      ops.reset();
    }).detach();
  } catch (const std::system_error&) {
    // no public address this run
  }
  spawn_ops_action<ActionResult>(
      *c, window, [](ServerOps& o) { return start_at_launch(o.shared_from_this()); }, on_launch_finished);
  start_tick_loop(*c, window);
  c->refresh_status(window);
  return c;
}

// =============================================================================================
// Server control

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

namespace {

using Listener = std::function<void(Console&, ActionResult, gui::Window&)>;

Listener finisher(std::string on_ok, std::string failed, bool force_failed = false) {
  return
      [on_ok = std::move(on_ok), failed = std::move(failed), force_failed](Console& c, ActionResult r, gui::Window& w) {
        c.finish_action(r, on_ok, failed, force_failed, w);
      };
}

}  // namespace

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
  spawn_ops_action<ActionResult>(
      *this, window, [](ServerOps& o) { return ops::remove_service(o); },
      service_finisher("Windows servisi kaldırıldı.", "Servis kaldırılamadı.", true));
}

void Console::on_data_folder_clicked() { ops::open_folder(*ops); }

void Console::refresh_status(gui::Window& window) {
  if (refresh_in_flight) {
    refresh_requested_again = true;
    return;
  }
  refresh_in_flight = true;
  const std::uint64_t revision = ops->revision.load();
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
  last_refresh = std::chrono::steady_clock::now();
  refreshed_revision = revision;
  // Only a change is drawn: a status like the last one leaves the window asleep.
  const bool changed = !status || !(*status == s) || error_text != s.last_error || !(update == s.update);
  error_text = s.last_error;
  update = s.update;
  if (!log_text || *log_text != s.log_tail) {
    log_text = s.log_tail;
    log_scroll->scroll_to_end();
  }
  status = std::move(s);
  if (changed) window.notify();
  if (refresh_requested_again) {
    refresh_requested_again = false;
    refresh_status(window);
  }
}

// =============================================================================================
// Configuration form

void Console::submit_configure_form(gui::Window& window) {
  validation.reset();
  const bool password_optional = ops::saved_connection(*ops).has_value();
  if (auto failure = validate_postgres_form(inputs, password_optional)) {
    const auto& [field, message] = *failure;
    input_of(inputs, field).request_focus();
    validation = ValidationBalloon{message, field, std::chrono::steady_clock::now()};
    console_log_line(validation_log_line(field, message));
    window.notify();
    return;
  }
  ops::ConfigureRequest request;
  request.keep_saved_password = password_optional && get_input_value(inputs, FormField::Password).empty();
  request.host = get_input_value(inputs, FormField::Host);
  request.port = parse_form_port(get_input_value(inputs, FormField::Port));
  request.user = get_input_value(inputs, FormField::User);
  request.database = get_input_value(inputs, FormField::Database);
  request.password = get_input_value(inputs, FormField::Password);
  request.api_port = parse_form_port(get_input_value(inputs, FormField::ApiPort));
  request.ssl = use_ssl;
  error_text = "Yapılandırılıyor…";
  window.notify();
  spawn_ops_action<ActionResult>(
      *this, window, [request](ServerOps& o) { return ops::configure_server(o, request); },
      finisher("Sunucu hazır.", "Yapılandırma başarısız."));
}

// =============================================================================================
// Backup and restore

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
    std::optional<std::string> url;
    try {
      url = ops::load_server_config(*ops).databaseUrl;
    } catch (const std::exception&) {
    }
    if (!url || url->empty()) {
      report_backup_result(true, ActionResult::failure(ops::MSG_BACKUP_CONFIGURE_FIRST), window);
      return;
    }
    const bool releases = include_releases;
    if (auto path = platform::os::env_text("KOVRA_CONSOLE_BACKUP_PATH")) {
      run_backup(fs::path(*path), releases);
      return;
    }
    const fs::path folder = backup_dialog_folder(platform::os::known_folder(platform::os::KnownFolder::user_profile));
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
  if (auto failure = ops::require_restore_target(*ops)) {
    report_backup_result(false, *failure, window);
    return;
  }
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

fs::path backup_dialog_folder(const fs::path& home) {
  if (home.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(home / "Documents", ec)) return home / "Documents";
  if (fs::is_directory(home, ec)) return home;
  return {};
}

std::string console_state_text(const Console& c) {
  std::string out;
  for (const auto& [field, input] : c.inputs) {
    out += std::string(form_field_log_name(field)) + "=";
    out += input->masked() ? std::to_string(input->text().size()) : debug_quoted(input->text());
    out += "\n";
  }
  out += "use_ssl=" + std::string(c.use_ssl ? "true" : "false") + "\n";
  out += "error_text=" + debug_quoted(c.error_text) + "\n";
  out += "service_failure=" + debug_optional_text(c.service_failure) + "\n";
  out += "status=" + std::string(!c.status ? "none" : c.status->api_healthy ? "healthy" : "down") + "\n";
  return out;
}

fs::path with_backup_extension(fs::path chosen) {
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
  busy = false;
  refresh_status(window);
  window.notify();
}

// =============================================================================================
// Server browser settings and icon

std::variant<ops::IniSettings, std::string> directory_settings_from_form(const ops::IniSettings& current,
                                                                         const InputList& inputs, bool listed,
                                                                         bool private_server) {
  ops::IniSettings next = current;
  const std::string name = input_text(inputs, FormField::ServerName);
  next.name = name.empty() ? "Kovra Server" : name;
  next.description = input_text(inputs, FormField::Description);
  next.icon = input_text(inputs, FormField::Icon);
  std::string url = input_text(inputs, FormField::PublicUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  next.public_url = url;
  next.access = private_server ? ops::ServerAccess::private_access : ops::ServerAccess::public_access;
  next.access_code = input_text(inputs, FormField::AccessCode);
  next.directory_list = listed;
  next.turn_urls.clear();
  const std::string turn = get_input_value(inputs, FormField::TurnUrls);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = turn.find(',', start);
    std::string piece = std::string(platform::text::trim_unicode_ws(
        turn.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!piece.empty()) next.turn_urls.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  next.turn_secret = input_text(inputs, FormField::TurnSecret);
  if (private_server && next.access_code.empty()) return std::string("Özel sunucu için katılım kodu yaz.");
  if (listed && !(next.public_url.rfind("https://", 0) == 0 || next.public_url.rfind("http://", 0) == 0)) {
    return std::string("Sunucu tarayıcısında görünmek için genel adresi yaz (ör. https://kovra.ornek.com).");
  }
  return next;
}

void Console::save_directory_settings(gui::Window& window) {
  auto next = directory_settings_from_form(settings, inputs, listed, private_server);
  if (auto* refused = std::get_if<std::string>(&next)) {
    directory_message = *refused;
  } else {
    try {
      ops::save_settings(std::get<ops::IniSettings>(next), ops->data_dir);
      settings = std::move(std::get<ops::IniSettings>(next));
      console_log_line("sunucu tarayıcısı ayarları kaydedildi (kovra-server.ini)");
      directory_message = "Kaydedildi. Çalışan sunucu değişikliği birkaç saniye içinde uygular.";
    } catch (const fs::filesystem_error& e) {
      directory_message = "Kaydedilemedi: " + e.code().message();
    } catch (const std::exception& e) {
      directory_message = std::string("Kaydedilemedi: ") + e.what();
    }
  }
  window.notify();
}

void Console::on_icon_pick_clicked(gui::Window& window) {
  std::weak_ptr<Console> view = shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  window.app().open_file_dialog("Sunucu simgesi (png, jpg, webp)", [view, win](std::vector<fs::path> chosen) {
    auto c = view.lock();
    auto w = win.lock();
    if (!c || !w || !w->alive() || chosen.empty()) return;
    c->on_icon_chosen(chosen.front(), *w);
  });
}

std::optional<std::string> icon_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (ext.empty() || !ops::valid_utf8(ext)) return std::nullopt;
  std::string lower = ops::ascii_lower(ext);
  if (lower != "png" && lower != "jpg" && lower != "jpeg" && lower != "webp") return std::nullopt;
  return lower;
}

void Console::on_icon_chosen(const fs::path& path, gui::Window& window) {
  const auto ext = icon_extension(path);
  if (!ext) {
    directory_message = "Simge png, jpg ya da webp olmalı.";
    window.notify();
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > 262144) {
    directory_message = "Simge en çok 256 KB olmalı (kare, 256–512 px önerilir).";
    window.notify();
    return;
  }
  const std::string target_name = "server-icon." + *ext;
  ec.clear();
  fs::create_directories(ops->data_dir, ec);
  ec.clear();
  fs::copy_file(path, ops->data_dir / target_name, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    directory_message = "Simge kopyalanamadı: " + ec.message();
    window.notify();
    return;
  }
  set_input_value(inputs, FormField::Icon, target_name);
  save_directory_settings(window);
}

// =============================================================================================
// Launch and the updater hooks

namespace {

class EngineUpdateSource final : public ops::UpdateSource {
 public:
  explicit EngineUpdateSource(std::shared_ptr<updater::UpdaterEngine> engine) : engine_(std::move(engine)) {}

  UpdateStatus status() override {
    static constexpr const char* states[] = {"idle", "checking", "downloading", "ready", "installing"};
    const updater::EngineSnapshot s = updater::engine_snapshot(*engine_);
    UpdateStatus out;
    out.state = states[std::min<std::size_t>(static_cast<std::size_t>(s.state), 4)];
    out.current_version = s.current_version;
    out.new_version = s.new_version;
    out.message = s.message;
    out.percent = s.percent;
    return out;
  }
  void check() override { (void)updater::check_for_updates(engine_); }
  void install() override {
    try {
      std::thread([engine = engine_]() mutable {
        (void)updater::install_pending_update(engine);
        engine.reset();
      }).detach();
    } catch (const std::system_error&) {
      console_log_line("güncelleme kurulumu başlatılamadı");
    }
  }

 private:
  std::shared_ptr<updater::UpdaterEngine> engine_;
};

std::string list_notation(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(args[i]);
  }
  return out + "]";
}

}  // namespace

ActionResult start_at_launch(const std::shared_ptr<ServerOps>& ops) {
  (void)ops::check_service_config(*ops);
  ActionResult result = ops::start_api(*ops);
  if (platform::os::env("KOVRA_CONSOLE_FAKE_UPDATE")) return result;
  const bool autopilot = platform::os::env("KOVRA_CONSOLE_AUTOPILOT").has_value();
  updater::UpdaterOptions options;
  options.current_version = ops->version;
  options.port = ops::read_configured_port(*ops);
  options.cache_dir = autopilot ? ops->data_dir / ".updater-cache" : updater::resolve_updater_cache_dir();
  options.interval = std::chrono::seconds(300);
  if (autopilot) {
    options.run_installer = [](const fs::path& installer, const std::vector<std::string>& args, bool admin) {
      console_log_line("güncelleme (kuru): " + ops::utf8_lossy(installer.string()) + " " + list_notation(args) +
                       " yönetici=" + (admin ? "true" : "false"));
      return std::error_code();
    };
  } else {
    options.run_installer = updater::run_installer_default;
  }
  options.on_change = [ops](const updater::EngineSnapshot&) { ops->bump(); };
  options.quit_app = [] { (void)INSTALL_QUIT_REQUESTED.exchange(true); };
  options.stop_server = [ops]() -> std::optional<std::string> {
    const ActionResult r = ops::stop_api(*ops, true);
    if (r.ok) return std::nullopt;
    return r.message.value_or("");
  };
  options.before_install = [] {};
  auto started = updater::start_server_updater(std::move(options));
  if (auto* error = std::get_if<updater::UpdaterError>(&started)) {
    console_log_line("güncelleyici başlatılamadı: " + error->message);
  } else {
    ops::set_update_source(*ops, std::make_shared<EngineUpdateSource>(std::get<0>(started)));
  }
  return result;
}

}  // namespace kovra::console

namespace kovra::console_assets {
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();
}

namespace kovra::console {

std::shared_ptr<const gui::Image> load_logo() {
  std::string_view png;
  for (const auto& [name, bytes] : console_assets::embedded_files()) {
    if (name == "logo.png") png = bytes;
  }
  const platform::image::Decoded decoded = platform::image::decode(png, 4096 * 4096);
  if (decoded.status != platform::image::DecodeStatus::ok) return nullptr;
  const platform::image::Size size = platform::image::fit_inside({decoded.image.width, decoded.image.height}, 96, 96);
  platform::image::Image scaled = platform::image::resize_lanczos3(decoded.image, size.width, size.height);
  // BGRA, as the window takes images.
  for (std::size_t i = 0; i + 3 < scaled.rgba.size(); i += 4) std::swap(scaled.rgba[i], scaled.rgba[i + 2]);
  return std::make_shared<gui::Image>(scaled.width, scaled.height, gui::Image::Format::Bgra, std::move(scaled.rgba));
}

}  // namespace kovra::console
