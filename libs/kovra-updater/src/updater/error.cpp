// The updater's failure record and its texts for failed HTTP exchanges.
#include "updater/error.h"

#include "httpclient/httpclient.h"

namespace kovra::updater {

// Builds the updater's failure records and recognises network failures by their text. The texts
// net_error writes contain "net::", so is_network_error matches them again later.
UpdaterError make_error(ErrorKind kind, std::string message, std::uint16_t status) {
  return UpdaterError{std::move(message), kind, status};
}

UpdaterError net_error(const platform::httpclient::Error& failure, std::string_view url) {
  using Kind = platform::httpclient::Error::Kind;
  std::string_view text = "net::ERR_FAILED";
  // Timeout is tested first, so a timeout before any connection is not reported as a refusal.
  if (failure.kind() == Kind::timeout) {
    text = "net::ERR_TIMED_OUT (ETIMEDOUT)";
  } else if (failure.kind() == Kind::connect || !failure.connected()) {
    text = "net::ERR_CONNECTION_REFUSED (ECONNREFUSED)";
  }
  return make_error(ErrorKind::Network, std::string(text) + ": " + std::string(url) + ": " + failure.what());
}

UpdaterError io_error(std::string_view context, std::string_view system_text) {
  return make_error(ErrorKind::Io, std::string(context) + ": " + std::string(system_text));
}

bool is_network_error(std::string_view message) {
  std::string upper(message);
  // Only ASCII letters are raised, to match the upper-case markers; "net::ERR_FAILED" is found
  // through "NET::". A marker counts anywhere, so "14048" matches "404".
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view marker : {"404", "ENOTFOUND", "ECONNREFUSED", "ETIMEDOUT", "EAI_AGAIN", "NET::"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kovra::updater
