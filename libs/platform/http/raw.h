// The Beast-facing side of the server: a handler that takes over requests below a path, either
// answering them itself (the connection then goes on) or taking the connection (WebSocket).
// Only the HTTP and socket.io libraries include this header.
#pragma once

#include "http/runtime.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RawResponse = boost::beast::http::response<boost::beast::http::string_body>;

class RawExchange {
 public:
  virtual ~RawExchange() = default;
  // Answers the request; the server adds the CORS headers, writes it and goes on reading the
  // connection. Call at most once, from any thread.
  virtual void reply(RawResponse response) = 0;
  // Takes the connection away from the server (WebSocket upgrade): the server writes nothing
  // more on it. Returns the stream and any bytes already read past the request. Call it from
  // handle() or later, but not after reply(). The stream's executor is the connection's I/O
  // thread; its socket is in ordinary (blocking) mode for synchronous calls.
  virtual boost::beast::tcp_stream take_stream(boost::beast::flat_buffer& leftover) = 0;
  virtual const std::string& remote_ip() const = 0;
};

class RawHandler {
 public:
  virtual ~RawHandler() = default;
  // Whether the handler takes requests for this path.
  virtual bool wants(std::string_view path) const = 0;
  // The largest body the handler accepts; a longer body gets 413 and the connection closes.
  virtual std::size_t body_limit() const = 0;
  // Called on an I/O thread; must not block.
  virtual void handle(RawRequest request, std::shared_ptr<RawExchange> exchange) = 0;
};

// The first I/O thread's context (timers and acceptors run on it), for libraries that run
// their own networking on it.
boost::asio::io_context& io_context(Runtime& runtime);
// Every I/O thread's context, the first one first.
std::vector<boost::asio::io_context*> io_contexts(Runtime& runtime);

}  // namespace platform::http
