// The path router: the tree of literal and parameter segments matched with backtracking, each
// path's method routing, and the decision and dispatch of a request.
#include "http/router.h"

#include <stdexcept>

namespace platform::http {

namespace {

// Splits "/a/b" into {"a", "b"}; "/" gives one empty segment, a trailing "/" an empty last one.
std::vector<std::string_view> split_path(std::string_view path) {
  // The views point into `path`, so they hold only as long as its text does.
  std::vector<std::string_view> segments;
  // Skips the leading '/', so callers first make sure that the path begins with one; an empty path
  // would make substr(1) throw. For "/a/b" the first slash found is at 2, giving "a", and the rest
  // from 3 gives "b".
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// "{}" is too short to count as a parameter, so insert() treats it as a literal and rejects it for
// its braces.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// ---- MethodRouter ----

MethodRouter& MethodRouter::on(std::string_view method, std::string name, Handler handler, bool nonblocking,
                               std::size_t body_limit) {
  Endpoint endpoint;
  endpoint.name = std::move(name);
  endpoint.handler = std::move(handler);
  endpoint.nonblocking = nonblocking;
  endpoint.body_limit = body_limit;
  return on(method, std::move(endpoint));
}

MethodRouter& MethodRouter::on(std::string_view method, Endpoint endpoint) {
  // The duplicate check comes before any change, so a throw leaves the methods and the Allow text
  // as they were. Names are compared exactly, case included.
  for (const auto& [m, _] : methods_) {
    if (m == method) throw std::logic_error("method " + std::string(method) + " registered twice on one path");
  }
  // The lambda keeps its own copy of the head stage, because `endpoint.head` must stay set for a
  // caller that runs the stages itself.
  if (endpoint.head && !endpoint.handler) {
    endpoint.handler = [head = endpoint.head](Request& request) { return answer_staged(head, request); };
  }
  methods_.emplace_back(std::string(method), std::move(endpoint));
  // Appends a method only if it is not yet in the list, comparing whole comma-separated entries.
  // After GET the text is "GET,HEAD"; registering HEAD later finds its entry and adds nothing,
  // while HEAD before GET gives "HEAD,GET".
  auto add_allow = [this](std::string_view m) {
    std::string_view rest = allow_;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == m) return;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!allow_.empty()) allow_ += ',';
    allow_ += m;
  };
  add_allow(method);
  if (method == "GET") add_allow("HEAD");
  return *this;
}

MethodRouter& MethodRouter::staged(std::string_view method, std::string name, HeadHandler head,
                                   std::size_t body_limit) {
  Endpoint endpoint;
  endpoint.name = std::move(name);
  endpoint.head = std::move(head);
  endpoint.body_limit = body_limit;
  return on(method, std::move(endpoint));
}

// Registers an ordinary endpoint first, whose handler wraps a copy of the stream handler, then
// sets `stream` on the stored entry. on() throws on a duplicate, so exactly one entry matches and
// the handler is moved from only once.
MethodRouter& MethodRouter::streamed(std::string_view method, std::string name, StreamHandler handler) {
  on(method, std::move(name), [handler](Request& request) { return answer_streamed(handler, request); });
  for (auto& [m, endpoint] : methods_) {
    if (m == method) endpoint.stream = std::move(handler);
  }
  return *this;
}

// Replaces an earlier fallback and leaves the Allow text alone. Once it is set, select() no longer
// returns null, so this path no longer leads to a 405.
MethodRouter& MethodRouter::fallback(std::string name, Handler handler, bool nonblocking) {
  fallback_ = Endpoint{};
  fallback_->name = std::move(name);
  fallback_->handler = std::move(handler);
  fallback_->nonblocking = nonblocking;
  return *this;
}

// The pointer refers into this object's own storage; a later on() may reallocate `methods_` and
// invalidate it, so registration has to be finished before requests are routed.
const Endpoint* MethodRouter::select(std::string_view method) const {
  for (const auto& [m, endpoint] : methods_) {
    if (m == method) return &endpoint;
  }
  if (method == "HEAD") {
    for (const auto& [m, endpoint] : methods_) {
      if (m == "GET") return &endpoint;
    }
  }
  return fallback_ ? &*fallback_ : nullptr;
}

// ---- Router ----

// A trie over path segments: literal children by text, at most one parameter child. Patterns
// that differ only in parameter names land on the same node and cannot be told apart.
struct Router::Node {
  // The transparent comparator lets lookups use a string_view without building a string for each
  // segment.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  // Set only where a pattern ends. With "/a/b" alone, the node for "a" exists but is not terminal,
  // so "/a" does not match.
  bool terminal = false;
  std::size_t route = 0;           // index into routes_
  std::vector<std::string> names;  // parameter names of that route, in pattern order
};

// The constructor, destructor and moves are defined here because unique_ptr<Node> needs the
// complete Node type, which the header only declares.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::insert(std::string_view pattern, std::shared_ptr<MethodRouter> methods) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must begin with '/': " + std::string(pattern));
  }
  // Walks down from the root, creating the nodes that are lacking. If a later segment throws, the
  // nodes made so far remain but are not terminal, so they match nothing.
  Node* node = root_.get();
  std::vector<std::string> names;
  for (std::string_view segment : split_path(pattern)) {
    if (is_param(segment)) {
      std::string name(segment.substr(1, segment.size() - 2));
      if (name.find_first_of("{}/") != std::string::npos) {
        throw std::logic_error("invalid parameter in route pattern: " + std::string(pattern));
      }
      for (const auto& n : names) {
        if (n == name) throw std::logic_error("parameter named twice in route pattern: " + std::string(pattern));
      }
      names.push_back(std::move(name));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      if (segment.find_first_of("{}") != std::string_view::npos) {
        throw std::logic_error("invalid segment in route pattern: " + std::string(pattern));
      }
      // An empty segment is a literal like any other: "/" ends at a child named "" under the root,
      // and "/a/" is a different route from "/a".
      auto it = node->literals.find(segment);
      if (it == node->literals.end()) it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  // "/a/{id}" and "/a/{name}" end on the same node, so the second is refused here, with a message
  // that names the first.
  if (node->terminal) {
    const std::string& other = routes_[node->route].first;
    if (other == pattern) throw std::logic_error("route registered twice: " + std::string(pattern));
    throw std::logic_error("route " + std::string(pattern) + " cannot be told apart from " + other);
  }
  node->terminal = true;
  // An index stays valid when `routes_` grows, where a pointer to the element would not.
  node->route = routes_.size();
  node->names = std::move(names);
  routes_.emplace_back(std::string(pattern), std::move(methods));
}

Router& Router::route(std::string_view pattern, MethodRouter methods) {
  insert(pattern, std::make_shared<MethodRouter>(std::move(methods)));
  return *this;
}

Router& Router::merge(Router&& other) {
  if (other.fallback_) {
    if (fallback_) throw std::logic_error("merging two routers that both have a fallback");
    fallback_ = std::move(other.fallback_);
  }
  // Takes the routes out and then gives `other` a fresh tree, since its old nodes would index an
  // emptied list. Inserting again computes new indexes: with three routes here, the first one
  // merged gets 3.
  auto routes = std::move(other.routes_);
  other = Router();
  for (auto& [pattern, methods] : routes) insert(pattern, std::move(methods));
  return *this;
}

Router& Router::fallback(std::string name, Handler handler, bool nonblocking) {
  Endpoint endpoint;
  endpoint.name = std::move(name);
  endpoint.handler = std::move(handler);
  endpoint.nonblocking = nonblocking;
  return fallback(std::move(endpoint));
}

Router& Router::fallback(Endpoint endpoint) {
  if (endpoint.head && !endpoint.handler) {
    endpoint.handler = [head = endpoint.head](Request& request) { return answer_staged(head, request); };
  }
  fallback_ = std::move(endpoint);
  return *this;
}

namespace {

// Depth-first search that tries the literal child before the parameter. With "/a/b" and "/{x}/c",
// the path "/a/c" enters "a", fails on "c", backs out, captures "a" as x and then matches. It is a
// template because Node is private to Router and cannot be named here.
template <class NodeT>
const NodeT* walk(const NodeT* node, const std::vector<std::string_view>& segments, std::size_t i,
                  std::vector<std::string_view>& captures) {
  if (i == segments.size()) return node->terminal ? node : nullptr;
  std::string_view segment = segments[i];
  if (auto it = node->literals.find(segment); it != node->literals.end()) {
    if (const NodeT* found = walk(it->second.get(), segments, i + 1, captures)) return found;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/{id}".
  if (node->param && !segment.empty()) {
    captures.push_back(segment);
    if (const NodeT* found = walk(node->param.get(), segments, i + 1, captures)) return found;
    // Undoes the capture, so that a failed branch leaves `captures` as it found them for the
    // caller's next attempt.
    captures.pop_back();
  }
  return nullptr;
}

}  // namespace

std::optional<Router::Match> Router::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const auto segments = split_path(path);
  std::vector<std::string_view> captures;
  const Node* node = walk(root_.get(), segments, 0, captures);
  if (!node) return std::nullopt;
  Match m;
  m.methods = routes_[node->route].second.get();
  m.pattern = routes_[node->route].first;
  m.params.reserve(captures.size());
  // Insertion stored one name per parameter step and the walk pushed one capture per such step, so
  // index k is valid in both. Captures are copied because they are views into `path`.
  for (std::size_t k = 0; k < captures.size(); ++k) m.params.emplace_back(node->names[k], std::string(captures[k]));
  return m;
}

Router::Decision Router::decide(std::string_view method, std::string_view path) const {
  Decision d;
  auto m = match(path);
  if (!m) {
    d.kind = Decision::not_found;
    // The kind stays not_found even with a fallback; respond() tells the two cases apart by
    // whether the endpoint is null.
    d.endpoint = fallback_ ? &*fallback_ : nullptr;
    return d;
  }
  d.match = std::move(*m);
  d.endpoint = d.match.methods->select(method);
  if (d.endpoint) {
    d.kind = Decision::handler;
  } else {
    d.kind = Decision::method_not_allowed;
    d.allow = d.match.methods->allow();
  }
  return d;
}

Response Router::dispatch(Request& request) const {
  Decision d = decide(request.method, request.path);
  return respond(d, request);
}

Response Router::respond(Decision& d, Request& request) const {
  // Moved in before any handler runs, so that the handler can read them. This empties the
  // decision, which is therefore good for one call; for an unmatched path both fields end up
  // empty.
  request.pattern = std::move(d.match.pattern);
  request.params = std::move(d.match.params);
  switch (d.kind) {
    case Decision::handler: return d.endpoint->handler(request);
    case Decision::method_not_allowed: {
      Response r = Response::empty(405);
      r.headers.set("allow", std::move(d.allow));
      return r;
    }
    case Decision::not_found: break;
  }
  // Reached only for an unmatched path: a 405 has already returned above, so the router's fallback
  // never replaces it.
  if (d.endpoint) return d.endpoint->handler(request);
  return Response::empty(404);
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& [pattern, _] : routes_) out.push_back(pattern);
  return out;
}

}  // namespace platform::http
