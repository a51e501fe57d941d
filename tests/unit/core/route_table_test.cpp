// The server's real router against the route table: every route it registers is the table's,
// with the table's handler, and every module that is complete answers its paths exactly; every
// route checks its caller's token unless it is one of the few that anyone may call.
#include "access/route_table.h"

#include "app/server.h"
#include "core/body.h"
#include "core/field_errors.h"
#include "core/state.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace kovra {
namespace {

struct Row {
  std::string module, method, path, handler, allow, unlisted;
};

std::vector<Row> read_table() {
  std::ifstream in(KOVRA_ROUTES_TSV);
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 11) continue;
    rows.push_back({cols[0], cols[1], cols[2], cols[4], cols[8], cols[10]});
  }
  return rows;
}

// Turns a pattern into a concrete path by naming every parameter after itself.
std::string concrete(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      std::size_t end = pattern.find('}', i);
      out += "x" + pattern.substr(i + 1, end - i - 1);
      i = end;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

TEST(RouteTableTest, RegisteredRoutesMatchTheTable) {
  const auto rows = read_table();
  ASSERT_EQ(rows.size(), 289u);
  std::map<std::pair<std::string, std::string>, const Row*> by_pair;
  std::map<std::string, std::vector<const Row*>> by_module;
  for (const auto& r : rows) {
    by_pair[{r.method, r.path}] = &r;
    by_module[r.module].push_back(&r);
  }

  AppState state;  // handlers are not run
  auto router = build_router(state);
  const auto patterns = router->patterns();
  std::set<std::string> registered(patterns.begin(), patterns.end());
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& pattern : registered) {
    const std::string path = concrete(pattern);
    for (const char* m : methods) {
      auto d = router->decide(m, path);
      ASSERT_NE(d.kind, platform::http::Router::Decision::not_found) << pattern;
      if (d.kind != platform::http::Router::Decision::handler || d.endpoint->name == "fallback_handler") continue;
      auto it = by_pair.find({m, pattern});
      if (std::string(m) == "HEAD" && it == by_pair.end()) {
        // HEAD answered by the GET handler
        it = by_pair.find({"GET", pattern});
      } else {
        seen.insert({m, pattern});
      }
      ASSERT_NE(it, by_pair.end()) << m << " " << pattern << " is not in the table";
      EXPECT_EQ(d.endpoint->name, it->second->handler) << m << " " << pattern;
    }
  }

  // Complete modules: every row present, Allow texts and unlisted-method answers exact.
  for (const auto& [module, module_rows] : by_module) {
    bool complete = true;
    for (const Row* r : module_rows) complete = complete && seen.count({r->method, r->path});
    if (!complete) continue;
    for (const Row* r : module_rows) {
      const std::string path = concrete(r->path);
      auto d = router->decide("TRACE", path);
      if (r->unlisted.rfind("405", 0) == 0) {
        EXPECT_EQ(d.kind, platform::http::Router::Decision::method_not_allowed) << r->path;
        EXPECT_EQ(d.allow, r->allow) << r->path;
      } else {
        ASSERT_EQ(d.kind, platform::http::Router::Decision::handler) << r->path;
        EXPECT_EQ(d.endpoint->name, "fallback_handler") << r->path;
      }
    }
  }
}

// The routes that anyone may call, as the server's design names them: setup and health, sign-in,
// the invite preview, the directory host's routes, the instance's public face, the update feed
// with the local stop, and the upload download.
const std::set<std::pair<std::string, std::string>> kAnonymous = {
    {"GET", "/health"},
    {"GET", "/setup/status"},
    {"POST", "/setup/admin"},
    {"POST", "/auth/register"},
    {"POST", "/auth/login"},
    {"POST", "/auth/refresh"},
    {"POST", "/auth/logout"},
    {"GET", "/invites/{code}"},
    {"POST", "/directory/announce"},
    {"POST", "/directory/remove"},
    {"GET", "/directory/servers"},
    {"GET", "/directory/servers/{id}/icon"},
    {"POST", "/directory/servers/{id}/join"},
    {"GET", "/instance"},
    {"GET", "/instance/icon"},
    {"POST", "/instance/check-code"},
    {"GET", "/updates/latest.yml"},
    {"GET", "/updates/stop"},
    {"POST", "/updates/stop"},
    {"GET", "/updates/{channel}/{file}"},
    {"GET", "/updates/{file}"},
    {"GET", "/uploads/{id}"},
    {"HEAD", "/uploads/{id}"},
};

