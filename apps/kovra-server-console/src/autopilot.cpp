// The 250 ms tick of the console and its built-in self-test.
#include "console.h"
#include "ops/net.h"
#include "ops/text.h"
#include "os/process.h"
#include "os/system.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace kovra::console {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// =============================================================================================
// Background glow

bool glow_outdated(std::optional<std::pair<float, float>> drawn, std::pair<float, float> now) {
  // A window without a laid-out size (window_size starts at 0 × 0) asks for no glow, and a picture
  // that is already there stays.
  if (now.first < 1.0f || now.second < 1.0f) return false;
  if (!drawn) return true;
  // The distance is taken from the size last drawn, not from the previous tick, so slow resizing
  // adds up: 1000 to 1001 keeps the picture, 1000 to 1001.5 draws it again.
  return std::abs(drawn->first - now.first) > 1.0f || std::abs(drawn->second - now.second) > 1.0f;
}

std::optional<Glow> make_glow(float W, float H) {
  // Written as a negated "both large enough" so that NaN is refused too, since comparisons with
  // NaN are false.
  if (!(W >= 1.0f && H >= 1.0f)) return std::nullopt;
  // Converting a float outside the integer's range is undefined in C++, so both ends are cut off
  // before the cast; NaN fails the first test and gives 0.
  auto saturate = [](float v) -> std::uint32_t {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0f) return 4294967295u;
    return static_cast<std::uint32_t>(v);
  };
  std::uint32_t pw = saturate(std::ceil(W * 0.5f));
  std::uint32_t ph = saturate(std::ceil(H * 0.5f));
  if (pw == 0) pw = 1;
  if (ph == 0) ph = 1;
  const std::uint64_t bytes = static_cast<std::uint64_t>(pw) * ph * 4;
  if (bytes > (1ull << 31)) return std::nullopt;  // far beyond any screen: no glow
  // The light sits on the top edge at a fifth of the width, and its radius is 45 % of the distance
  // to the farthest bottom corner. For 1000 × 600: cx = 200, m = 800, the corner is 1000 away, R =
  // 450.
  const float cx = 0.2f * W, cy = 0.0f;
  const float m = std::max(W - cx, cx);
  const float R = 0.45f * std::sqrt(m * m + H * H);
  Glow g;
  g.width = pw;
  g.height = ph;
  g.radius = R;
  g.rgba.resize(static_cast<std::size_t>(bytes));
  auto channel = [](float v) {
    const float r = std::round(v);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
  };
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < ph; ++y) {
    for (std::uint32_t x = 0; x < pw; ++x) {
      // One glow pixel covers 2 × 2 window pixels and is sampled at its middle: x = 0 stands for
      // window position 1, x = 1 for 3.
      const float px = (static_cast<float>(x) + 0.5f) * 2.0f, py = (static_cast<float>(y) + 0.5f) * 2.0f;
      const float d = std::sqrt((px - cx) * (px - cx) + (py - cy) * (py - cy));
      // The strength falls in a straight line from 0.16 at the light to 0 at R; without the max,
      // pixels beyond R would get a negative share and turn darker than the background.
      const float a = std::max(0.0f, (1.0f - d / R) * 0.16f);
      const float b = 1.0f - a;
      // Mixes the glow colour (255, 123, 44) over the background (20, 11, 7). With a = 0.16, red
      // is 40.8 + 16.8 = 57.6, stored as 58; with a = 0 the plain background remains. The result
      // is opaque, so nothing behind it shows through.
      g.rgba[i++] = channel(255.0f * a + 20.0f * b);
      g.rgba[i++] = channel(123.0f * a + 11.0f * b);
      g.rgba[i++] = channel(44.0f * a + 7.0f * b);
      g.rgba[i++] = 255;
    }
  }
  return g;
}

// =============================================================================================
// Tick

