// Building module routers: handlers bound to the shared state, errors turned into answers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "http/router.h"

namespace kovra {

using AppHandler = std::function<http::Response(http::Request&, AppState&)>;

// Every request body is limited to this many bytes (340 MiB).
inline constexpr std::size_t BODY_LIMIT = 356515840;

inline constexpr std::string_view PROJECT_PREFIX = "/projects/{projectId}";
inline constexpr std::string_view ORG_PROJECT_PREFIX = "/organizations/{organizationId}/projects/{projectId}";
inline constexpr std::string_view ORG_PREFIX = "/organizations/{organizationId}";

// Clones the state for each request, answers a thrown ApiError with its body and any other
// exception with the internal error (its cause logged).
http::Handler bind_handler(const AppState& state, AppHandler handler);

// Runs `body` and turns what it throws into the answer, as bound handlers do.
http::Response guarded(const std::function<http::Response()>& body);

// Collects a module's routes: paths keep the order of their first registration and each path's
// methods the order in which they were added (which makes the Allow text).
class RouteTable {
 public:
  explicit RouteTable(AppState state) : state_(std::move(state)) {}

  RouteTable& add(std::string_view method, std::string_view path, std::string name, AppHandler handler);
  RouteTable& get(std::string_view path, std::string name, AppHandler h) { return add("GET", path, std::move(name), std::move(h)); }
  RouteTable& head(std::string_view path, std::string name, AppHandler h) { return add("HEAD", path, std::move(name), std::move(h)); }
  RouteTable& post(std::string_view path, std::string name, AppHandler h) { return add("POST", path, std::move(name), std::move(h)); }
  RouteTable& put(std::string_view path, std::string name, AppHandler h) { return add("PUT", path, std::move(name), std::move(h)); }
  RouteTable& patch(std::string_view path, std::string name, AppHandler h) { return add("PATCH", path, std::move(name), std::move(h)); }
  RouteTable& del(std::string_view path, std::string name, AppHandler h) { return add("DELETE", path, std::move(name), std::move(h)); }

  // The same handler under the three scope prefixes followed by `suffix`, in the order project,
  // organization-project, organization.
  RouteTable& scoped(std::string_view method, std::string_view suffix, std::string name, AppHandler handler);

  // Methods that a path does not list are answered by the not-found fallback instead of 405.
  RouteTable& unlisted_methods_not_found() {
    unlisted_not_found_ = true;
    return *this;
  }

  http::Router build();

 private:
  AppState state_;
  std::vector<std::string> order_;
  std::map<std::string, http::MethodRouter, std::less<>> paths_;
  bool unlisted_not_found_ = false;
};

}  // namespace kovra
