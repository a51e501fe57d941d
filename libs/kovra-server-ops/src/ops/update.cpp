// The fixed self-update source of the operations library, and its first status: idle, or the one
// that KOVRA_CONSOLE_FAKE_UPDATE spells.
#include "ops/update.h"

#include "ops/text.h"
#include "os/system.h"

namespace kovra::ops {

// The copy is made while mutex_ is held, so a reader never gets a status half replaced by
// set_update_status.
UpdateStatus FixedUpdateSource::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void set_update_status(FixedUpdateSource& source, UpdateStatus status) {
  std::lock_guard lock(source.mutex_);
  source.status_ = std::move(status);
}

UpdateStatus default_update_status(std::string_view version) {
  UpdateStatus s;
  s.state = "idle";
  s.current_version = std::string(version);
  return s;
}

// At most three colons split the value. "downloading:40:2.1.0:disk: slow" gives state
// "downloading", percent 40, new_version "2.1.0" and message "disk: slow", while "ready" alone
// leaves the other fields at their defaults.
UpdateStatus update_status_from_fake(std::string_view version, std::string_view value) {
  UpdateStatus s = default_update_status(version);
  std::string_view pieces[4];
  std::size_t count = 0;
  std::string_view rest = value;
  while (count < 3) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    pieces[count++] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  pieces[count++] = rest;
  s.state = std::string(pieces[0]);
  // Text that parse_unsigned refuses counts as 0 instead of failing the whole preset.
  if (count > 1) s.percent = static_cast<std::uint32_t>(parse_unsigned(pieces[1], UINT32_MAX).value_or(0));
  if (count > 2) s.new_version = std::string(pieces[2]);
  if (count > 3) s.message = std::string(pieces[3]);
  return s;
}

// The variable is read at each call, and a value that is set takes the place of "idle".
UpdateStatus initial_update_status(std::string_view version) {
  const auto value = platform::os::env_text("KOVRA_CONSOLE_FAKE_UPDATE");
  if (!value) return default_update_status(version);
  return update_status_from_fake(version, *value);
}

}  // namespace kovra::ops
