// Presence: who is connected, who is idle and what each user is doing, and the publication of a
// user's status to the presence audience.
//
// Every client socket of "/stream" is counted in the PresenceRegistry while it is open. Channel,
// project and presence audiences have no rooms: each emit takes the users online now, filters them
// with the permission queries and reaches them through their user rooms.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The users online at one moment, in the order online_user_ids gives, with a set of the same ids
// for look-ups that is built on first use. Shared, unchanged, until a user comes online or goes
// offline.
struct OnlineUsers {
  explicit OnlineUsers(std::vector<std::string> list) : ids(std::move(list)) {}
  const std::vector<std::string> ids;
  const std::unordered_set<std::string_view>& index() const;

 private:
  mutable std::once_flag indexed_;
  mutable std::unordered_set<std::string_view> index_;
};

// Who is connected, who is idle, what each user is doing, and the display names read so far.
// Every field sits behind `mu`, which is only held for in-memory work: never across a query, an
// emit or another lock.
struct PresenceRegistry {
  std::mutex mu;
  // Authenticated "/stream" sockets per user; a user is a key exactly while the count is >= 1.
  // Whoever adds or removes a key calls online_changed().
  std::unordered_map<std::string, std::uint64_t> connections;
  // Users whose client reported them idle; cleared at the user's last disconnect.
  std::unordered_set<std::string> idle;
  // Each user's current activity object, at most one pair per user, in insertion order.
  std::vector<std::pair<std::string, json::Value>> activities;
  // The "displayName" last read per user; an empty entry counts as not cached.
  std::unordered_map<std::string, std::string> display_names;
  // Cluster mode only (empty otherwise): the other servers of the installation that hold sockets
  // of a user, a key while there is one; and, per user, the database's stamp of the idle mark and
  // activity last applied (`idle` and `activities` then mirror the installation's). Whoever adds
  // or removes a key of `remote` calls remote_changed().
  std::unordered_map<std::string, std::vector<std::string>> remote;
  // Counts the removals from `remote` made on notices: a merge of what the database said before
  // one of them happened would bring back what it removed, so such a merge is skipped.
  std::uint64_t remote_removals = 0;
  std::unordered_map<std::string, std::int64_t> state_stamps;

  // Presence publications are prepared in batches (publish_presence): the ones that arrive while
  // a batch reads and writes the database wait and go together into the next. Behind their own
  // lock, never held together with `mu`.
  struct Publication;
  // A user's prepared publications not yet sent, and the preference the latest batch read.
  // Their notices go out one at a time under `send_mu`, each with the status the registry gives
  // when it is sent, so the last notice of a user shows the state after the last change. Under
  // `mu` except `send_mu`, which is taken before `mu` (never the other way) and held only for
  // in-memory work and the queuing of the two notices. An entry lives while `pending` > 0.
  struct Sending {
    std::mutex send_mu;
    std::uint64_t pending = 0;
    std::string preference;
  };
  std::unordered_map<std::string, Sending> sending;
  std::mutex batch_mu;
  std::condition_variable batch_done;
  bool batch_running = false;
  std::vector<Publication*> batch_waiting;

  // Whether the user has a socket here or (cluster mode) on another server; the caller holds the
  // lock.
  bool connected_locked(const std::string& user_id) const;

  // The users with at least one socket (no defined order; a copy of online_users()). Takes the lock.
  std::vector<std::string> online_user_ids();
  // The same list, shared: listed once and handed out until a user comes online or goes offline,
  // so that an announcement neither copies every online id nor indexes them anew. Takes the lock.
  std::shared_ptr<const OnlineUsers> online_users();
  // The same for a caller that already holds the lock.
  std::shared_ptr<const OnlineUsers> online_users_locked();
  // Cluster mode: the users with a socket on this server (all of online_users() otherwise), shared
  // in the same way. Takes the lock.
  std::shared_ptr<const OnlineUsers> local_online_users();
  // After a key of `connections` was added or removed; the caller holds the lock.
  void online_changed() {
    online_.reset();
    local_online_.reset();
  }
  // After a key of `remote` was added or removed (the users with a socket here stay as they are);
  // the caller holds the lock.
  void remote_changed() { online_.reset(); }

  // Activities; the caller holds the lock.
  std::optional<json::Value> activity_for(const std::string& user_id) const;
  void upsert_activity(const std::string& user_id, json::Value activity);
  void remove_activities(const std::string& user_id);

 private:
  // The users with a socket here; the caller holds the lock.
  std::vector<std::string> local_ids_locked() const;

  std::shared_ptr<const OnlineUsers> online_;        // online_users() since the last change
  std::shared_ptr<const OnlineUsers> local_online_;  // local_online_users() since the last change
};
// The state's `presence` slot holds it.
template <>
struct SlotContent<PresenceSlot> {
  using type = PresenceRegistry;
};

// Recomputes the user's effective status from the stored preference, the open sockets and the
// idle mark, stores it when it changed, and sends "presence:update" to the presence audience and
// "presence:self" to the user. Never fails; a missing user row sends nothing. Publications that
// overlap share their statements: one read of the users, one write of the changed statuses and
// one audience statement for all of them. Each publication sends its own two notices; the status
// they carry is the one at the moment they are sent, and one user's notices are sent one after
// another, so whoever hears a user last hears the current state. Returns once both are queued.
void publish_presence(const AppState& state, const std::string& user_id);

}  // namespace kovra
