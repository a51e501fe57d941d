/*
 * Checks how requests are matched to handlers, without any network. The RouteTable tests read a
 * tab-separated route table once, register it in a router whose stub handlers carry the names from
 * the table, and compare what decide() returns with the rows. The Router and MethodRouter tests
 * build small routers by hand to pin down fallbacks, backtracking, decoding of parameters,
 * registration conflicts, merging and the Allow text. Stubs answer with their own name, so a name
 * or a body is enough to tell which handler was chosen.
 */
#include "http/router.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace http = platform::http;

namespace {

// One line of the table, filled by position in load_routes, so the order of the fields must match
// the braces there. allow is the expected Allow text; unlisted says what a method the path does
// not list gets.
struct Row {
  std::string module, method, path, handler, allow, unlisted;
};

// Throws on an unreadable file or a short row, so that a broken table cannot pass as a small one.
// Empty lines are skipped.
std::vector<Row> load_routes() {
  std::ifstream in(KOVRA_ROUTES_TSV);
  if (!in) throw std::runtime_error("cannot read " + std::string(KOVRA_ROUTES_TSV));
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    // The highest index used below is 10, hence 11 columns. Splitting with getline yields no
    // column for an empty field at the very end of a line, so an empty eleventh column that ends
    // its row counts as missing.
    if (cols.size() < 11) throw std::runtime_error("short row: " + line);
    rows.push_back({cols[0], cols[1], cols[2], cols[4], cols[8], cols[10]});
  }
  return rows;
}

http::Handler stub(std::string name) {
  // The name is captured by value, as the handler outlives this call.
  return [name](http::Request&) { return http::Response::text(200, name); };
}

// True only when the text starts with "404"; a 404 further on in it does not count.
bool has_not_found_fallback(const Row& row) { return row.unlisted.rfind("404", 0) == 0; }

// The route table registered as the server does: paths in the order of their first row, each
// path's methods in row order, the not-found method fallback where the table says so.
http::Router build_table_router(const std::vector<Row>& rows) {
  // The map sorts its paths, so the order of first appearance is kept apart for registration.
  std::vector<std::string> order;
  std::map<std::string, http::MethodRouter> methods;
  for (const auto& row : rows) {
    // try_emplace leaves an entry that exists alone, so later rows of a path add their methods to
    // the same MethodRouter.
    auto [it, fresh] = methods.try_emplace(row.path);
    if (fresh) order.push_back(row.path);
    it->second.on(row.method, row.handler, stub(row.handler));
  }
  http::Router router;
  for (const auto& path : order) {
    http::MethodRouter m = methods.at(path);
    for (const auto& row : rows) {
      // One marked row is enough for the whole path; the break keeps the fallback from being set
      // again for its other rows.
      if (row.path == path && has_not_found_fallback(row)) {
        m.fallback("fallback_handler", stub("fallback_handler"));
        break;
      }
    }
    router.route(path, std::move(m));
  }
  // Has the same name as the method fallback, so only the kind of a decision tells them apart:
  // handler for a known path, not_found for an unknown one.
  router.fallback("fallback_handler", stub("fallback_handler"));
  return router;
}