void start_tick_loop(Console& console, gui::Window& window) {
  // Weak references, so that a waiting timer does not keep a closed window or its view alive.
  std::weak_ptr<Console> view = console.shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  gui::App& app = window.app();
  app.after(250ms, [view, win, &app] {
    auto c = view.lock();
    auto w = win.lock();
    if (!c || !w || app.quitting() || !w->alive() || w->view() != c) return;  // the loop ends for good
    console_tick(*c, *w);
    // The next timer is set only after this tick has returned, so ticks never overlap, and a slow
    // tick delays the next one instead of piling up.
    start_tick_loop(*c, *w);
  });
}

namespace {

// The test hook KOVRA_CONSOLE_STATE_FILE: the file gets console_state_text whenever that changes,
// replaced as a whole (written beside it, then renamed).
void write_state_file(const Console& c) {
  // Read once, at the first tick; a later change of the environment has no effect.
  static const std::optional<std::string> target = platform::os::env_text("KOVRA_CONSOLE_STATE_FILE");
  // The text that last reached the file. It is updated only after a successful rename, so a failed
  // write is tried again at the next tick.
  static std::string written;
  if (!target || target->empty()) return;
  std::string text = console_state_text(c);
  if (text == written) return;
  const fs::path file(*target);
  fs::path tmp = file;
  tmp += ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // because buffered data may fail only there. The rename then puts the complete file in place,
    // so a reader does not meet half a text.
    if (std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), file.c_str()) == 0) written = std::move(text);
  }
}

}  // namespace

void console_tick(Console& c, gui::Window& window) {
  // 1. Quit for an update install.
  if (INSTALL_QUIT_REQUESTED.load()) {
    console_log_line("güncelleme kurulumu için kapanılıyor!");
    window.app().quit();
    return;
  }
  // 2. A second start asked for the window.
  if (SHOW_REQUESTED.exchange(false)) window.activate();
  // 3. The self-update status.
  const UpdateStatus now = ops::current_update_source(*c.ops)->status();
  // Compared field by field so that the window is redrawn only when something changed, not four
  // times a second.
  if (!(now.percent == c.update.percent && now.state == c.update.state &&
        now.current_version == c.update.current_version && now.new_version == c.update.new_version &&
        now.message == c.update.message)) {
    c.update = now;
    window.notify();
  }
  // 4. The validation balloon lives a little over 5 s (while the self-test takes a picture of the
  // window, what it shows stays).
  const bool picture_in_progress = c.autopilot && c.autopilot->shot_busy && c.autopilot->shot_busy->load();
  if (c.validation && !picture_in_progress && std::chrono::steady_clock::now() - c.validation->shown_at > 5s) {
    c.validation.reset();
    window.notify();
  }
  // 5. The background glow.
  const std::pair<float, float> size = *c.window_size;
  if (glow_outdated(c.backdrop ? std::optional(c.backdrop_size) : std::nullopt, size)) {
    if (auto g = make_glow(size.first, size.second)) {
      // The size is stored only together with a new picture. When make_glow refuses a size, the
      // old backdrop stays and the next tick tries again.
      c.backdrop_size = size;
      c.backdrop = std::make_shared<gui::Image>(g->width, g->height, gui::Image::Format::Rgba, std::move(g->rgba));
      window.notify();
    }
  }
  // 6. Status refresh when due.
  if (!c.refresh_in_flight) {
    // A changed revision brings a refresh at the next tick instead of after up to 2.5 s. While a
    // collection is running nothing is started, whichever condition holds.
    if (!c.last_refresh || std::chrono::steady_clock::now() - *c.last_refresh >= 2500ms ||
        c.ops->revision.load() != c.refreshed_revision) {
      c.refresh_status(window);
    }
  }
  // 7. The self-test.
  if (c.autopilot) autopilot_step(c, window);
  // Comes last so that the file also shows what this tick and its self-test step changed.
  write_state_file(c);
}

// =============================================================================================
// Self-test

