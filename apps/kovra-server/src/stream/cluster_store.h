// The statements of the cluster bus on the schema "kovra_cluster": the notices and their payload
// rows, the servers' heartbeat rows, the sockets each server holds per user, the users' idle marks
// and activities, and the clean-up of what gone servers left behind.
//
// They run on the pool or the session they are given, as the bus's threads call them: a failure
// is the caller's to deal with (the bus logs it and goes on).
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "pg/pg.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// ---- notices ----

// One statement for a batch of notices, in their order: each of `texts` is sent on `channel` as it
// is, or, where its `stored` flag is "true", put in a payload row (the ids drawn first, so that
// each notice can name its row) and {"s": sender, "q": its number in `seqs`, "r": the row} sent in
// its place; the rows are thus committed before any notice is delivered.
void notify_cluster(pg::Session& conn, std::string_view channel, const std::vector<std::string>& texts,
                    const std::vector<std::string>& seqs, const std::vector<std::string>& stored,
                    const std::string& sender);
// The bodies of the payload rows with those ids (decimal texts) in one query, parsed, by id; a
// body that is not JSON is left out.
std::unordered_map<std::string, json::Value> read_cluster_payloads(pg::Session& session,
                                                                   const std::vector<std::string>& ids);

// ---- heartbeat rows ----

// This server's heartbeat row; one there already (a rejoin under the same id) gets a new heartbeat.
void insert_cluster_server(pg::Session& session, const std::string& id, const std::string& host, int port, long pid,
                           const std::string& schema);
// Writes this server's heartbeat; false when its row is gone (the others took it as gone).
bool write_cluster_heartbeat(const AppState& state, const std::string& id);
// Marks this server's row as silent for ever: the next sweep of any other server takes it as gone.
void mark_cluster_server_left(const AppState& state, const std::string& id);
// Deletes the rows of the other servers silent for `silence_seconds`: each one's id and
// "host:port".
std::vector<std::pair<std::string, std::string>> remove_silent_cluster_servers(const AppState& state,
                                                                               int silence_seconds,
                                                                               const std::string& id);
// Removes the payload rows older than `keep_seconds`, and the rows of calls ended that long ago.
void delete_old_cluster_payloads(const AppState& state, int keep_seconds);
void delete_old_cluster_calls(const AppState& state, int keep_seconds);

// Within `tx`: the transaction's advisory lock of `key` (one server at a time past it).
void lock_cluster_key(pg::Session& tx, long long key);
// Within `tx`, for a server alone in the installation: the calls, user states and payload rows
// stored go (they belong to servers that are gone), and the socket rows of servers without a
// heartbeat row.
void clear_left_by_gone_servers(pg::Session& tx);

// ---- sockets per user ----

// Within `tx`: this server's socket rows replaced by the counts given (one per user, in decimal).
void replace_cluster_sockets(pg::Session& tx, const std::string& id, const std::vector<std::string>& users,
                             const std::vector<std::string>& counts);
// Adds `delta` to this server's count of the user's sockets (a row made at the first).
void count_cluster_sockets(const AppState& state, const std::string& id, const std::string& user_id, int delta);
// Deletes the socket rows of a gone server: the users it held sockets of.
std::vector<std::string> remove_cluster_sockets(const AppState& state, const std::string& server_id);
// The servers other than `id` with sockets of each user, ordered by id, as the database holds
// them now; on the pool, or within `tx`.
std::unordered_map<std::string, std::vector<std::string>> remote_socket_holders(const AppState& state,
                                                                                const std::string& id);
std::unordered_map<std::string, std::vector<std::string>> remote_socket_holders(pg::Session& tx, const std::string& id);

// ---- idle marks and activities ----

// A user's stored idle mark and activity (none when it is not stored or not JSON), with the
// database's stamp of its change in microseconds.
struct ClusterUserState {
  std::string user_id;
  bool idle = false;
  std::optional<json::Value> activity;
  std::int64_t stamp = 0;
};
// Every stored user state, oldest change first.
std::vector<ClusterUserState> read_cluster_user_states(const AppState& state);
// Stores the user's idle mark and activity (JSON text; none clears it): the stamp of the change,
// none when the statement returned no row.
std::optional<std::int64_t> write_cluster_user_state(const AppState& state, const std::string& user_id, bool idle,
                                                     std::optional<std::string_view> activity);
// Within `tx`: deletes the users' states, each one deleted with the stamp of its deletion.
std::vector<std::pair<std::string, std::int64_t>> delete_cluster_user_states(pg::Session& tx,
                                                                             const std::vector<std::string>& user_ids);

}  // namespace kovra