// A concrete path for a pattern: each parameter becomes "v<name>".
std::string concrete(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // "/projects/{projectId}/roles" becomes "/projects/vprojectId/roles". Each '{' needs its '}'
    // in the pattern. i is left on the closing brace, which the loop's own step then passes.
    if (pattern[i] == '{') {
      std::size_t close = pattern.find('}', i);
      out += "v" + pattern.substr(i + 1, close - i - 1);
      i = close;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

const std::vector<std::string> kMethods = {"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                           "DELETE", "OPTIONS", "TRACE", "CONNECT"};

// Loads the table once for the whole suite. The tests share the rows and the router, so they must
// only read them.
class RouteTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows_ = new std::vector<Row>(load_routes());
    router_ = new http::Router(build_table_router(*rows_));
  }
  static void TearDownTestSuite() {
    delete router_;
    delete rows_;
  }
  static std::vector<Row>* rows_;
  static http::Router* router_;
};

std::vector<Row>* RouteTable::rows_ = nullptr;
http::Router* RouteTable::router_ = nullptr;

TEST_F(RouteTable, EveryRowReachesItsHandlerAndOtherMethodsGetTheTablesAnswer) {
  // The sizes are fixed on purpose: a row or path added to or removed from the table has to be
  // reflected here, and a table cut short fails at once.
  ASSERT_EQ(rows_->size(), 289u);
  std::map<std::string, std::set<std::string>> listed;
  for (const auto& row : *rows_) listed[row.path].insert(row.method);
  ASSERT_EQ(listed.size(), 218u);

  for (const auto& row : *rows_) {
    SCOPED_TRACE(row.method + " " + row.path);
    const std::string path = concrete(row.path);
    auto d = router_->decide(row.method, path);
    ASSERT_EQ(d.kind, http::Router::Decision::handler);
    EXPECT_EQ(d.endpoint->name, row.handler);
    EXPECT_EQ(d.match.pattern, row.path);
    EXPECT_EQ(d.match.methods->allow(), row.allow);
    // concrete() gave each parameter the value "v" plus its name, so a value captured under the
    // wrong name shows.
    for (const auto& [name, value] : d.match.params) EXPECT_EQ(value, "v" + name);

    const auto& mine = listed[row.path];
    for (const auto& method : kMethods) {
      if (mine.count(method)) continue;
      SCOPED_TRACE(method);
      auto other = router_->decide(method, path);
      // Comes before the fallback check because GET also answers HEAD on a path that has a method
      // fallback. get cannot stay null here, as the path is known to list GET.
      if (method == "HEAD" && mine.count("GET")) {
        ASSERT_EQ(other.kind, http::Router::Decision::handler);
        const Row* get = nullptr;
        for (const auto& r : *rows_) {
          if (r.path == row.path && r.method == "GET") get = &r;
        }
        EXPECT_EQ(other.endpoint->name, get->handler);
      } else if (has_not_found_fallback(row)) {
        ASSERT_EQ(other.kind, http::Router::Decision::handler);
        EXPECT_EQ(other.endpoint->name, "fallback_handler");
      } else {
        EXPECT_EQ(other.kind, http::Router::Decision::method_not_allowed);
        EXPECT_EQ(other.allow, row.allow);
      }
    }
  }
}

TEST_F(RouteTable, EdgeCases) {
  struct Case {
    const char* method;
    const char* path;
    http::Router::Decision::Kind kind;
    const char* endpoint;  // handler name, or the Allow text for 405
  };
  using K = http::Router::Decision;
  // These cases name paths of the table itself and change with it. They cover what the generated
  // paths do not: trailing slashes, empty segments, literals next to parameters and unknown
  // methods. For example, "/health" matches but "/health/" does not, and
  // "/organizations//projects" does not take the empty segment as a parameter.
  const Case cases[] = {
      {"GET", "/", K::not_found, "fallback_handler"},
      {"DELETE", "/", K::not_found, "fallback_handler"},
      {"GET", "/health", K::handler, "health"},
      {"GET", "/health/", K::not_found, "fallback_handler"},
      {"HEAD", "/health", K::handler, "health"},
      {"HEAD", "/uploads/u1", K::handler, "head_upload"},
      {"GET", "/uploads/u1", K::handler, "get_upload"},
      {"GET", "/projects/join", K::method_not_allowed, "POST"},
      {"DELETE", "/updates/stop", K::method_not_allowed, "POST,GET,HEAD"},
      {"GET", "/updates/stop", K::handler, "get_stop_file"},
      {"GET", "/updates/latest.yml", K::handler, "get_latest_yml"},
      {"GET", "/updates/other.yml", K::handler, "get_update_file"},
      {"GET", "/updates/beta/app.exe", K::handler, "get_channel_update_file"},
      // literal "unread" wins over {projectId}: the projects path answers with its method
      // fallback, never with the project update handler
      {"GET", "/organizations/o1/projects/unread", K::handler, "list_project_unread_counts"},
      {"PATCH", "/organizations/o1/projects/unread", K::handler, "fallback_handler"},
      {"PATCH", "/organizations/o1/projects/p1", K::handler, "update_organization_project"},
      {"GET", "/projects/p1/admin/overview", K::handler, "admin_get_overview"},
      {"GET", "/organizations/o1/projects/p1/admin/overview", K::handler, "admin_get_overview"},
      {"GET", "/organizations/o1/admin/overview", K::handler, "admin_get_overview"},
      {"PATCH", "/organizations/o1/admin/access/members/u1", K::not_found, "fallback_handler"},
      {"GET", "/organizations//projects", K::not_found, "fallback_handler"},
      {"GET", "/organizations/o1/projects/", K::not_found, "fallback_handler"},
      {"GET", "/projects/p1/roles", K::handler, "list_roles"},
      {"GET", "/organizations/o1/projects/p1/roles", K::handler, "list_roles"},
      {"GET", "/organizations/o1/roles", K::handler, "list_roles"},
      {"POST", "/organizations/o1/projects/p1/leave", K::handler, "leave_project"},
      {"POST", "/projects/p1/leave", K::handler, "leave_project"},
      {"POST", "/organizations/o1/leave", K::not_found, "fallback_handler"},
      {"GET", "/organizations/o1/projects/p1/releases/latest", K::handler, "get_latest_release"},
      {"GET", "/organizations/o1/projects/p1/releases/installs", K::handler, "list_release_installs"},
      {"GET", "/organizations/o1/projects/p1/documents/folders", K::handler, "list_document_folders"},
      {"get", "/health", K::method_not_allowed, "GET,HEAD"},  // methods are case-sensitive
      {"PURGE", "/health", K::method_not_allowed, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto d = router_->decide(c.method, c.path);
    ASSERT_EQ(d.kind, c.kind);
    if (c.kind == K::method_not_allowed) {
      EXPECT_EQ(d.allow, c.endpoint);
    } else {
      // A not_found decision carries an endpoint too, the router's own fallback, so the name is
      // checked for both kinds.
      ASSERT_NE(d.endpoint, nullptr);
      EXPECT_EQ(d.endpoint->name, c.endpoint);
    }
  }
}

TEST_F(RouteTable, PatternsKeepRegistrationOrder) {
  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (const auto& row : *rows_) {
    // insert reports true only for a path not seen before, which leaves each path once, at the
    // place of its first row.
    if (seen.insert(row.path).second) expected.push_back(row.path);
  }
  EXPECT_EQ(router_->patterns(), expected);
}

}  // namespace

TEST(Router, DispatchAnswers405WithAllowAndEmptyBody) {
  http::Router router;
  router.route("/a", http::MethodRouter().get("get_a", stub("get_a")).post("post_a", stub("post_a")));
  router.fallback("fallback", stub("fallback"));

  http::Request req;
  req.method = "DELETE";
  req.path = "/a";
  http::Response r = router.dispatch(req);
  // The path exists, so the router's fallback is not used for the wrong method; only the unknown
  // path below reaches it. HEAD stands in the Allow text because GET is registered.
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("Allow").value_or(""), "GET,HEAD,POST");

  req.method = "GET";
  req.path = "/missing";
  EXPECT_EQ(router.dispatch(req).body, "fallback");
}

