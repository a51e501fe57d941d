// Mounting the socket.io server with its namespace "/stream": every client socket joins it with its
// access token and lands in the room "user:<id>"; organization rooms ("org:<id>") are joined with
// "subscribe".
#pragma once

#include "core/state.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::http {
class RawHandler;
class Runtime;
}  // namespace platform::http

namespace kovra {

// The socket.io settings of the server's realtime endpoint, fixed.
struct StreamSettings {
  std::size_t max_queued_packets = 0;       // per connection; 0: no count, only the byte bound
  std::size_t max_queued_bytes = 4u << 20;  // per connection: a client that reads never fills it
};

struct StreamFeature;  // stream/client_event.h

// Creates the socket.io server with its namespace "/stream", stores its handle in the state's io
// cell and returns the HTTP layer that serves "/socket.io". A client asking for any other
// namespace gets "Invalid namespace". Every socket also gets what the features add, in their
// order. The second form exists for benchmarks that need a longer outgoing queue; the server
// itself always uses the fixed settings.
std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime& runtime, const AppState& state,
                                                         const std::vector<StreamFeature>& features);
std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime& runtime, const AppState& state,
                                                         const StreamSettings& settings,
                                                         const std::vector<StreamFeature>& features);

}  // namespace kovra