Autopilot autopilot_from_env(Instant now) {
  Autopilot a;
  const std::string db =
      platform::os::env_text("KOVRA_CONSOLE_AUTOPILOT_DB").value_or("127.0.0.1:55432:kovra:kovra_console_e2e");
  // Splits at every colon and keeps empty parts: "a::b" gives "a", "" and "b", and a text without
  // a colon gives one part. The count is checked only in step 1 of the self-test.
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
  // Shared because the detached capture thread holds its own reference and may clear the flag
  // after this Autopilot is gone.
  a.shot_busy = std::make_shared<std::atomic<bool>>(false);
  return a;
}

namespace {

std::mutex g_autopilot_ops_mutex;
// Kept outside the Console because autopilot_fail gets only a message and still has to reach the
// server to stop it.
std::shared_ptr<ServerOps> g_autopilot_ops;

std::shared_ptr<ServerOps> autopilot_ops() {
  std::lock_guard lock(g_autopilot_ops_mutex);
  return g_autopilot_ops;
}

void log_step(std::string_view text) { console_log_line("[autopilot] " + std::string(text)); }

// Runs on the capture thread and waits for the tool to exit. A missing picture is only logged and
// does not fail the self-test; the busy flag is cleared last, which lets the steps go on.
void run_capture_tool(const std::string& tool, const fs::path& file, const std::string& name,
                      const std::shared_ptr<std::atomic<bool>>& busy) {
  bool taken = false;
  try {
    platform::os::SpawnOptions options;
    options.program = tool;
    options.args = {std::to_string(::getpid()), file.string()};
    options.new_session = false;
    auto child = platform::os::spawn(options);
    taken = child->wait() == 0;
  } catch (const std::exception&) {
    taken = false;
  }
  log_step("görüntü " + name + ": " + (taken ? ops::utf8_lossy(file.string()) : std::string("ALINAMADI")));
  busy->store(false);
}

// Swaps the update source for one with a fixed status. The window learns of it through
// console_tick, which compares the source's status with the shown one at the next tick.
void fake_update(ServerOps& ops, std::string_view state) {
  auto source = std::make_shared<ops::FixedUpdateSource>(ops::initial_update_status(ops.version));
  UpdateStatus s;
  s.state = std::string(state);
  s.current_version = ops.version;
  s.new_version = "0.9.10";
  if (state == "ready") {
    s.message = "Sunucu durdurulamadı.";
    s.percent = 100;
  } else {
    s.percent = 42;
  }
  ops::set_update_status(*source, s);
  ops::set_update_source(ops, source);
}

std::uint16_t health_port(const std::string& text) {
  // Text that does not parse and a port of 0 both fall back to 4140, the default
  // autopilot_from_env uses.
  if (auto v = platform::text::parse_unsigned(text, 65535); v && *v > 0) return static_cast<std::uint16_t>(*v);
  return 4140;
}

}  // namespace

void set_autopilot_ops(std::shared_ptr<ServerOps> ops) {
  std::lock_guard lock(g_autopilot_ops_mutex);
  // The first call wins; autopilot_step calls this at every tick, and the later calls change
  // nothing.
  if (!g_autopilot_ops) g_autopilot_ops = std::move(ops);
}

void autopilot_fail(std::string_view message) {
  log_step("HATA: " + std::string(message));
  // Stops the API first, because the server would otherwise outlive the failed run. The result is
  // ignored, as the process ends either way.
  if (auto ops = autopilot_ops()) (void)ops::stop_api(*ops, false);
  // _exit runs no destructors or exit handlers and does not flush stdio, so buffered output has to
  // go out here.
  std::fflush(nullptr);
  ::_exit(1);
}