TEST(Router, WithoutFallbackUnmatchedIsEmpty404) {
  http::Router router;
  http::Request req;
  req.method = "GET";
  req.path = "/x";
  http::Response r = router.dispatch(req);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "");
}

TEST(Router, BacktracksFromALiteralThatLeadsNowhere) {
  http::Router router;
  router.route("/a/{x}/c", http::MethodRouter().get("param", stub("param")));
  router.route("/a/b/d", http::MethodRouter().get("literal", stub("literal")));

  // The literal "b" matches first, but below it there is only "d". The search has to go back and
  // take "b" as {x}, where "c" is found. "/a/b/e" fails on both branches.
  auto d = router.decide("GET", "/a/b/c");
  ASSERT_EQ(d.kind, http::Router::Decision::handler);
  EXPECT_EQ(d.endpoint->name, "param");
  ASSERT_EQ(d.match.params.size(), 1u);
  EXPECT_EQ(d.match.params[0], (std::pair<std::string, std::string>("x", "b")));
  EXPECT_EQ(router.decide("GET", "/a/b/d").endpoint->name, "literal");
  EXPECT_EQ(router.decide("GET", "/a/b/e").kind, http::Router::Decision::not_found);
}

TEST(Router, CapturesStayEncodedAndParamDecodes) {
  http::Router router;
  router.route("/files/{name}/{part}", http::MethodRouter().get("f", [](http::Request& r) {
    bool ok = true;
    // param() decodes "a%20b+c%C3%A7" to "a b+c" and the two bytes of one UTF-8 character; '+'
    // stays a plus sign. r.params keeps the text as received, hence "%FF" in the answer.
    std::string name = *r.param("name", &ok);
    return http::Response::text(200, name + "|" + (ok ? "utf8" : "bytes") + "|" + r.params[1].second + "|" +
                                         (r.param("nope") ? "has" : "none"));
  }));
  http::Request req;
  req.method = "GET";
  req.path = "/files/a%20b+c%C3%A7/%FF";
  http::Response r = router.dispatch(req);
  EXPECT_EQ(r.body, "a b+c\xC3\xA7|utf8|%FF|none");
  EXPECT_EQ(req.pattern, "/files/{name}/{part}");

  bool ok = true;
  // The captures stay in the request after dispatch. %FF decodes to a byte that is not valid
  // UTF-8: the byte is still returned, and ok turns false.
  EXPECT_EQ(*req.param("part", &ok), "\xFF");
  EXPECT_FALSE(ok);
}

