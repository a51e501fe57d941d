// The statements of the cluster bus: notices and payload rows, heartbeat rows, the sockets per
// user and server, the users' idle marks and activities, and the clean-up after gone servers.
#include "stream/cluster_store.h"

namespace kovra {

namespace {

// The database's stamp of a moment, in microseconds.
constexpr std::string_view STAMP_SQL = "(extract(epoch from clock_timestamp()) * 1000000)::bigint";

// "{a,b}" of array_agg's text: the ids hold no quotes, commas or braces.
std::vector<std::string> parse_pg_array(std::string_view text) {
  std::vector<std::string> out;
  // Anything shorter than the two braces yields no ids, and the substr below relies on this; "{}"
  // passes it and ends up empty as well.
  if (text.size() < 2) return out;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // PostgreSQL quotes some elements in array text. Only the outer quotes are taken off; escapes
    // inside are not undone, which is why the ids must be plain.
    if (item.size() >= 2 && item.front() == '"') item = item.substr(1, item.size() - 2);
    out.emplace_back(item);
    // The last item has no comma after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A template so that the pool and a session run the very same statement. Rows counted down to 0
// stay in the table, hence the test on sockets; a user without sockets elsewhere has no entry in
// the map.
template <class Db>
std::unordered_map<std::string, std::vector<std::string>> read_socket_holders(Db& db, const std::string& id) {
  std::unordered_map<std::string, std::vector<std::string>> remote;
  for (const auto& row : db.fetch_all(
           R"(SELECT user_id, array_agg(server_id ORDER BY server_id)::text FROM kovra_cluster.presence
                WHERE server_id <> $1 AND sockets > 0 GROUP BY user_id)",
           {id})) {
    remote.emplace(row.str(0), parse_pg_array(row.text(1)));
  }
  return remote;
}

}  // namespace

// ---- notices ----

void notify_cluster(pg::Session& conn, std::string_view channel, const std::vector<std::string>& texts,
                    const std::vector<std::string>& seqs, const std::vector<std::string>& stored,
                    const std::string& sender) {
  // MATERIALIZED has v computed once, so the INSERT and the pg_notify see the same drawn id. With
  // texts a and b, seqs 7 and 8, only b stored and id 41 drawn, a goes out as it is and b as s, q
  // 8 and r 41. The three arrays run in parallel and must be equally long, since unnest fills a
  // shorter one with NULL.
  static constexpr std::string_view sql = R"(
      WITH v AS MATERIALIZED (
        SELECT n, x, q, CASE WHEN stored::boolean THEN nextval('kovra_cluster.payload_id_seq') END AS r
        FROM unnest($2::text[], $3::text[], $4::text[]) WITH ORDINALITY AS t(x, q, stored, n)),
      rows AS (INSERT INTO kovra_cluster.payload (id, body) SELECT r, x FROM v WHERE r IS NOT NULL)
      SELECT pg_notify($1, CASE WHEN r IS NULL THEN x ELSE json_build_object('s', $5::text, 'q', q::bigint, 'r', r)::text END)
      FROM v ORDER BY n)";
  conn.exec(sql, {channel, pg::text_array(texts), pg::text_array(seqs), pg::text_array(stored), sender});
}

// The ids are selected as text so that the keys match the texts passed in. A row already deleted
// and a body that does not parse look the same to the caller: the id is missing from the map.
std::unordered_map<std::string, json::Value> read_cluster_payloads(pg::Session& session,
                                                                   const std::vector<std::string>& ids) {
  std::unordered_map<std::string, json::Value> stored;
  for (const auto& row :
       session.fetch_all("SELECT id::text, body FROM kovra_cluster.payload WHERE id = ANY($1::bigint[])",
                         {pg::text_array(ids)}))
    if (auto body = json::parse(row.text(1))) stored.emplace(row.str(0), std::move(*body));
  return stored;
}

// ---- heartbeat rows ----