bool checks_token(const std::string& frame) {
  std::istringstream steps(frame);
  std::string step;
  while (steps >> step) {
    if (step == "bearer") return true;
  }
  return false;
}

TEST(RouteTableTest, EveryRouteChecksItsTokenOrIsOnTheAnonymousList) {
  AppState state;  // handlers are not run
  auto router = build_router(state);
  std::set<std::pair<std::string, std::string>> public_seen;
  for (const auto& pattern : router->patterns()) {
    const auto match = router->match(concrete(pattern));
    ASSERT_TRUE(match) << pattern;
    std::istringstream allow(match->methods->allow());
    std::string method;
    while (std::getline(allow, method, ',')) {
      const platform::http::Endpoint* endpoint = match->methods->select(method);
      ASSERT_NE(endpoint, nullptr) << method << " " << pattern;
      // HEAD answered by the GET route is that route; the method fallback answers "not found".
      if (endpoint->name == "fallback_handler") continue;
      const std::string route = method + " " + pattern + " (" + endpoint->frame + ")";
      if (checks_token(endpoint->frame)) {
        EXPECT_FALSE(kAnonymous.count({method, pattern})) << route << " is listed as anonymous";
        continue;
      }
      const bool own_head = method != "HEAD" || match->methods->select("GET") != endpoint;
      if (!own_head) continue;
      EXPECT_TRUE(endpoint->frame.rfind("public", 0) == 0) << route << " declares no caller";
      EXPECT_TRUE(kAnonymous.count({method, pattern})) << route << " checks no token and is not listed";
      public_seen.insert({method, pattern});
    }
  }
  for (const auto& route : kAnonymous) {
    EXPECT_TRUE(public_seen.count(route)) << route.first << " " << route.second << " is listed but not a public route";
  }
}

// A body with a reader of its own: a trimmed, non-empty "name".
struct ProbeBody {
  std::string name;
  static ProbeBody read(const json::Value& body) {
    auto name = body_trimmed_string(body, "name");
    if (!name) throw invalid_field("name");
    return {*name};
  }
};

// A declared body's reader runs before the handler, whose request it refuses with the reader's
// error; the handler gets the value the reader made, also when the body came after the head.
TEST(RouteTableTest, ADeclaredBodyIsReadBeforeItsHandler) {
  AppState state;
  RouteTable routes(state);
  int runs = 0;
  routes
      .post("/probe", "probe",
            [&runs](Frame& f, AppState&) {
              ++runs;
              return platform::http::Response::text(200, f.checked<ProbeBody>().name);
            })
      .public_route()
      .json_body<ProbeBody>();
  const auto router = routes.build();

  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // a part of the answer's body
  };
  const Case cases[] = {
      {R"({"name":"  Ada "})", 200, "Ada"},
      {R"({"name":"   "})", 400, "VALIDATION_ERROR"},
      {R"({})", 400, "VALIDATION_ERROR"},
      {R"({"name":)", 400, "line 1"},
  };
  int expected_runs = 0;
  for (const bool staged : {false, true}) {
    for (const auto& c : cases) {
      platform::http::Request request;
      request.method = "POST";
      request.path = "/probe";
      auto decision = router.decide("POST", "/probe");
      ASSERT_EQ(decision.kind, platform::http::Router::Decision::handler);
      platform::http::Response response;
      if (staged) {
        ASSERT_TRUE(decision.endpoint->head);
        auto start = decision.endpoint->head(request);
        ASSERT_TRUE(start.rest) << "the head alone is not refused";
        request.body = c.body;
        response = start.rest(request);
      } else {
        request.body = c.body;
        response = router.respond(decision, request);
      }
      EXPECT_EQ(response.status, c.status) << c.body;
      EXPECT_NE(response.body.find(c.answer), std::string::npos) << c.body << " -> " << response.body;
      if (c.status == 200) ++expected_runs;
      EXPECT_EQ(runs, expected_runs) << c.body;
    }
  }
}

}  // namespace
}  // namespace kovra