TEST(Router, RegistrationConflictsThrow) {
  struct Case {
    const char* first;
    const char* second;
  };
  // The pairs differ at most in parameter names, so both patterns would match the same paths.
  const Case conflicts[] = {
      {"/a/b", "/a/b"},
      {"/a/{x}", "/a/{y}"},
      {"/{x}/b/{y}", "/{p}/b/{q}"},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
    http::Router router;
    router.route(c.first, http::MethodRouter().get("one", stub("one")));
    EXPECT_THROW(router.route(c.second, http::MethodRouter().get("two", stub("two"))), std::logic_error);
  }

  // Told apart by a literal segment or by length: no conflict.
  http::Router ok;
  ok.route("/a/{x}", http::MethodRouter());
  ok.route("/a/b", http::MethodRouter());
  ok.route("/a/{x}/{y}", http::MethodRouter());
  ok.route("/a/{y}/c", http::MethodRouter());
  ok.route("/a/{x}/", http::MethodRouter());
  EXPECT_EQ(ok.patterns().size(), 5u);

  // In turn: no leading slash, empty, a parameter without a name, a parameter that does not fill
  // its segment, and the same name twice.
  for (const char* bad : {"a/b", "", "/a/{}", "/a/x{y}", "/a/{x}/{x}"}) {
    SCOPED_TRACE(bad);
    http::Router router;
    EXPECT_THROW(router.route(bad, http::MethodRouter()), std::logic_error);
  }

  http::MethodRouter m;
  m.get("g", stub("g"));
  EXPECT_THROW(m.get("g2", stub("g2")), std::logic_error);
}

TEST(Router, MergeKeepsRoutesAndRejectsConflicts) {
  http::Router main;
  main.route("/a", http::MethodRouter().get("a", stub("a")));
  http::Router module;
  module.route("/b/{id}", http::MethodRouter().post("b", stub("b")));
  main.merge(std::move(module));
  EXPECT_EQ(main.patterns(), (std::vector<std::string>{"/a", "/b/{id}"}));
  EXPECT_EQ(main.decide("POST", "/b/1").endpoint->name, "b");

  http::Router clash;
  // No methods and another parameter name, yet it still clashes with "/b/{id}": the conflict lies
  // in the path, not in the methods.
  clash.route("/b/{other}", http::MethodRouter());
  EXPECT_THROW(main.merge(std::move(clash)), std::logic_error);
}

TEST(MethodRouter, AllowTextFollowsInsertionOrder) {
  struct Case {
    std::vector<std::string> methods;
    const char* allow;
  };
  // HEAD is added right behind GET unless it was registered itself, in which case it keeps its own
  // place. Without GET none is added.
  const Case cases[] = {
      {{"GET"}, "GET,HEAD"},
      {{"GET", "HEAD"}, "GET,HEAD"},
      {{"HEAD", "GET"}, "HEAD,GET"},
      {{"POST", "GET"}, "POST,GET,HEAD"},
      {{"PATCH", "DELETE"}, "PATCH,DELETE"},
  };
  for (const auto& c : cases) {
    http::MethodRouter m;
    for (const auto& method : c.methods) m.on(method, method, stub(method));
    EXPECT_EQ(m.allow(), c.allow);
  }
  http::MethodRouter m;
  m.get("g", stub("g")).head("h", stub("h"));
  // A HEAD handler of its own wins over the one for GET; a method with neither handler nor
  // fallback gives null.
  EXPECT_EQ(m.select("HEAD")->name, "h");
  EXPECT_EQ(m.select("POST"), nullptr);
}
