// The console's self-update state as the operations library holds it: one exchangeable source,
// at first a fixed status, later the console's running updater.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kovra::ops {

struct UpdateStatus {
  std::string state;            // "idle", "checking", "downloading", "ready", "installing"
  std::string current_version;  // the running console's version
  std::string new_version;      // being downloaded or ready; empty when none
  std::string message;          // error or information; empty when none
  std::uint32_t percent = 0;    // download progress, not limited to 100

  bool operator==(const UpdateStatus&) const = default;
};

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // A copy of the current status; never blocks for long.
  virtual UpdateStatus status() = 0;
  // Asks for a check for updates; returns at once.
  virtual void check() = 0;
  // Asks for the pending update to be installed; returns at once.
  virtual void install() = 0;
};

// A status that changes only when replaced.
class FixedUpdateSource final : public UpdateSource {
 public:
  explicit FixedUpdateSource(UpdateStatus status) : status_(std::move(status)) {}
  UpdateStatus status() override;
  void check() override {}
  void install() override {}

 private:
  friend void set_update_status(FixedUpdateSource& source, UpdateStatus status);
  std::mutex mutex_;
  UpdateStatus status_;
};

// State "idle", the given version, empty texts, 0 percent.
UpdateStatus default_update_status(std::string_view version);

// The default status, preset from KOVRA_CONSOLE_FAKE_UPDATE when it is set:
// "state[:percent[:new version[:message]]]" (the message keeps any further colons).
UpdateStatus initial_update_status(std::string_view version);

// The same preset read from a given value.
UpdateStatus update_status_from_fake(std::string_view version, std::string_view value);

void set_update_status(FixedUpdateSource& source, UpdateStatus status);

}  // namespace kovra::ops
