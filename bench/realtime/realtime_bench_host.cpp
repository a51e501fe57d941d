// The server's realtime layer alone, for the broadcast benchmark: a fresh database with N users
// who are members of one organization, the "/stream" namespace mounted exactly as the server
// mounts it, and one bench-only HTTP route that broadcasts to the organization's room through
// emit_to_organization.
//
//   realtime_bench_host --users N --tokens FILE [--queue PACKETS] [--share-project] [--admin URL]
//
// Without --queue the outgoing queue is the server's own. With --share-project the users are
// also members of one project of the organization, so that each is in the presence audience of
// every other.
//
// Prints "listening <port> <organization id>" once it serves. The access tokens of the users go
// to FILE, one per line. POST /bench/broadcast?count=K emits the event "tick" {"i", "t"} K times
// ("t": the wall-clock time of the emit in milliseconds, with a fraction) and answers when all K
// have been queued. SIGTERM or SIGINT drops the database and ends the process.
#include "access/perm.h"
#include "accounts/tokens.h"
#include "bench_db.h"
#include "calls/call_events.h"
#include "calls/calls.h"
#include "core/ids.h"
#include "core/memory.h"
#include "core/state.h"
#include "http/router.h"
#include "http/runtime.h"
#include "http/server.h"
#include "ops/migrate.h"
#include "pg/pg.h"
#include "signin/signin.h"
#include "stream/emit.h"
#include "stream/io_cell.h"
#include "stream/mount.h"
#include "stream/presence.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace pg = platform::pg;
namespace http = platform::http;
using namespace kovra;

namespace {

double wall_ms() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

std::string query_value(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int users = 2000;
  StreamSettings settings;
  bool share_project = false;
  std::string tokens_path;
  const char* env = std::getenv("KOVRA_TEST_PG_URL");
  std::string admin = env ? env : "";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--share-project") {
      share_project = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (a == "--users")
      users = std::atoi(v);
    else if (a == "--queue")
      settings.max_queued_packets = static_cast<std::size_t>(std::atol(v));
    else if (a == "--tokens")
      tokens_path = v;
    else if (a == "--admin")
      admin = v;
  }
  if (admin.empty() || tokens_path.empty() || users <= 0) {
    std::cerr
        << "usage: realtime_bench_host --users N --tokens FILE [--queue PACKETS] [--share-project] [--admin URL]\n";
    return 2;
  }

  bound_allocator_arenas();
  // Signals are taken by the main thread alone (sigwait), so every thread started from here on
  // has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const bench::BenchDatabase database(admin, "kovra_rt_bench");
  const std::string& url = database.url();
  auto drop = [&] { database.drop(); };

  try {
    auto config = std::make_shared<AppConfig>();
    config->jwt_access_secret = "bench-access-" + random_uuid_v4();
    config->jwt_refresh_secret = "bench-refresh-" + random_uuid_v4();
    config->version = "bench";
    const std::string org = random_uuid_v4();
    std::vector<std::pair<std::string, std::string>> seeded;  // id, username
    {
      auto conn = pg::connect(url, {"SET TimeZone = 'UTC'"});
      ops::run_migrations(*conn);
      conn->exec(R"(INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
                    SELECT gen_random_uuid()::text, 'b' || i || '@bench.invalid', 'bench_' || i, 'Bench ' || i, 'x', now()
                    FROM generate_series(1, $1::int) AS i)",
                 {users});
      conn->exec(R"(INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ($1, 'Bench', $1, now()))", {org});
      conn->exec(R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", role)
                    SELECT $1, id, 'MEMBER' FROM "User")",
                 {org});
      if (share_project) {
        const std::string project = random_uuid_v4();
        conn->exec(R"(INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "updatedAt")
                      SELECT $1, 'Bench', 'bench', min(id), $2, now() FROM "User")",
                   {project, org});
        conn->exec(R"(INSERT INTO "ProjectMember" ("projectId", "userId", role) SELECT $1, id, 'MEMBER' FROM "User")",
                   {project});
      }
      for (const auto& row : conn->exec(R"(SELECT id, username FROM "User" ORDER BY username)"))
        seeded.emplace_back(row.str(0), row.str(1));
    }
    {
      std::ofstream out(tokens_path);
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      for (const auto& [id, username] : seeded) {
        std::string payload = R"({"sub":")" + id + R"(","username":")" + username + R"(","iat":)" +
                              std::to_string(now) + R"(,"exp":)" + std::to_string(now + 86400) + "}";
        out << sign_hs256_token(payload, config->jwt_access_secret) << "\n";
      }
    }

    AppState state;
    state.config = config;
    state.db = pg::Pool::open(url);
    state.presence = std::make_shared<PresenceRegistry>();
    state.calls = std::make_shared<CallRegistry>();
    state.io = std::make_shared<IoCell>();

    http::Runtime runtime;
    runtime.start();
    set_runtime(&runtime);
    auto stream = mount_stream(runtime, state, settings, {call_stream_feature()});

    auto router = std::make_shared<http::Router>();
    router->route("/bench/broadcast", http::MethodRouter().post("bench_broadcast", [state, org](http::Request& r) {
      const long count = std::atol(query_value(r.query, "count").c_str());
      for (long i = 0; i < count; ++i) {
        json::Value payload = json::Value::object();
        json::append_member(payload, "i", i);
        json::append_member(payload, "t", wall_ms());
        emit_to_organization(state, OrganizationId(org), ServerEvent{"tick", payload});
      }
      return http::Response::text(200, "{\"sent\":" + std::to_string(count) + "}", "application/json");
    }));
    router->fallback("not_found", [](http::Request&) { return http::Response::empty(404); });

    auto server = std::make_shared<http::Server>(runtime, http::ServerOptions{}, router, stream);
    server->bind("127.0.0.1", "0");
    server->start();
    std::cout << "listening " << server->port() << " " << org << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "realtime_bench_host: " << e.what() << "\n";
    drop();
    return 1;
  }
  drop();
  std::cout.flush();
  std::_Exit(0);
}