void insert_cluster_server(pg::Session& session, const std::string& id, const std::string& host, int port, long pid,
                           const std::string& schema) {
  // On a conflict only the heartbeat is renewed; host, port, pid and schema keep the values of the
  // row already there.
  session.exec(R"(INSERT INTO kovra_cluster.server (id, host, port, pid, schema) VALUES ($1, $2, $3, $4, $5)
                    ON CONFLICT (id) DO UPDATE SET heartbeat_at = clock_timestamp())",
               {id, host, port, pid, schema});
}

// A plain UPDATE, not an upsert: a row the others have removed must not quietly come back, and
// zero affected rows is how this server learns of it.
bool write_cluster_heartbeat(const AppState& state, const std::string& id) {
  return state.db->exec("UPDATE kovra_cluster.server SET heartbeat_at = clock_timestamp() WHERE id = $1", {id})
             .affected() != 0;
}

// '-infinity' is earlier than any threshold, so the sweep matches whatever its silence_seconds. A
// later write_cluster_heartbeat would undo the mark, so no heartbeat may follow it.
void mark_cluster_server_left(const AppState& state, const std::string& id) {
  state.db->exec("UPDATE kovra_cluster.server SET heartbeat_at = '-infinity' WHERE id = $1", {id});
}

// Ages are measured by the database's clock, so differences between the servers' clocks do not
// matter. As the DELETE itself returns the rows, two servers sweeping at once do not both get the
// same gone server. The caller's own row is spared, however old.
std::vector<std::pair<std::string, std::string>> remove_silent_cluster_servers(const AppState& state,
                                                                               int silence_seconds,
                                                                               const std::string& id) {
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& row : state.db->fetch_all(
           R"(DELETE FROM kovra_cluster.server
                    WHERE heartbeat_at < clock_timestamp() - make_interval(secs => $1) AND id <> $2
                    RETURNING id, host || ':' || port)",
           {silence_seconds, id}))
    gone.emplace_back(row.str(0), row.str(1));
  return gone;
}

// A notice that names a deleted row can no longer be resolved by read_cluster_payloads, so
// keep_seconds must exceed the longest time a notice may wait to be read.
void delete_old_cluster_payloads(const AppState& state, int keep_seconds) {
  state.db->exec("DELETE FROM kovra_cluster.payload WHERE created_at < clock_timestamp() - make_interval(secs => $1)",
                 {keep_seconds});
}

// A call that still has its live_key is kept, however long ago it was updated.
void delete_old_cluster_calls(const AppState& state, int keep_seconds) {
  state.db->exec(R"(DELETE FROM kovra_cluster.call WHERE live_key IS NULL
                            AND updated_at < clock_timestamp() - make_interval(secs => $1))",
                 {keep_seconds});
}

// The lock has no unlock call: it goes with the commit or rollback of tx. Outside a transaction it
// would be released as soon as this statement ended.
void lock_cluster_key(pg::Session& tx, long long key) { tx.exec("SELECT pg_advisory_xact_lock($1)", {key}); }

// The first three deletes have no condition, so running this while another server is up would wipe
// that server's data too. Socket rows are checked against the heartbeat rows, so the caller's own
// survive only if its heartbeat row exists.
void clear_left_by_gone_servers(pg::Session& tx) {
  tx.exec("DELETE FROM kovra_cluster.call");
  tx.exec("DELETE FROM kovra_cluster.user_state");
  tx.exec("DELETE FROM kovra_cluster.payload");
  tx.exec("DELETE FROM kovra_cluster.presence p WHERE NOT EXISTS (SELECT 1 FROM kovra_cluster.server s WHERE s.id "
          "= p.server_id)");
}

// ---- sockets per user ----

void replace_cluster_sockets(pg::Session& tx, const std::string& id, const std::vector<std::string>& users,
                             const std::vector<std::string>& counts) {
  // The old rows go first, since the INSERT has no conflict clause; tx keeps others from seeing
  // the gap between the two. With no users, the delete is all that happens. A user must not be
  // listed twice, as server and user together are unique.
  tx.exec("DELETE FROM kovra_cluster.presence WHERE server_id = $1", {id});
  if (!users.empty())
    tx.exec(R"(INSERT INTO kovra_cluster.presence (server_id, user_id, sockets)
                   SELECT $1, u, c::integer FROM unnest($2::text[], $3::text[]) AS v(u, c))",
            {id, pg::text_array(users), pg::text_array(counts)});
}

