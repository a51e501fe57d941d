// A small blocking HTTP(S) client: one request, one answer, bounded in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                  // sent as given, in order
  std::optional<std::string> body;  // sent as is; set a Content-Type header yourself
  // The whole exchange (name lookup, connection, TLS, sending, receiving); 0 means no limit.
  std::chrono::milliseconds timeout{30000};
  // The connection alone (including TLS); 0 means only the whole limit applies.
  std::chrono::milliseconds connect_timeout{0};
  bool follow_redirects = false;
  // An answer whose body grows beyond this many bytes is a failure; 0 means no limit.
  std::size_t max_body_bytes = 64u * 1024 * 1024;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, names as sent by the server
  std::string body;

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class Error : public std::runtime_error {
 public:
  enum class Kind { timeout, connect, tls, too_large, other };
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The standard reason phrase of a status code ("Not Found"); empty for a code without one.
std::string_view reason_phrase(int status);

// Sends the request and waits for the whole answer. Any answer with a status line is returned,
// whatever its status; a failure to get one throws Error.
Response send(const Request& request);

}  // namespace platform::httpclient
