// Module routers built from their routes, each route with its frame declared: what runs before its
// handler (the bearer check or the project scope, the path parameters, the body) and in which
// order. The handler runs once, with what the frame produced.
#pragma once

#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/routes.h"
#include "core/state.h"
#include "http/router.h"

#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// What a route's frame hands its handler. Only what the route declared is filled in.
class Frame {
 public:
  explicit Frame(const http::Request& request) : request_(&request) {}

  // The request head: headers, query, remote address, method, path. Its body is never read here.
  const http::Request& request() const { return *request_; }
  // The percent-decoded value of a path parameter, as the route's path rule reads it; empty when
  // the route has no such parameter.
  const std::string& param(std::string_view name) const;
  const PathParams& params() const { return params_; }

  AuthUser caller;     // bearer(), scope(): the verified access token's claims
  ProjectScope scope;  // scope()
  json::Value body;    // json_body(): the body object
  std::string bytes;   // raw_body(), json_text(): the body as it came

  // json_body<T>(): the body as its reader made it. Asking for another type than the route
  // declared is a fault of the handler (std::logic_error).
  template <class T>
  const T& checked() const {
    const T* value = std::any_cast<T>(&checked_);
    if (value == nullptr) throw std::logic_error("the route's frame holds no body of the asked type");
    return *value;
  }

 private:
  friend struct FrameRunner;
  friend class Route;
  const http::Request* request_;
  PathParams params_;
  std::any checked_;
};

using FrameHandler = std::function<http::Response(Frame&, AppState&)>;
// A streamed route's handler, called once the frame's head steps have passed, with the body not
// read yet (http::MethodRouter::streamed); what it throws before it hands back a sink is answered
// as a handler's failure is, and the body is left unread.
using FrameStreamHandler = std::function<http::StreamStart(Frame&, AppState&)>;

// One route's declaration. The steps run in the order they are declared; those before the body
// step run on the request head, so that a request they refuse never has its body read. Every
// route declares its caller (bearer, scope or public_route); a POST, PUT or PATCH route declares
// its body as well.
class Route {
 public:
  // The bearer check of the "authorization" header (authenticate): 401 UNAUTHORIZED (a token
  // whose user is gone included), SERVER_BANNED. Fills `caller`.
  Route& bearer();
  // The project scope of the administration routes (resolve_project_scope): the bearer check,
  // the path parameters read as path() reads them, then the project in force. Fills `caller` and
  // `scope`.
  Route& scope();
  // A route that anyone may call: no token is asked for.
  Route& public_route();

  // The path parameters checked here: one that is not UTF-8 once decoded answers 404
  // PROJECT_NOT_FOUND, and one that decodes to U+0000 keeps its escapes (it names nothing).
  // Without a path step the parameters are taken as decoded.
  Route& path();
  // The same with `refusal` for a parameter that is not UTF-8.
  Route& path(ApiError refusal);
  // A parameter that is not UTF-8 once decoded has its faulty bytes replaced by U+FFFD.
  Route& lossy_path();
  // In every case (also without a path step) a parameter that decodes to U+0000 keeps its
  // escapes.

  // The body as a JSON object (read_json_body): 400 INVALID_BODY when it could not be read or
  // was over the limit, the parser's answers when it is not JSON. Fills `body`.
  Route& json_body();
  // json_body(), then the body's reader `T::read(const json::Value&)`, which throws the route's
  // validation error for a body it refuses, before the handler runs; the handler takes the value
  // with `f.checked<T>()`. For the routes whose body is checked before anything else.
  template <class T>
  Route& json_body() {
    json_body();
    reader_ = [](Frame& f) { f.checked_ = T::read(f.body); };
    return *this;
  }
  // The body's bytes, refused as json_body() refuses an unreadable one; for the handlers that parse
  // them in place. Fills `bytes`.
  Route& json_text();
  // The body's bytes, refused with the HTTP layer's plain-text answers: 413 "Failed to buffer the
  // request body: length limit exceeded", 400 "Failed to buffer the request body: <cause>".
  // Fills `bytes`.
  Route& raw_body();
  // The route reads no body (a short one sent with its length is read and dropped).
  Route& no_body();

