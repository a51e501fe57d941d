// Cluster mode at start-up: what each module adds to the cluster bus, then its start.
#include "app/cluster_steps.h"

#include "accounts/bans.h"
#include "calls/calls.h"
#include "core/body.h"
#include "directory/directory_store.h"
#include "instance/instance.h"
#include "stream/cluster.h"
#include "stream/cluster_store.h"

namespace kovra {

namespace {

// The directory's file is changed by one server at a time.
constexpr long long DIRECTORY_LOCK_KEY = 7304110059;

void apply_ban(const AppState&, const json::Value& body) {
  const json::Value* user = find_member(body, "userId");
  const json::Value* banned = find_member(body, "banned");
  if (!user || !user->is_string() || !banned || !banned->is_boolean()) return;
  if (banned->get<bool>())
    banned_users().insert(user->get<std::string>());
  else
    banned_users().erase(user->get<std::string>());
}

void reread_directory(const AppState& state, const json::Value& = nullptr) {
  std::lock_guard lock(state.directory->mu);
  reread_directory_store(*state.directory);
}

}  // namespace

void add_cluster_steps(ClusterBus& bus) {
  add_call_cluster_steps(bus);

  // Server bans: the table is the truth, the notice the news.
  bus.on(ClusterNoticeKind::ban, apply_ban);
  bus.on_resync([](const AppState& s) { load_server_bans(s.db, true); });

  // Live settings: the shared file is the truth; a server that saw it change tells the others.
  bus.on(ClusterNoticeKind::settings_changed,
         [](const AppState& s, const json::Value&) { s.settings->request_reload(); });
  bus.on_resync([](const AppState& s) { s.settings->request_reload(); });

  // The directory's store: the shared file, changed under a database lock (start_cluster).
  bus.on(ClusterNoticeKind::directory_changed, reread_directory);
  bus.on_resync([](const AppState& s) { reread_directory(s); });
}

void start_cluster(const AppState& state) {
  // The directory's store: the shared file, changed under a database lock.
  state.directory->shared_change = [state](const std::function<void()>& change) {
    state.db->transaction([&](pg::Transaction& tx) {
      lock_cluster_key(tx, DIRECTORY_LOCK_KEY);
      change();
    });
    state.cluster->publish(ClusterNotice::directory_changed());
  };
  add_cluster_steps(*state.cluster);
  state.cluster->start(state);
}

}  // namespace kovra