void start_screenshot_worker(Autopilot& a, const std::string& name) {
  // Without a folder the busy flag stays false, so the steps run on without pictures.
  if (!a.shots_dir) return;
  std::error_code ec;
  fs::create_directories(*a.shots_dir, ec);
  std::string tool;
  if (auto v = platform::os::env_text("KOVRA_WINCAP")) {
    tool = *v;
  } else if (auto self = platform::os::current_executable()) {
    tool = (self->parent_path() / "kovra-wincap").string();
  } else {
    tool = "kovra-wincap";
  }
  const fs::path file = *a.shots_dir / (name + ".png");
  // Set before the thread exists; set inside it, the next tick could come first and change the
  // page before the picture is taken.
  a.shot_busy->store(true);
  try {
    std::thread([tool, file, name, busy = a.shot_busy] { run_capture_tool(tool, file, name, busy); }).detach();
  } catch (const std::system_error&) {
    log_step("görüntü " + name + ": ALINAMADI");
    // No thread will clear the flag here. Left set, it would halt the self-test for good, since
    // the busy check comes before the 120 s limit.
    a.shot_busy->store(false);
  }
}

void autopilot_step(Console& c, gui::Window& window) {
  set_autopilot_ops(c.ops);
  // The state is moved out for the length of the step, and PutBack returns it on every way out,
  // including the many early returns. Until then c.autopilot holds a value but a moved-from one,
  // so code called from a step must not rely on it.
  Autopilot a = std::move(*c.autopilot);
  struct PutBack {
    Console& c;
    Autopilot& a;
    ~PutBack() { c.autopilot = std::move(a); }
  } put_back{c, a};

  // Nothing moves while a picture is being taken. The step after it has already begun its clock,
  // so the capture time counts towards that step's waits and its limit.
  if (a.shot_busy->load()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now - a.step_started;
  // Checked before the redraw test, so a window that never settles also ends in a failure.
  if (elapsed > 120s) autopilot_fail("adım " + std::to_string(a.step) + " zaman aşımı");
  // A step goes by what the window shows: while a change is not drawn yet (a status that came in
  // with this tick) or an entrance still plays, it waits, so that a picture shows the settled page.
  if (window.redraw_pending()) return;
  const std::optional<ServerStatus> st = c.status;
  const bool healthy = st && st->api_healthy;
  const bool configured = st && st->configured;
  // Reached by the cases that break; a case that returns keeps its step and clock and is tried
  // again at the next tick.
  auto proceed = [&] {
    ++a.step;
    a.step_started = std::chrono::steady_clock::now();
  };
  auto shot = [&](const char* name) { start_screenshot_worker(a, name); };
  auto b = [](bool v) { return v ? "true" : "false"; };

  switch (a.step) {
    case 0:
      if (!st || elapsed <= 1800ms) return;
      log_step(std::string("ilk durum: configured=") + b(st->configured) + " running=" + b(st->api_healthy) +
               " address=" + st->public_url);
      shot("01-baslangic");
      break;
    case 1: {
      // autopilot_fail does not return, so parts 0 to 3 exist below; further parts are ignored.
      if (a.db_parts.size() < 4)
        autopilot_fail("KOVRA_CONSOLE_AUTOPILOT_DB dört parça değil (adres:port:kullanıcı:veritabanı)");
      const auto password = platform::os::env_text("KOVRA_CONSOLE_AUTOPILOT_DB_PASSWORD");
      if (!password) autopilot_fail("KOVRA_CONSOLE_AUTOPILOT_DB_PASSWORD tanımlı değil");
      set_input_value(c.inputs, FormField::Host, a.db_parts[0]);
      set_input_value(c.inputs, FormField::Port, a.db_parts[1]);
      set_input_value(c.inputs, FormField::User, a.db_parts[2]);
      set_input_value(c.inputs, FormField::Database, a.db_parts[3]);
      set_input_value(c.inputs, FormField::Password, *password);
      set_input_value(c.inputs, FormField::ApiPort, a.api_port);
      log_step("form dolduruldu; Kaydet");
      c.submit_configure_form(window);
      break;
    }
    case 2: {
      // The form's outcome is seen only through a later status, so the step waits until one
      // reports both configured and healthy.
      if (!healthy || !configured) return;
      const std::uint16_t port = health_port(a.api_port);
      // This answer is only logged; the probe below decides whether the step passes.
      const auto answer = ops::http_request_local(port, "GET", "/health", std::nullopt, 2000ms);
      log_step("/health: " + debug_optional_text(answer ? std::optional<std::string>(answer->body) : std::nullopt));
      if (!ops::probe_health(port, 2000ms)) autopilot_fail("/health yanıt vermiyor");
      break;
    }
    case 3:
      if (elapsed <= 1500ms) return;
      shot("02-calisiyor");
      break;
    case 4:
      log_step("Durdur");
      c.stop(window);
      break;
    case 5:
      // Needs a collected status that says the API is down; a missing status does not count as
      // stopped.
      if (!st || healthy || elapsed <= 1500ms) return;
      log_step("durdu; #error = " + debug_quoted(c.error_text));
      shot("03-durduruldu");
      break;
    case 6:
      log_step("Başlat");
      c.start(window);
      break;
    case 7:
      if (!healthy) return;
      log_step("Yedek al");
      c.backup_or_restore(true, window);
      break;
    case 8:
      // rfind with position 0 tests for a prefix. The message is the only sign of success: if it
      // is missing after 1 s with nothing busy, the backup counts as failed.
      if (c.backup_message.rfind("Yedek hazır: ", 0) != 0) {
        if (!c.busy && elapsed > 1000ms) autopilot_fail("yedek alınamadı: " + c.backup_message);
        return;
      }
      log_step("Yedek yükle");
      c.backup_or_restore(false, window);
      break;
    case 9: {
      const bool restored = c.backup_message.rfind("Yedek yüklendi", 0) == 0;
      if (!restored && !c.busy && elapsed > 1000ms) autopilot_fail("yedek yüklenemedi: " + c.backup_message);
      // A restored message is not enough: the API must be healthy again before the picture.
      if (!restored || !healthy || elapsed <= 1500ms) return;
      shot("04-yedek");
      break;
    }
    case 10:
      // An empty database name must be refused. The balloon is checked right after the call, so
      // submit_configure_form has to set it before returning.
      set_input_value(c.inputs, FormField::Database, "");
      c.submit_configure_form(window);
      if (!c.validation) autopilot_fail("doğrulama balonu çıkmadı");
      break;
    case 11:
      if (elapsed <= 600ms) return;
      if (!c.validation) {
        // It came and went before it was drawn and pictured (a slow machine draws seconds late):
        // the form is sent again for its picture.
        if (++a.balloon_repeats > 20) autopilot_fail("doğrulama balonu resmi alınamadı");
        // Goes back without proceed, which would count up to 11 again and skip the new submit.
        // Twenty repeats are allowed; the next one fails.
        a.step = 10;
        a.step_started = now;
        return;
      }
      shot("05-dogrulama");
      break;
    case 12:
      // Restores the name emptied in step 10 and removes the balloon so that it does not appear in
      // the update pictures.
      set_input_value(c.inputs, FormField::Database, a.db_parts[3]);
      c.validation.reset();
      fake_update(*c.ops, "downloading");
      break;
    case 13:
      if (elapsed <= 1200ms) return;
      shot("06-guncelleme");
      break;
    case 14: fake_update(*c.ops, "ready"); break;
    case 15:
      if (elapsed <= 1200ms) return;
      shot("07-guncelleme-hata");
      break;
    case 16:
      // Ends the faked update with a fixed source in the initial state; the source used before the
      // self-test is not put back.
      ops::set_update_source(*c.ops,
                             std::make_shared<ops::FixedUpdateSource>(ops::initial_update_status(c.ops->version)));
      log_step("Durdur (son)");
      c.stop(window);
      break;
    case 17:
      if (!st || healthy || elapsed <= 1000ms) return;
      log_step("bitti");
      // The step still counts up to 18, which has no case, so a tick that follows ends in default.
      window.app().quit();
      break;
    default: return;
  }
  proceed();
  window.notify();
}

}  // namespace kovra::console