  // Bodies over `bytes` (below BODY_LIMIT) are refused as one over BODY_LIMIT is.
  Route& limit(std::size_t bytes);
  // The handler never blocks: it runs on the connection's I/O thread.
  Route& nonblocking();

 private:
  friend class RouteTable;
  friend struct FrameRunner;
  enum class Step : std::uint8_t { bearer, path, path_refused, lossy_path, scope, json_body, json_text, raw_body };
  enum class Caller : std::uint8_t { undeclared, bearer, scope, anyone };

  Route(std::string method, std::vector<std::string> paths, std::string name)
      : method_(std::move(method)), paths_(std::move(paths)), name_(std::move(name)) {}
  Route& step(Step s);
  Route& declare_caller(Caller c);
  Route& declare_body(std::optional<Step> s);
  static std::string_view step_name(Step s);

  std::string method_;
  std::vector<std::string> paths_;
  std::string name_;
  FrameHandler handler_;
  FrameStreamHandler stream_;
  std::function<void(Frame&)> reader_;
  std::vector<Step> steps_;
  std::optional<ApiError> refusal_;
  std::size_t limit_ = 0;
  bool nonblocking_ = false;
  Caller caller_ = Caller::undeclared;
  bool body_declared_ = false;
};

// Collects a module's routes: paths keep the order of their first registration and each path's
// methods the order in which they were added (which makes the Allow text).
class RouteTable {
 public:
  explicit RouteTable(AppState state) : state_(std::move(state)) {}

  Route& add(std::string_view method, std::string_view path, std::string name, FrameHandler handler);
  Route& get(std::string_view path, std::string name, FrameHandler h) {
    return add("GET", path, std::move(name), std::move(h));
  }
  Route& head(std::string_view path, std::string name, FrameHandler h) {
    return add("HEAD", path, std::move(name), std::move(h));
  }
  Route& post(std::string_view path, std::string name, FrameHandler h) {
    return add("POST", path, std::move(name), std::move(h));
  }
  Route& put(std::string_view path, std::string name, FrameHandler h) {
    return add("PUT", path, std::move(name), std::move(h));
  }
  Route& patch(std::string_view path, std::string name, FrameHandler h) {
    return add("PATCH", path, std::move(name), std::move(h));
  }
  Route& del(std::string_view path, std::string name, FrameHandler h) {
    return add("DELETE", path, std::move(name), std::move(h));
  }
  // A route whose handler sees the head and streams the body into a sink; only head steps (the
  // caller and the path) may be declared on it.
  Route& streamed(std::string_view method, std::string_view path, std::string name, FrameStreamHandler handler);

  // One route under the three scope prefixes followed by `suffix`, in the order project,
  // organization-project, organization.
  Route& scoped(std::string_view method, std::string_view suffix, std::string name, FrameHandler handler);

  // Methods that a path does not list are answered by the not-found fallback instead of 405.
  RouteTable& unlisted_methods_not_found() {
    unlisted_not_found_ = true;
    return *this;
  }

  // Throws std::logic_error for a route that did not declare its caller, or a POST, PUT or PATCH
  // route that did not declare its body.
  http::Router build();

 private:
  Route& declare(std::string method, std::vector<std::string> paths, std::string name);
  http::MethodRouter& methods_of(std::string_view path);
  http::Endpoint endpoint_of(const Route& route) const;

  AppState state_;
  std::deque<Route> routes_;
  std::vector<std::string> order_;
  std::map<std::string, http::MethodRouter, std::less<>> paths_;
  bool unlisted_not_found_ = false;
};

}  // namespace kovra
