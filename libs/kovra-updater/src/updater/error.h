// The updater's one failure record and the texts built from failed HTTP exchanges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::httpclient {
class Error;
}

namespace kovra::updater {

enum class ErrorKind : std::uint16_t {
  Network = 0,           // no usable answer, or no HTTP client
  HttpStatus = 1,        // an error status, held in `status`
  Parse = 2,             // a feed address, a file path or the channel file cannot be read
  InvalidVersion = 3,    // a version text is not a semantic version
  NoFiles = 4,           // the update info names no installer
  MissingChecksum = 5,   // an entry has neither digest
  ChecksumMismatch = 6,  // the file's digest differs
  Io = 7,                // a file-system operation failed
  Install = 8,           // out of order, or the installer cannot be started
};

struct UpdaterError {
  std::string message;  // shown as it stands
  ErrorKind kind = ErrorKind::Network;
  std::uint16_t status = 0;  // for HttpStatus

  bool operator==(const UpdaterError&) const = default;
};

UpdaterError make_error(ErrorKind kind, std::string message, std::uint16_t status = 0);

// A request that brought no usable answer: "{network text}: {url}: {client's description}".
UpdaterError net_error(const platform::httpclient::Error& failure, std::string_view url);

// Kind Io: "{context}: {system's text}".
UpdaterError io_error(std::string_view context, std::string_view system_text);

// Whether a message names a network failure (or a 404) somewhere in its text.
bool is_network_error(std::string_view message);

}  // namespace kovra::updater
