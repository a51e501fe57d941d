// The route table: each route with its frame (bearer check or project scope, path parameters,
// body), run in that order before its handler, built into a module's router.
#include "access/route_table.h"

#include "core/body.h"
#include "core/fallback.h"
#include "core/path_param.h"
#include "http/url.h"
#include "text/utf8.h"

#include <stdexcept>
#include <utility>

namespace kovra {

// Lets modules declare their routes as chained calls and turns the declarations into an
// http::Router. Each call on a Route records a step or a setting, and the order of the calls is
// the order in which the steps later run. RouteTable::build checks every declaration, and
// FrameRunner makes an endpoint from it whose closures share one Plan. For each request a Frame is
// filled step by step (caller, parameters, scope, body) and then given to the handler. When a
// route reads a body, the steps before it can run ahead on the request head, and the same Frame
// carries on once the body is there.
const std::string& Frame::param(std::string_view name) const { return path_param(params_, name); }

// ---- declarations ----

Route& Route::step(Step s) {
  steps_.push_back(s);
  return *this;
}

// A route names its caller exactly once, so .bearer().scope() throws while the routes are being
// declared instead of letting the later call win.
Route& Route::declare_caller(Caller c) {
  if (caller_ != Caller::undeclared) throw std::logic_error("route " + name_ + " declares its caller twice");
  caller_ = c;
  return *this;
}

// The flag is kept apart from the steps so that no_body(), which passes nullopt and adds no step,
// still counts as a declaration. endpoint_of relies on this to tell a route that reads no body
// from one that says nothing about it.
Route& Route::declare_body(std::optional<Step> s) {
  if (body_declared_) throw std::logic_error("route " + name_ + " declares its body twice");
  body_declared_ = true;
  if (s) step(*s);
  return *this;
}

Route& Route::bearer() { return declare_caller(Caller::bearer).step(Step::bearer); }
// The order is fixed: resolve_project_scope takes the caller set by the bearer step and the
// parameters set by the path step, so both must run before it.
Route& Route::scope() { return declare_caller(Caller::scope).step(Step::bearer).step(Step::path).step(Step::scope); }
// Adds no step, but it does mark the caller as declared, which endpoint_of demands even of a
// public route.
Route& Route::public_route() { return declare_caller(Caller::anyone); }
Route& Route::path() { return step(Step::path); }
// The error given here is thrown when a decoded parameter is not valid UTF-8. A route holds one
// such error, so a second call replaces the first.
Route& Route::path(ApiError refusal) {
  refusal_ = std::move(refusal);
  return step(Step::path_refused);
}
Route& Route::lossy_path() { return step(Step::lossy_path); }
Route& Route::json_body() { return declare_body(Step::json_body); }
Route& Route::json_text() { return declare_body(Step::json_text); }
Route& Route::raw_body() { return declare_body(Step::raw_body); }
Route& Route::no_body() { return declare_body(std::nullopt); }
Route& Route::limit(std::size_t bytes) {
  limit_ = bytes;
  return *this;
}
Route& Route::nonblocking() {
  nonblocking_ = true;
  return *this;
}

// These names make up the endpoint's frame description. Both strict path steps read "path" there,
// so the description does not show whether a route has its own refusal.
std::string_view Route::step_name(Step s) {
  switch (s) {
    case Step::bearer: return "bearer";
    case Step::path: return "path";
    case Step::path_refused: return "path";
    case Step::lossy_path: return "lossy_path";
    case Step::scope: return "scope";
    case Step::json_body: return "json_body";
    case Step::json_text: return "json_text";
    case Step::raw_body: return "raw_body";
  }
  return "?";
}

// ---- running a frame ----

namespace {

// What the endpoints of one route share: its steps, its handler and the state bound to it. The
// state is shared by the requests that run at once, not copied for each: handlers only read it,
// and whatever outlives the handler (a deferred step, a spawned task) takes its own copy.
struct Plan {
  AppState state;
  FrameHandler handler;
  FrameStreamHandler stream;
  std::function<void(Frame&)> reader;  // json_body<T>()
  std::vector<std::uint8_t> steps;     // Route::Step values
  std::size_t body_at = 0;             // the body step's index; steps.size() without one
  bool decodes_path = false;           // a path step reads the parameters
  std::optional<ApiError> refusal;
};

}  // namespace

// Turns a Route into an http::Endpoint and runs its steps for each request. run() performs a range
// of steps, finish() performs the remaining ones and the handler, and endpoint() wires them up in
// one of three forms: streamed, all at once, or split before the body.
struct FrameRunner {
  using S = Route::Step;

