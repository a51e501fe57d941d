// Prints the server's real route table, one "METHOD<tab>path<tab>handler" line per route, in the
// router's order of patterns: each method a path serves with a handler of its own (a HEAD that the
// GET route answers is not a line of its own; the projects' method fallback is no route).
// tests/scripts/api_docs_test.sh holds the API reference to it.
#include "app/server.h"
#include "core/state.h"

#include <iostream>
#include <sstream>
#include <string>

int main() {
  kovra::AppState state;  // handlers are not run
  auto router = kovra::build_router(state);
  for (const auto& pattern : router->patterns()) {
    std::string path;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '{') {
        const std::size_t end = pattern.find('}', i);
        path += "x" + pattern.substr(i + 1, end - i - 1);
        i = end;
      } else {
        path += pattern[i];
      }
    }
    const auto match = router->match(path);
    if (!match) {
      std::cerr << "route-dump: " << pattern << " matches no route\n";
      return 1;
    }
    std::istringstream allow(match->methods->allow());
    std::string method;
    while (std::getline(allow, method, ',')) {
      const platform::http::Endpoint* endpoint = match->methods->select(method);
      if (!endpoint || endpoint->name == "fallback_handler") continue;
      if (method == "HEAD" && match->methods->select("GET") == endpoint) continue;
      std::cout << method << '\t' << pattern << '\t' << endpoint->name << '\n';
    }
  }
  return 0;
}
