// The bodies the release routes read, each with its reader: the checks of its members in their
// order, the one validation error of the first that fails, and the typed values.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {
namespace json = platform::json;
}

namespace kovra::release_routes {

inline constexpr std::size_t MAX_NOTES = 4000;
inline constexpr std::size_t MAX_LAUNCH_ARGS = 500;

// A channel name as stored: trimmed, its runs of white space collapsed.
std::string stored_channel(std::string_view sent);

// A release's creation (its "files" are read from the body's text by read_release_manifest).
struct NewRelease {
  std::string channel;  // as stored
  std::string version;
  std::optional<std::string> notes;  // trimmed; none when absent, null or blank
  const json::Value* executable;     // a text, within the body read
  const json::Value* launch_args;    // null pointer when absent, else null or a text
  bool overlay = true;               // false only for an explicit false
  // Order: channel, version, notes, executable, launchArgs, overlay, files. Pointers into `body`.
  static NewRelease read(const json::Value& body);
};

// An edit of a release: a member that is absent or null keeps what is stored, except that null
// clears the notes and the launch arguments.
struct ReleasePatch {
  std::optional<std::string> channel;  // as stored
  std::optional<std::string> version;
  bool set_notes = false;
  std::optional<std::string> notes;  // trimmed; none clears them
  bool set_launch_args = false;
  std::optional<std::string> launch_args;  // trimmed; none clears them
  std::optional<bool> overlay;
  // Order: channel, version, notes, launchArgs, overlay.
  static ReleasePatch read(const json::Value& body);
};

// The hashes a missing check asks about.
struct MissingChunksQuery {
  // The texts of a non-empty "hashes" array (its other elements dropped); none asks about all.
  std::optional<std::vector<std::string>> hashes;
  // "hashes" absent, null or an array.
  static MissingChunksQuery read(const json::Value& body);
};

// One device's install report.
struct ReportedInstall {
  std::string device_id;
  std::string status;  // INSTALLED, UPDATING, FAILED or REMOVED
  std::optional<bool> pinned;
  std::optional<std::string> client_version;  // none when absent, null or empty
  bool launched = false;
  std::int64_t play_seconds = 0;
  // Order: deviceId, status, pinned, clientVersion, launched, playSeconds.
  static ReportedInstall read(const json::Value& body);
};

}  // namespace kovra::release_routes