  static bool is_body(S s) { return s == S::json_body || s == S::json_text || s == S::raw_body; }

  static void decode_params(Frame& frame, const http::Request& request, bool lossy) {
    // Starting from an empty list makes the decoding repeatable: running it again on the same
    // frame replaces the parameters instead of doubling them.
    frame.params_.clear();
    frame.params_.reserve(request.params.size());
    for (const auto& [name, raw] : request.params) {
      // For example, a%20b becomes "a b", while a%00b would contain U+0000 and therefore stays as
      // the text a%00b. Bytes that are not valid UTF-8 are kept as they are unless `lossy` is set.
      std::string value = http::percent_decode(raw);
      if (lossy && !platform::text::valid_utf8(value)) value = platform::text::utf8_lossy(value);
      // No stored text holds U+0000, and the database refuses it: such a parameter keeps its
      // escapes and so names nothing, as in decoded_params.
      if (value.find('\0') != std::string::npos) value = raw;
      frame.params_.emplace_back(name, std::move(value));
    }
  }

  // Runs the steps [from, to) on `frame`; a refusal that is no ApiError is returned, an ApiError
  // thrown.
  static std::optional<http::Response> run(const Plan& plan, Frame& frame, http::Request& request, std::size_t from,
                                           std::size_t to) {
    // A route without a path step still gets its parameters, decoded but not checked, so
    // Frame::param works in its handler. Starting later than 0 means an earlier run on this frame
    // has already done it.
    if (from == 0 && !plan.decodes_path) decode_params(frame, request, false);
    for (std::size_t i = from; i < to; ++i) {
      switch (static_cast<S>(plan.steps[i])) {
        case S::bearer: frame.caller = auth_extractor(request, plan.state); break;
        case S::path: frame.params_ = decoded_params(request); break;
        case S::path_refused:
          decode_params(frame, request, false);
          for (const auto& [name, value] : frame.params_) {
            // A raw %FF, for instance, decodes to a byte that never occurs in UTF-8, and the
            // route's own error is thrown in place of a general one.
            if (!platform::text::valid_utf8(value)) throw *plan.refusal;
          }
          break;
        case S::lossy_path: decode_params(frame, request, true); break;
        case S::scope: frame.scope = resolve_project_scope(frame.caller, frame.params_, request, plan.state); break;
        case S::json_body:
          frame.body = read_json_body(request);
          // The typed reader gets nothing but the frame, so frame.body has to be filled before it
          // is called.
          if (plan.reader) plan.reader(frame);
          break;
        case S::json_text:
          // Every state other than complete gives the same 400 here, an oversized body included;
          // the raw_body step tells the two apart.
          if (request.body_state != http::BodyState::complete) {
            throw api_error(400, "INVALID_BODY", "Gövde okunamadı.");
          }
          frame.bytes = std::exchange(request.body, std::string());
          break;
        case S::raw_body:
          // These two refusals are plain text and no ApiError, which is why run() can return a
          // response besides throwing.
          if (request.body_state == http::BodyState::too_large) {
            return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
          }
          if (request.body_state == http::BodyState::failed) {
            return http::Response::text(400, "Failed to buffer the request body: " + request.body_error);
          }
          // Takes the bytes over without copying them and leaves the request with an empty body,
          // so from here on the content is found only in frame.bytes.
          frame.bytes = std::exchange(request.body, std::string());
          break;
      }
    }
    return std::nullopt;
  }

