// The HTTP server's face (http/server.h): binding to a host and port (socket address literals,
// else the system resolver), starting and stopping the accept loop, answering a request without
// a network, and the CORS layer.
#include "http/server.h"

#include "http/runtime_impl.h"
#include "http/server_internal.h"
#include "os/resources.h"
#include "text/strings.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace platform::http {

// Carries a server from construction to shutdown: the constructor puts options, router and raw
// handler into a ServerState, bind() stores a listening acceptor there, start() launches the
// accept loop on it and the destructor closes it. bind() must come before start(), and a router
// must be set by then, through the constructor or route(). The state is held by shared pointer, so
// the accept loop can outlast the Server object. The CORS function stands apart: it builds a whole
// preflight answer only when asked to, and otherwise just adds headers to a response.
bool apply_cors(const CorsOptions& options, const Headers& request_headers, std::string_view method, Response& response,
                bool answer_preflight) {
  if (!options.enabled) return false;
  // The method alone decides: an OPTIONS request counts as a preflight even without an
  // access-control-request-method header.
  const bool preflight = answer_preflight && method == "OPTIONS";
  if (preflight) {
    response = Response::empty(200);
    response.headers.set("access-control-allow-methods", options.allow_methods);
    if (auto h = request_headers.get("access-control-request-headers")) {
      response.headers.set("access-control-allow-headers", std::string(*h));
    }
  }
  decorate_cors(options, request_headers.get("origin"), response);
  return preflight;
}

struct Server::Impl {
  std::shared_ptr<ServerState> state;
};

namespace {

// A port of decimal digits (leading zeros allowed) from 0 to 65535.
std::optional<unsigned short> parse_port(std::string_view s) {
  const auto value = platform::text::parse_decimal(s, 65535);
  if (!value) return std::nullopt;
  return static_cast<unsigned short>(*value);
}

// The endpoint of a socket address literal: "1.2.3.4:80" or "[::1]:80".
std::optional<tcp::endpoint> socket_literal(std::string_view text) {
  // Splitting at the last colon keeps the colons of an IPv6 host: "[::1]:80" gives host "[::1]"
  // and port "80", and the brackets are cut off below.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  // A host that fails here is not yet an error: bind() takes the empty result as a sign to ask the
  // resolver.
  if (!platform::text::canonical_ipv4(host)) return std::nullopt;
  auto address = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

// Host-name resolution through the system resolver, in its order.
std::vector<tcp::endpoint> resolve(const std::string& host, unsigned short port) {
  // c_str() would end at the NUL, so a different, shorter name would be looked up.
  if (host.find('\0') != std::string::npos) throw std::runtime_error("data provided contains a nul byte");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type, and bind()
  // would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno; other codes have their own text.
    std::string cause = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    throw std::runtime_error("failed to lookup address information: " + cause);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping. The port comes from the argument, as the lookup was given no service.
      std::memcpy(bytes.data(), &sa->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin6_addr, 16);
      // The scope id names the interface of a link-local address, which could not be bound without
      // it.
      out.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

Server::Server(Runtime& runtime, ServerOptions options, std::shared_ptr<const Router> router,
               std::shared_ptr<RawHandler> raw)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<ServerState>(runtime, std::move(options), std::move(router), std::move(raw));
}

Server::~Server() {
  auto& state = impl_->state;
  if (!state->acceptor) return;
  // No accept loop runs yet, so nothing else uses the acceptor and it can be closed on this
  // thread.
  if (!state->started) {
    error_code ec;
    state->acceptor->close(ec);
    return;
  }
  // The acceptor belongs to its strand: close it there and wait a little for that to happen.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The handler owns a reference to the state and to the promise, so both are still valid if it
  // runs after the two-second wait has given up.
  asio::post(state->acceptor->get_executor(), [state, done] {
    error_code ec;
    state->acceptor->close(ec);
    done->set_value();
  });
  future.wait_for(std::chrono::seconds(2));
}

void Server::bind(const std::string& host, const std::string& port) {
  auto& state = *impl_->state;
  // The acceptor is stored only on success, so bind() may be called again after a failure but not
  // after a success.
  if (state.acceptor) throw std::logic_error("server already bound");
  const std::string text = host + ":" + port;
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = socket_literal(text)) {
    endpoints.push_back(*literal);
  } else {
    // The joined text holds at least the colon added above, so the search cannot fail. Host "::1"
    // with port "80" is no literal for lack of brackets, and arrives here as name "::1" and port
    // 80.
    const std::size_t colon = text.rfind(':');
    auto number = parse_port(std::string_view(text).substr(colon + 1));
    if (!number) throw std::runtime_error("invalid port value");
    const std::string name = text.substr(0, colon);
    auto task = std::make_shared<std::packaged_task<std::vector<tcp::endpoint>()>>(
        [name, p = *number] { return resolve(name, p); });
    auto future = task->get_future();
    asio::post(state.runtime.blocking, [task] { (*task)(); });
    // Blocks the caller until the lookup is done, and rethrows here whatever resolve() threw on
    // the pool thread.
    endpoints = future.get();
    if (endpoints.empty()) throw std::runtime_error("could not resolve to any address");
  }
  error_code last;
  for (const auto& endpoint : endpoints) {
    // Each address gets a fresh acceptor, since the protocol may differ, and a failed one is
    // closed when it leaves scope. Its strand is where the accept loop and the destructor's close
    // later run.
    tcp::acceptor acceptor(asio::make_strand(state.runtime.io));
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(platform::os::listen_backlog(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Read back from the socket, because a requested port 0 is replaced by one that the system
    // picks.
    state.port = acceptor.local_endpoint(ec).port();
    state.acceptor.emplace(std::move(acceptor));
    return;
  }
  throw std::runtime_error(last.message());
}

unsigned short Server::port() const { return impl_->state->port; }

void Server::route(std::shared_ptr<const Router> router, std::shared_ptr<RawHandler> raw) {
  auto& state = *impl_->state;
  if (state.started) throw std::logic_error("server already started");
  state.router = std::move(router);
  state.raw = std::move(raw);
}

void Server::start() {
  auto& state = impl_->state;
  if (!state->acceptor) throw std::logic_error("server not bound");
  if (!state->router) throw std::logic_error("server has no router");
  // A second start() does nothing, so there is one accept loop per server.
  if (state->started) return;
  state->started = true;
  // sendfile(2) has no MSG_NOSIGNAL: a peer that went away must not end the process.
  struct sigaction current {};
  // Only the default action is replaced; a SIGPIPE handler that the process installed itself
  // stays.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  // The log target is copied, so reporting a failure does not depend on the state still being
  // alive.
  asio::co_spawn(state->acceptor->get_executor(), accept_loop(state),
                 [target = state->options.log_target](std::exception_ptr e) { log_escape(target, e); });
}

// Waits on the calling thread when the answer is deferred, so another thread must complete it.
Response Server::handle(Request& request) const { return impl_->state->handle(request); }

}  // namespace platform::http
