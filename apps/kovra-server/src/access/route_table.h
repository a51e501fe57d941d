// Building module routers from their routes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/routes.h"
#include "core/state.h"
#include "http/router.h"

namespace kovra {

// Collects a module's routes: paths keep the order of their first registration and each path's
// methods the order in which they were added (which makes the Allow text).
class RouteTable {
 public:
  explicit RouteTable(AppState state) : state_(std::move(state)) {}

  // A `body_limit` other than 0 bounds the route's request bodies below BODY_LIMIT; a longer
  // body gets the answer of one over BODY_LIMIT.
  RouteTable& add(std::string_view method, std::string_view path, std::string name, AppHandler handler,
                  std::size_t body_limit = 0);
  RouteTable& get(std::string_view path, std::string name, AppHandler h) { return add("GET", path, std::move(name), std::move(h)); }
  RouteTable& head(std::string_view path, std::string name, AppHandler h) { return add("HEAD", path, std::move(name), std::move(h)); }
  RouteTable& post(std::string_view path, std::string name, AppHandler h, std::size_t body_limit = 0) {
    return add("POST", path, std::move(name), std::move(h), body_limit);
  }
  RouteTable& put(std::string_view path, std::string name, AppHandler h) { return add("PUT", path, std::move(name), std::move(h)); }
  RouteTable& patch(std::string_view path, std::string name, AppHandler h) { return add("PATCH", path, std::move(name), std::move(h)); }
  RouteTable& del(std::string_view path, std::string name, AppHandler h) { return add("DELETE", path, std::move(name), std::move(h)); }
  RouteTable& streamed(std::string_view method, std::string_view path, std::string name, AppStreamHandler handler);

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
  http::MethodRouter& methods_of(std::string_view path);

  AppState state_;
  std::vector<std::string> order_;
  std::map<std::string, http::MethodRouter, std::less<>> paths_;
  bool unlisted_not_found_ = false;
};

}  // namespace kovra