  // The steps from `from` on, then the handler.
  static http::Response finish(Plan& plan, Frame& frame, http::Request& request, std::size_t from) {
    // Whatever a step or the handler throws is turned into a response here, and no exception
    // reaches the HTTP layer. answer_failure is called inside the catch block, while the exception
    // is still the current one.
    try {
      if (auto refused = run(plan, frame, request, from, plan.steps.size())) return std::move(*refused);
      return plan.handler(frame, plan.state);
    } catch (...) {
      return answer_failure();
    }
  }

  static http::Endpoint endpoint(const Route& route, const AppState& state) {
    http::Endpoint endpoint;
    endpoint.name = route.name_;
    endpoint.nonblocking = route.nonblocking_;
    endpoint.body_limit = route.limit_;

    // Shared ownership, because the handler, the head function and each pending rest closure all
    // use the plan, and it must last as long as the longest-lived of them.
    auto plan = std::make_shared<Plan>();
    plan->state = state;
    plan->handler = route.handler_;
    plan->stream = route.stream_;
    plan->reader = route.reader_;
    plan->refusal = route.refusal_;
    // The number of steps stands for "no body step" until the loop finds one. The test against
    // this same value below makes the first body step the one that counts.
    plan->body_at = route.steps_.size();
    if (route.caller_ == Route::Caller::anyone) endpoint.frame = "public";
    for (std::size_t i = 0; i < route.steps_.size(); ++i) {
      const S s = route.steps_[i];
      plan->steps.push_back(static_cast<std::uint8_t>(s));
      if (is_body(s) && plan->body_at == route.steps_.size()) plan->body_at = i;
      if (s == S::path || s == S::path_refused || s == S::lossy_path) plan->decodes_path = true;
      // Step names are joined by spaces: scope().json_body() gives "bearer path scope json_body",
      // and public_route().json_body() gives "public json_body".
      if (!endpoint.frame.empty()) endpoint.frame += ' ';
      endpoint.frame += Route::step_name(s);
    }

    // A streamed route runs all its steps in one go and gets no head function; endpoint_of has
    // already refused body steps for it. A refusal or an exception before the stream starts
    // becomes an ordinary answer in StreamStart.
    if (plan->stream) {
      endpoint.stream = [plan](http::Request& request) -> http::StreamStart {
        Frame frame(request);
        try {
          if (auto refused = run(*plan, frame, request, 0, plan->steps.size())) {
            http::StreamStart start;
            start.answer = std::move(*refused);
            return start;
          }
          return plan->stream(frame, plan->state);
        } catch (...) {
          http::StreamStart refused;
          refused.answer = answer_failure();
          return refused;
        }
      };
      // The plain handler wraps a copy of the stream function, so both ways of calling the
      // endpoint go through the same steps and the same route handler.
      endpoint.handler = [stream = endpoint.stream](http::Request& r) { return http::answer_streamed(stream, r); };
      return endpoint;
    }

    // A request whose body is there already (or that reads none) runs the whole frame at once.
    endpoint.handler = [plan](http::Request& request) {
      Frame frame(request);
      return finish(*plan, frame, request, 0);
    };
    // The head function exists only when there is a body to wait for. With the steps bearer, path,
    // scope and json_body, body_at is 3: the head runs steps 0 to 2, and a caller refused there is
    // answered before the body step is reached.
    if (plan->body_at < plan->steps.size()) {
      endpoint.head = [plan](http::Request& request) -> http::HeadStart {
        http::HeadStart start;
        Frame frame(request);
        try {
          if (auto refused = run(*plan, frame, request, 0, plan->body_at)) {
            start.answer = std::move(*refused);
            return start;
          }
        } catch (...) {
          start.answer = answer_failure();
          return start;
        }
        // The frame moves into the closure with its caller, parameters and scope, so those steps
        // are not run a second time. The closure is mutable because the remaining steps go on
        // changing the frame.
        start.rest = [plan, frame = std::move(frame)](http::Request& r) mutable {
          // The frame still points at the request of the head call; it must point at the one
          // passed now before any step or the handler uses it.
          frame.request_ = &r;
          return finish(*plan, frame, r, plan->body_at);
        };
        return start;
      };
    }
    return endpoint;
  }
};

// ---- the table ----

Route& RouteTable::declare(std::string method, std::vector<std::string> paths, std::string name) {
  // The reference returned points into routes_, which build() clears, so it is meant for the
  // chained calls that follow and not for keeping.
  routes_.push_back(Route(std::move(method), std::move(paths), std::move(name)));
  return routes_.back();
}

Route& RouteTable::add(std::string_view method, std::string_view path, std::string name, FrameHandler handler) {
  Route& route = declare(std::string(method), {std::string(path)}, std::move(name));
  route.handler_ = std::move(handler);
  return route;
}

Route& RouteTable::streamed(std::string_view method, std::string_view path, std::string name,
                            FrameStreamHandler handler) {
  Route& route = declare(std::string(method), {std::string(path)}, std::move(name));
  route.stream_ = std::move(handler);
  return route;
}

Route& RouteTable::scoped(std::string_view method, std::string_view suffix, std::string name, FrameHandler handler) {
  std::vector<std::string> paths;
  // One declaration serves the same suffix under three prefixes, with one shared endpoint. Prefix
  // and suffix are joined without a separator.
  for (std::string_view prefix : {PROJECT_PREFIX, ORG_PROJECT_PREFIX, ORG_PREFIX}) {
    paths.push_back(std::string(prefix) + std::string(suffix));
  }
  Route& route = declare(std::string(method), std::move(paths), std::move(name));
  route.handler_ = std::move(handler);
  return route;
}

// Routes with the same path share one MethodRouter, so GET and POST on a path end up together.
// order_ notes each path the first time it is seen, and build() adds the paths in that order.
http::MethodRouter& RouteTable::methods_of(std::string_view path) {
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    order_.emplace_back(path);
    it = paths_.emplace(std::string(path), http::MethodRouter{}).first;
  }
  return it->second;
}

