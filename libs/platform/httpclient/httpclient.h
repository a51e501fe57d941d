// A small blocking HTTP(S) client: one request, one answer, bounded in time. Two forms: `send`
// holds the whole answer in memory; `stream` hands the body to a sink as it arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
  // When set, a numeric IPv4 or IPv6 address (without brackets): the connection goes to this
  // address on the URL's port and to no other, whatever the URL's host resolves to, and no proxy
  // is used. The URL's host is still the one sent in Host and checked by TLS. An address that
  // does not parse is a connect failure.
  std::optional<std::string> connect_address;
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
  // partial: the connection ended before the body that the answer announced was complete.
  enum class Kind { timeout, connect, tls, too_large, partial, other };
  Error(Kind kind, const std::string& message, bool connected = false)
      : std::runtime_error(message), kind_(kind), connected_(connected) {}
  Kind kind() const { return kind_; }
  // Whether a connection to the server came about before the failure.
  bool connected() const { return connected_; }

 private:
  Kind kind_;
  bool connected_;
};

// The standard reason phrase of a status code ("Not Found"); empty for a code without one.
std::string_view reason_phrase(int status);

// Sends the request and waits for the whole answer. Any answer with a status line is returned,
// whatever its status; a failure to get one throws Error.
Response send(const Request& request);

struct StreamRequest {
  std::string url;  // fetched with GET; redirects are never followed
  Headers headers;  // sent as given, in order
  // The connection alone (including TLS); 0 means no limit of its own.
  std::chrono::milliseconds connect_timeout{0};
  // Each wait on the server, for the answer and for every part of the body: a transfer during
  // which no byte arrives for this long fails as a time-out. Whole seconds (rounded up); 0 means
  // no limit. There is no limit on the transfer as a whole.
  std::chrono::milliseconds stall_timeout{0};
  // Largest piece of body handed to on_body at once (libcurl's receive buffer); 0: its default.
  std::size_t receive_buffer = 0;
};

struct Head {
  int status = 0;
  Headers headers;  // names as sent by the server

  std::optional<std::string> header(std::string_view name) const;
};

// What the callbacks of `stream` answer: go on, or end the transfer at once (no error).
enum class Next { go_on, stop };

struct StreamHandlers {
  // The final answer's status line and headers, once, before any body byte.
  std::function<Next(const Head&)> on_head;
  // A piece of the body, in order.
  std::function<Next(std::string_view)> on_body;
};

struct StreamOutcome {
  bool answered = false;  // on_head was called
  bool stopped = false;   // a callback ended the transfer
};

// Sends a GET and feeds the answer to the handlers as it arrives. A failure before or during the
// transfer throws Error (whether the head had come, the caller knows from its on_head); a
// callback that stops the transfer is no failure.
StreamOutcome stream(const StreamRequest& request, const StreamHandlers& handlers);

}  // namespace platform::httpclient
