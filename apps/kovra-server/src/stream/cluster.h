// Cluster mode: this server is one of several that serve one installation from one database.
//
// The servers talk through PostgreSQL alone. Each keeps one connection that LISTENs on the channel
// "kovra_cluster" and one that publishes with pg_notify, in its own order: a notice names its
// server and a sequence number and carries lines such as "these users' sockets get this event" or
// "the viewers of this channel get this event", which each server works out among its own
// sockets' users (a notice too large for NOTIFY travels in a row of kovra_cluster.payload that it
// names). Every server delivers what it receives to its own sockets; the sending server has
// delivered to its own already. The truth shared between them is in the unlogged tables of the schema
// "kovra_cluster": a heartbeat row per server, the sockets each server holds per user, each
// user's idle mark and activity, the running calls. A server silent for 15 s is taken as gone by
// the first other server that deletes its row: its users' sockets count as closed.
//
// The bus is AppState's `cluster`, null when the mode is off; every hook reads `if (state.cluster)`.
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "stream/cluster_notices.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::pg {
class Session;
}

namespace kovra {

namespace json = platform::json;

class ClusterBus {
 public:
  struct Options {
    std::string database_url;
    std::string host;    // this machine, as the heartbeat row names it
    int port = 0;        // the HTTP port
    std::string schema;  // the latest migration this program knows
    std::chrono::milliseconds heartbeat{2000};
  };
  // In cluster mode: a bus (not started) for the settings' database, this host and their port;
  // null otherwise.
  static std::shared_ptr<ClusterBus> from_config(const AppConfig& config);
  explicit ClusterBus(Options options);
  ~ClusterBus();
  ClusterBus(const ClusterBus&) = delete;
  ClusterBus& operator=(const ClusterBus&) = delete;

  // A new random id at every start: a restarted server joins as another server.
  const std::string& server_id() const;

  // ---- what the modules above the stream add, before start ----

  // The notices of one kind of the catalogue (stream/cluster_notices.h) that the bus does not
  // receive itself, with the body that follows the letter: the handler runs on the listening
  // thread, one notice after another in each sender's order; it must not wait long. A kind the
  // bus receives itself, one that already has a handler and one the catalogue does not list are
  // refused: std::logic_error.
  using Handler = std::function<void(const AppState& state, const json::Value& body)>;
  void on(ClusterNoticeKind kind, Handler handler);
  // The kinds of the catalogue that nobody receives yet (start refuses to start while there is one).
  std::vector<ClusterNoticeKind> kinds_without_receiver() const;
  // Runs after the listening connection has been opened (at start and after each reconnection)
  // and this server's own rows have been written again: what a module keeps from the database
  // is read afresh (notices sent while nobody listened are lost).
  void on_resync(std::function<void(const AppState& state)> step);
  // Runs on the server that took over the cleanup of a server gone silent, after its sockets
  // were counted as closed.
  void on_server_gone(std::function<void(const AppState& state, const std::string& server_id)> step);

  // Creates the schema when missing, writes this server's heartbeat row (an installation with no
  // other live server first drops the calls and user states left by dead ones), opens the
  // listening connection with its first resync, and starts the publisher and the heartbeat.
  // Throws when the database cannot be reached, and std::logic_error (before any of it) while a
  // kind of the catalogue has no receiver.
  void start(const AppState& state);

  // Leaves the installation at once instead of after the silence (the process is about to end):
  // this server's row is marked silent and the others are told, so that the first of them to
  // hear it takes this server's sockets as closed. The heartbeat stops. Waits up to `wait` for
  // the notice to go out; false when it did not.
  bool leave(std::chrono::milliseconds wait);

  // ---- notices ----

  // Sends the notice to every other server. Notices of this server arrive in the order they
  // were published; one published inside a transaction open on this thread is sent once it has
  // committed (and not at all when it rolls back). Never fails; a notice that cannot be sent is
  // lost (logged).
  void publish(ClusterNotice notice);

  // ---- the stream's side ----

  // Held (shared) around a change of a socket count and its row; taken alone by the rewrite of
  // this server's rows, so that the rows always match the counts.
  std::shared_lock<std::shared_mutex> counting();
  // A socket of the user opened (+1) or closed (-1) here; `first_or_last` when the user's key of
  // `connections` came or went with it. Writes the row, tells the others on a first or last.
  void socket_counted(const AppState& state, const std::string& user_id, int delta, bool first_or_last);
  // Within `tx`: the other servers with sockets of every user, by the database (which may know of
  // a socket before its server's notice has arrived here).
  std::unordered_map<std::string, std::vector<std::string>> remote_online(platform::pg::Session& tx);
  // The user's idle mark or activity changed in the registry: writes what the registry holds and
  // tells the others.
  void user_state_changed(const AppState& state, const std::string& user_id);
  // Within `tx`: the users are offline in the whole installation; their idle marks and activities
  // go (in the registry as well, and on the other servers once `tx` has committed).
  void clear_user_states(const AppState& state, platform::pg::Session& tx, const std::vector<std::string>& user_ids);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
// The state's `cluster` slot holds it.
template <>
struct SlotContent<ClusterSlot> {
  using type = ClusterBus;
};

// The JSON text of a value, for a line.
std::string cluster_json(const json::Value& value);

}  // namespace kovra
