// Path router: literal segments beat parameters, whole-path matching with backtracking,
// per-path method routing with an Allow text in insertion order.
#pragma once

#include "http/types.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Endpoint {
  std::string name;  // the handler's name, for diagnostics and tests
  // What the route checks and reads before its handler runs, in order, as its table declared it
  // ("bearer path json_body"), for diagnostics and tests; empty when it declared nothing.
  std::string frame;
  // Answers a request whose body, if the route reads one, is already read.
  Handler handler;
  // Set for a route that reads its body: the server runs it on the request head first and reads
  // the body only once it hands back the rest of the route (http/types.h HeadStart).
  HeadHandler head;
  // The handler never blocks (no database, no file system, no waiting): the server runs it on
  // the connection's I/O thread instead of the worker pool.
  bool nonblocking = false;
  // Set for a streamed route: the server calls it with the head only and streams the body into
  // the sink it returns; `handler` answers a request whose body is already read.
  StreamHandler stream;
  // The largest body the route takes; 0 means the server's body limit.
  std::size_t body_limit = 0;
};

class MethodRouter {
 public:
  // Adds a handler for a method. Adding GET adds "GET,HEAD" to the Allow text. A second handler
  // for the same method throws std::logic_error. A `body_limit` other than 0 bounds the request
  // bodies of that method below the server's limit; a longer body is refused as one over the
  // server's limit is.
  MethodRouter& on(std::string_view method, std::string name, Handler handler, bool nonblocking = false,
                   std::size_t body_limit = 0);
  // Adds a whole endpoint. One with a head stage and no handler answers a request whose body is
  // already read with answer_staged().
  MethodRouter& on(std::string_view method, Endpoint endpoint);
  MethodRouter& get(std::string name, Handler h) { return on("GET", std::move(name), std::move(h)); }
  MethodRouter& head(std::string name, Handler h) { return on("HEAD", std::move(name), std::move(h)); }
  MethodRouter& post(std::string name, Handler h) { return on("POST", std::move(name), std::move(h)); }
  MethodRouter& put(std::string name, Handler h) { return on("PUT", std::move(name), std::move(h)); }
  MethodRouter& patch(std::string name, Handler h) { return on("PATCH", std::move(name), std::move(h)); }
  MethodRouter& del(std::string name, Handler h) { return on("DELETE", std::move(name), std::move(h)); }

  // A route that reads its body: `head` sees the request head before any of the body is read, and
  // either answers at once or hands back the rest of the route, which runs once with the body read
  // within `body_limit` (0: the server's limit). Both run on the worker pool.
  MethodRouter& staged(std::string_view method, std::string name, HeadHandler head, std::size_t body_limit = 0);

  // A handler that sees the request head before any of its body is read, and either answers at
  // once or hands back a sink for the body (http/types.h). It runs on the worker pool.
  MethodRouter& streamed(std::string_view method, std::string name, StreamHandler handler);

  // Answers methods without a handler instead of the 405.
  MethodRouter& fallback(std::string name, Handler handler, bool nonblocking = false);

  const std::string& allow() const { return allow_; }

  // The endpoint for a method: its own handler, for HEAD the GET handler when there is no HEAD
  // handler, else the fallback; nullptr means 405 with the Allow text.
  const Endpoint* select(std::string_view method) const;

 private:
  std::vector<std::pair<std::string, Endpoint>> methods_;
  std::optional<Endpoint> fallback_;
  std::string allow_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a path pattern ("/a/{id}/b"). A path registered twice, or a pattern that another
  // pattern cannot be told apart from, throws std::logic_error.
  Router& route(std::string_view pattern, MethodRouter methods);
  // Moves every route of `other` into this router, unchanged.
  Router& merge(Router&& other);
  // The endpoint of every path that matches no route.
  Router& fallback(std::string name, Handler handler, bool nonblocking = false);
  // The same with a whole endpoint, a staged one too (MethodRouter::on).
  Router& fallback(Endpoint endpoint);

  struct Match {
    const MethodRouter* methods = nullptr;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;  // raw captures
  };
  std::optional<Match> match(std::string_view path) const;

  // Result of routing a method and path, without running anything.
  struct Decision {
    enum Kind { handler, method_not_allowed, not_found } kind = not_found;
    const Endpoint* endpoint = nullptr;  // handler (also a method fallback) or the router fallback
    std::string allow;                   // for method_not_allowed
    Match match;
  };
  Decision decide(std::string_view method, std::string_view path) const;

  // Carries out a decision of decide() for `request`: moves the matched pattern and params into
  // it and runs the endpoint, or answers 405 (empty body, Allow header) or an empty 404 when
  // there is no fallback.
  Response respond(Decision& decision, Request& request) const;

  // Routes and runs the request: the handler, the 405 answer (empty body, Allow header) or the
  // fallback. HEAD answered by a GET handler keeps its headers; the server drops the body.
  Response dispatch(Request& request) const;

  // Every registered pattern, in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<std::pair<std::string, std::shared_ptr<MethodRouter>>> routes_;
  std::optional<Endpoint> fallback_;
  void insert(std::string_view pattern, std::shared_ptr<MethodRouter> methods);
};

}  // namespace platform::http
