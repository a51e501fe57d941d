// HTTP/1.1 server: keep-alive, 100-continue, bodies read up to a limit when the handler asks,
// handlers on the runtime's worker pool (their answers may come later: http/deferred.h), a
// permissive CORS layer and an optional raw handler that takes over a path prefix (used for
// socket.io). Message framing follows RFC 9112: a request whose body length cannot be told
// (a Transfer-Encoding that does not end in chunked, or one in HTTP/1.0), or whose Host is
// missing (HTTP/1.1) or given twice, is answered 400 and the connection closed.
#pragma once

#include "http/router.h"
#include "http/runtime.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::http {

class RawHandler;  // http/raw.h

struct CorsOptions {
  bool enabled = true;
  std::string allow_methods = "GET,HEAD,PUT,PATCH,POST,DELETE";
};

struct ServerOptions {
  // Largest request body; a route may set a smaller one (MethodRouter::on).
  std::size_t body_limit = 356515840;
  // A body of at most this many bytes, announced by its length (and without "Expect:
  // 100-continue"), is read whole before the handler runs. Any other body waits until the
  // route's head stage has passed (MethodRouter::staged): a request refused on its head (a
  // missing token, say), or one whose route reads no body, never has it read, and the
  // connection then closes after the answer (HTTP/1.1) or the stream is reset (HTTP/2, whose
  // stream window stays this size meanwhile).
  std::size_t eager_body_limit = 64 * 1024;
  // Longest wait for a request head, counted from the start of the wait (idle keep-alive
  // connections included); the connection is closed when it passes.
  std::chrono::seconds header_timeout{30};
  // A request body must keep coming once the head is read: it fails (and the connection is
  // closed) when nothing arrives for body_timeout, or when it arrives more slowly than
  // body_min_rate bytes a second. Each byte read moves the deadline 1/body_min_rate seconds
  // on, up to body_timeout from now.
  std::chrono::seconds body_timeout{30};
  std::size_t body_min_rate = 500;
  // An answer must keep going out: a connection (HTTP/1.1) or stream (HTTP/2) whose reader takes
  // none of it for this long is closed or reset, so that a reader that stalls does not hold its
  // descriptors (the socket, an answer's file) for ever.
  std::chrono::seconds send_timeout{30};
  // Accepting pauses while fewer descriptors than this stay free, so that the process keeps
  // what it needs beside its connections (database connections, files, the log), and resumes
  // when connections close. With a connection_limit, as many connections that hold no request
  // as descriptors are missing are closed first, the longest idle first.
  std::size_t descriptor_reserve = 128;
  // The answer to a request whose answer file the server opens (a FileBody that the handler left
  // unopened) while every answer file of the process is taken (limit_answer_files,
  // http/file_stream.h): status, headers and body. The CORS headers of the answer it replaces are
  // kept.
  Response busy_answer = Response::empty(503);
  // Connections from one remote address at once; 0: no bound. A connection beyond it is closed as
  // soon as it is accepted. A connection that the raw handler takes over (a WebSocket) no longer
  // counts.
  std::size_t connections_per_address = 0;
  // Connections at once from all addresses together; 0: no bound. Once they are all there, each new
  // one takes the place of a connection that holds no request (that never sent one, or that waits
  // for its next one), the longest idle first, which is closed; when every connection holds a
  // request, accepting pauses until one has gone. Keep it under the descriptor limit by the
  // answer files and the descriptor reserve, so that the descriptors the server needs for its own
  // work stay free however many clients are idle.
  std::size_t connection_limit = 0;
  // Largest request head (start line and header fields); a longer one gets 431 and the
  // connection closes.
  std::size_t header_limit = 400 * 1024;
  CorsOptions cors;
  // Log target of accept errors and of handler failures that escape the handler.
  std::string log_target = "kovra_server";
};

class Server {
 public:
  // `router` may be null when route() gives it later, before start(): a server can then be bound
  // before what it serves exists (to learn the port the system chose for port 0).
  Server(Runtime& runtime, ServerOptions options, std::shared_ptr<const Router> router,
         std::shared_ptr<RawHandler> raw = nullptr);
  ~Server();

  // Gives the router and the raw handler; before start() only (std::logic_error after it).
  void route(std::shared_ptr<const Router> router, std::shared_ptr<RawHandler> raw = nullptr);

  // Binds "host:port": a socket address literal is used as is; otherwise the text is split at
  // its last ':' (the port must be 0..65535, else "invalid port value") and the host name is
  // resolved on the blocking pool ("could not resolve to any address" when it yields nothing).
  // Each address is tried in order (address reuse on, never port sharing, backlog 128); the
  // error of the last attempt is thrown as std::runtime_error when all fail.
  void bind(const std::string& host, const std::string& port);

  // The bound port (useful with port 0).
  unsigned short port() const;

  // Starts accepting on the runtime's I/O threads (std::logic_error when the server is not bound
  // or has no router); returns at once. Destroying the server stops
  // accepting; connections already open are served to their end.
  void start();

  // Runs `request` through the CORS layer and the router without a network (tests, benchmarks).
  Response handle(Request& request) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Keeps `work` to run on this thread once the answer of the request whose handler runs here has
// been handed to its connection (work that should not delay the answer, such as waking the writers
// of the frames the handler queued). False, with nothing kept, outside a handler run on the worker
// pool; the caller then does the work itself.
bool run_after_answer(std::function<void()> work);

// The CORS layer on its own: decorates `response` for `request`; returns true when the request
// is a preflight that the layer answered itself (then `response` is the whole answer).
bool apply_cors(const CorsOptions& options, const Headers& request_headers, std::string_view method, Response& response,
                bool answer_preflight);

}  // namespace platform::http
