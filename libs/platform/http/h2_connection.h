// HTTP/2 over cleartext TCP with prior knowledge (RFC 9113 section 3.3): the server hands a
// connection here when its first bytes are the connection preface. Each stream becomes one
// request for the same router as an HTTP/1.1 request, answered in whatever order the handlers
// finish. Framing, HPACK, flow control and the protocol's checks are libnghttp2's.
#pragma once

#include "http/server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace platform::http {

class Admission;   // http/admission.h
class RawHandler;  // http/raw.h

// What an HTTP/2 connection needs of the server it belongs to.
class StreamService {
 public:
  virtual ~StreamService() = default;
  virtual const ServerOptions& server_options() const = 0;
  // The handler that takes over a path prefix, or null.
  virtual RawHandler* raw_handler() const = 0;
  // Answers a request whose body has been read as an HTTP/1.1 request is answered: the CORS
  // preflight, then the router (non-blocking endpoints on the calling thread, the others on the
  // worker pool), deferred answers awaited, failures answered 500, CORS headers added. Calls
  // `done` once, on whichever thread has the answer, possibly before returning.
  virtual void answer(std::shared_ptr<Request> request, std::function<void(Response)> done) = 0;
  // Runs the request's route on its head alone, on the worker pool: a staged route's head stage
  // (MethodRouter::staged), which either refuses (the answer, with failures and CORS handled as
  // answer() handles them) or hands back the rest of the route to run once the body is read;
  // any other route whole, as answer() runs it. Calls `done` once, on whichever thread has the
  // outcome.
  virtual void answer_head(std::shared_ptr<Request> request,
                           std::function<void(Response, std::function<Response(Request&)>)> done) = 0;
  // Whether answer() answers the request on the calling thread (a preflight, a non-blocking
  // endpoint), without the worker pool.
  virtual bool answers_at_once(const Request& request) const = 0;
  // The handler of the request's route when that route streams its body (MethodRouter::
  // streamed), with the matched pattern and parameters moved into the request; else null.
  virtual const StreamHandler* streamed_route(Request& request) const = 0;
  // The body limit of the request's route: its own, else the server's.
  virtual std::size_t route_body_limit(const Request& request) const = 0;
  // Runs `step` (a step of a streamed route, the rest of a staged one) on the worker pool, with a
  // handler's failure and CORS handling, and calls `done` with its answer once that is there.
  virtual void run_step(std::shared_ptr<Request> request, std::function<Response()> step,
                        std::function<void(Response)> done) = 0;
};

// Serves the connection as HTTP/2 on the stream's executor until it ends. `received` holds the
// bytes already read from it, the connection preface first; `admission` is kept as long as the
// connection lives (its place among the server's connections), and told when the connection holds
// no stream with a request.
void serve_http2(std::shared_ptr<StreamService> service, boost::beast::tcp_stream stream,
                 boost::beast::flat_buffer& received, std::string remote_ip, std::uint16_t remote_port,
                 std::shared_ptr<Admission> admission);

}  // namespace platform::http