// The database does the addition, so concurrent changes add up instead of overwriting each other:
// a stored 2 with delta -1 becomes 1. A count that reaches 0 keeps its row.
void count_cluster_sockets(const AppState& state, const std::string& id, const std::string& user_id, int delta) {
  state.db->exec(R"(INSERT INTO kovra_cluster.presence (server_id, user_id, sockets) VALUES ($1, $2, $3)
                      ON CONFLICT (server_id, user_id) DO UPDATE SET sockets = presence.sockets + EXCLUDED.sockets)",
                 {id, user_id, delta});
}

// All the server's rows are deleted, but only users whose count was above 0 are returned; the rest
// had no open sockets there.
std::vector<std::string> remove_cluster_sockets(const AppState& state, const std::string& server_id) {
  std::vector<std::string> users;
  for (const auto& row :
       state.db->fetch_all("DELETE FROM kovra_cluster.presence WHERE server_id = $1 RETURNING user_id, sockets",
                           {server_id}))
    if (row.i64(1) > 0) users.push_back(row.str(0));
  return users;
}

std::unordered_map<std::string, std::vector<std::string>> remote_socket_holders(const AppState& state,
                                                                                const std::string& id) {
  return read_socket_holders(*state.db, id);
}

// Reads inside the transaction, so it also sees what tx has changed but not yet committed.
std::unordered_map<std::string, std::vector<std::string>> remote_socket_holders(pg::Session& tx,
                                                                                const std::string& id) {
  return read_socket_holders(tx, id);
}

// ---- idle marks and activities ----

std::vector<ClusterUserState> read_cluster_user_states(const AppState& state) {
  std::vector<ClusterUserState> states;
  for (const auto& row : state.db->fetch_all(
           R"(SELECT user_id, idle, activity, (extract(epoch from changed_at) * 1000000)::bigint
                FROM kovra_cluster.user_state ORDER BY changed_at)")) {
    std::optional<json::Value> activity;
    // A NULL column and a text that does not parse both leave the activity empty, so one bad row
    // does not stop the others from being read.
    if (!row.is_null(2)) activity = json::parse(row.text(2));
    states.push_back(ClusterUserState{row.str(0), row.boolean(1), std::move(activity), row.i64(3)});
  }
  return states;
}

// Both values are replaced together: passing no activity stores NULL and does not keep the earlier
// one. The stamp returned is a fresh reading of the clock, not the changed_at column.
std::optional<std::int64_t> write_cluster_user_state(const AppState& state, const std::string& user_id, bool idle,
                                                     std::optional<std::string_view> activity) {
  static const std::string sql = R"(INSERT INTO kovra_cluster.user_state (user_id, idle, activity) VALUES ($1, $2, $3)
        ON CONFLICT (user_id) DO UPDATE SET idle = EXCLUDED.idle, activity = EXCLUDED.activity,
                                            changed_at = clock_timestamp()
        RETURNING )" + std::string(STAMP_SQL);
  auto row = state.db->fetch_optional(sql, {user_id, idle, activity});
  if (!row) return std::nullopt;
  return row->i64(0);
}

std::vector<std::pair<std::string, std::int64_t>> delete_cluster_user_states(pg::Session& tx,
                                                                             const std::vector<std::string>& user_ids) {
  // clock_timestamp() moves on within a transaction, unlike now(), so the stamp tells when the row
  // was deleted and not when tx began. RETURNING covers deleted rows only: a user without a stored
  // state is absent from the result.
  static const std::string sql =
      "DELETE FROM kovra_cluster.user_state WHERE user_id = ANY($1::text[]) RETURNING user_id, " +
      std::string(STAMP_SQL);
  std::vector<std::pair<std::string, std::int64_t>> cleared;
  for (const auto& row : tx.fetch_all(sql, {pg::text_array(user_ids)})) cleared.emplace_back(row.str(0), row.i64(1));
  return cleared;
}

}  // namespace kovra
