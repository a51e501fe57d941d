// The console's view: its inputs and their events, the launch task, the status collection and
// the tick started with it, and the header's logo.
#include "console.h"

#include "image/image.h"
#include "ops/data_dir.h"
#include "os/system.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace kovra::console {

std::atomic<bool> SHOW_REQUESTED{false};
std::atomic<bool> INSTALL_QUIT_REQUESTED{false};

namespace {

void on_postgres_input_event(Console& c, const gui::InputEvent& ev, gui::Window& w) {
  if (ev.kind == gui::InputEventKind::Change) {
    // Any edit in the form removes the balloon, whichever field it belongs to, as its message may
    // no longer hold.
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
  // The launch task may have started the server, so the status is collected again whether it
  // succeeded or not.
  c.refresh_status(w);
}

}  // namespace

std::shared_ptr<Console> Console::create(gui::Window& window) {
  auto c = std::make_shared<Console>();
  c->ops = ops::create_server_ops(ops::resolve_ops_paths());
  c->settings = ops::load_or_create_settings(ops::resolve_data_dir());
  // The calls below must keep the order of FormField: the subscriptions further down pick inputs
  // by position, so a field added in the wrong place would get the other form's handler.
  auto add = [&](FormField f, std::string text, bool numeric, bool masked) {
    c->inputs.emplace_back(f, std::make_shared<gui::TextInput>(std::move(text), numeric, masked));
  };
  // An installation opens with its saved connection (the password stays empty: left so, it keeps
  // the saved one); the fixed first-run texts otherwise.
  const std::optional<ops::SavedConnection> saved = ops::saved_connection(*c->ops);
  // The port input is numeric, so a saved port that is empty or holds anything but digits is
  // replaced by 5432.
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

  // The view owns the subscriptions and they own these handlers; a strong reference in them would
  // form a circle and the view would never be freed.
  std::weak_ptr<Console> weak = c;
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  // Takes a plain function, so one wrapper does the locking for both handlers, and an event that
  // arrives after the view or window is gone is dropped.
  auto subscribe = [&](std::size_t index, void (*handler)(Console&, const gui::InputEvent&, gui::Window&)) {
    c->subscriptions.push_back(c->inputs[index].second->subscribe([weak, win, handler](const gui::InputEvent& ev) {
      auto cc = weak.lock();
      auto ww = win.lock();
      if (cc && ww) handler(*cc, ev, *ww);
    }));
  };
  // Positions 6 to 12 are the server-browser fields, 0 to 5 the PostgreSQL form with the API port.
  // Enter therefore saves the form the field belongs to.
  for (std::size_t i = 6; i < FORM_FIELD_COUNT; ++i) subscribe(i, on_directory_input_event);
  for (std::size_t i = 0; i < 6; ++i) subscribe(i, on_postgres_input_event);

  // Closing the window ends only the console; the API is not stopped here.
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
    // Detached so that the window does not wait for the lookup. The thread holds its own
    // reference, which keeps the ServerOps alive until the work is done even if the view goes
    // first.
    std::thread([ops = c->ops]() mutable {
      ops::refresh_public_ip(*ops);
      ops.reset();
    }).detach();
  } catch (const std::system_error&) {
    // no public address this run
  }
  // Needs shared_from_this, so the Console must already be owned by a shared_ptr; this call could
  // not move into a constructor.
  spawn_ops_action<ActionResult>(
      *c, window, [](ServerOps& o) { return start_at_launch(o.shared_from_this()); }, on_launch_finished);
  start_tick_loop(*c, window);
  // Collects at once instead of leaving the page without a status until the first tick.
  c->refresh_status(window);
  return c;
}

}  // namespace kovra::console

namespace kovra::console_assets {
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();
}

namespace kovra::console {

std::shared_ptr<const gui::Image> load_logo() {
  // Stays empty when no file of that name is built in; whatever does not decode ends in a null
  // logo, so callers must allow for one.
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