http::Endpoint RouteTable::endpoint_of(const Route& route) const {
  const std::string where = route.method_ + " " + route.paths_.front() + " (" + route.name_ + ")";
  if (route.caller_ == Route::Caller::undeclared) {
    throw std::logic_error("route " + where + " declares no caller");
  }
  // Only POST, PUT and PATCH must say what they do with the body; other methods may leave it out.
  // A streamed route is exempt, but may not declare a body step at all.
  const bool sends_body = route.method_ == "POST" || route.method_ == "PUT" || route.method_ == "PATCH";
  if (route.stream_) {
    for (Route::Step s : route.steps_) {
      if (FrameRunner::is_body(s)) throw std::logic_error("streamed route " + where + " declares a body step");
    }
  } else if (sends_body && !route.body_declared_) {
    throw std::logic_error("route " + where + " declares no body");
  }
  return FrameRunner::endpoint(route, state_);
}

// A faulty declaration throws std::logic_error from here, before any router exists, so it shows
// when the routes are built and not on a request.
http::Router RouteTable::build() {
  for (const Route& route : routes_) {
    const http::Endpoint endpoint = endpoint_of(route);
    for (const auto& path : route.paths_) methods_of(path).on(route.method_, endpoint);
  }
  routes_.clear();
  http::Router router;
  for (const auto& path : order_) {
    // This is a copy, so the fallback added below goes into the router being built and leaves
    // paths_ as it was.
    http::MethodRouter methods = paths_.at(path);
    if (unlisted_not_found_) {
      methods.fallback(
          "fallback_handler", [](http::Request& r) { return fallback_handler(r); }, true);
    }
    router.route(path, std::move(methods));
  }
  return router;
}

}  // namespace kovra
