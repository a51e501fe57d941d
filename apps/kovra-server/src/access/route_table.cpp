#include "access/route_table.h"

namespace kovra {

http::MethodRouter& RouteTable::methods_of(std::string_view path) {
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    order_.emplace_back(path);
    it = paths_.emplace(std::string(path), http::MethodRouter{}).first;
  }
  return it->second;
}

RouteTable& RouteTable::add(std::string_view method, std::string_view path, std::string name, AppHandler handler,
                            std::size_t body_limit) {
  methods_of(path).on(method, std::move(name), bind_handler(state_, std::move(handler)), false, body_limit);
  return *this;
}

RouteTable& RouteTable::streamed(std::string_view method, std::string_view path, std::string name,
                                 AppStreamHandler handler) {
  methods_of(path).streamed(method, std::move(name),
                      [bound = AppState(state_), handler = std::move(handler)](http::Request& request) mutable {
                        try {
                          return handler(request, bound);
                        } catch (...) {
                          http::StreamStart refused;
                          refused.answer = answer_failure();
                          return refused;
                        }
                      });
  return *this;
}

RouteTable& RouteTable::scoped(std::string_view method, std::string_view suffix, std::string name, AppHandler handler) {
  for (std::string_view prefix : {PROJECT_PREFIX, ORG_PROJECT_PREFIX, ORG_PREFIX}) {
    add(method, std::string(prefix) + std::string(suffix), name, handler);
  }
  return *this;
}

http::Router RouteTable::build() {
  http::Router router;
  for (const auto& path : order_) {
    http::MethodRouter methods = paths_.at(path);
    if (unlisted_not_found_) {
      methods.fallback("fallback_handler", [](http::Request& r) { return fallback_handler(r); }, true);
    }
    router.route(path, std::move(methods));
  }
  return router;
}

}  // namespace kovra
