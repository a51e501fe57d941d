// The statements of the call rows in cluster mode: reading, claiming a key, taking over a gone
// server's calls, and the locked read and write of a room's section.
#include "calls/call_room_store.h"

namespace kovra {

namespace {

// Keeps the calls that servers share as rows holding a state text, a version, an owner and a live
// key. A non-null key marks a running call; ending the call clears it, which hides the row from
// the live reads and frees the key. To change a call, lock its row and write it within the same
// transaction, which raises the version by one.
CallRow call_row(const pg::Row& row) { return CallRow{row.str(0), row.i64(1), json::parse(row.text(2))}; }

}  // namespace

std::vector<CallRow> read_live_calls(const AppState& state) {
  std::vector<CallRow> calls;
  for (const auto& row :
       state.db->fetch_all("SELECT id, version, state FROM kovra_cluster.call WHERE live_key IS NOT NULL"))
    calls.push_back(call_row(row));
  return calls;
}

std::optional<CallRow> read_call_by_key(const AppState& state, const std::string& live_key) {
  auto row =
      state.db->fetch_optional("SELECT id, version, state FROM kovra_cluster.call WHERE live_key = $1", {live_key});
  if (!row) return std::nullopt;
  return call_row(*row);
}

bool insert_call_row(const AppState& state, const std::string& id, const std::string& live_key,
                     const std::string& owner, const std::string& room_state) {
  // False means that another running call holds the key, which read_call_by_key can then fetch.
  // Ended rows have a NULL key and never conflict. A repeated id is not covered by the conflict
  // target and raises an error.
  return state.db
      ->fetch_optional(
          R"(INSERT INTO kovra_cluster.call (id, live_key, owner, version, state) VALUES ($1, $2, $3, 1, $4)
             ON CONFLICT (live_key) DO NOTHING RETURNING id)",
          {id, live_key, owner, room_state})
      .has_value();
}

std::vector<std::string> take_over_call_rows(const AppState& state, const std::string& owner, const std::string& gone) {
  std::vector<std::string> ids;
  // Finding and reassigning are one statement, so if two servers take over from the same gone one,
  // each call goes to only one of them.
  for (const auto& row : state.db->fetch_all(
           "UPDATE kovra_cluster.call SET owner = $1 WHERE owner = $2 AND live_key IS NOT NULL RETURNING id",
           {owner, gone}))
    ids.push_back(row.str(0));
  return ids;
}

std::optional<LockedCallRow> lock_call_row(pg::Session& tx, const std::string& id) {
  // The row lock lasts until the transaction ends. Without it, two servers could both read version
  // 4 and one would overwrite the other's change.
  auto row = tx.fetch_optional("SELECT version, state FROM kovra_cluster.call WHERE id = $1 FOR UPDATE", {id});
  if (!row) return std::nullopt;
  return LockedCallRow{row->i64(0), row->str(1)};
}

std::optional<std::int64_t> write_call_row(pg::Session& tx, const std::string& id, const std::string& room_state,
                                           bool ended) {
  // The database counts the version up, say from 4 to 5, and returns the new value. An ended call
  // loses its key, and a later write with `ended` false leaves it NULL. A missing row gives none.
  auto row = tx.fetch_optional(
      R"(UPDATE kovra_cluster.call SET state = $2, version = version + 1, updated_at = clock_timestamp(),
                  live_key = CASE WHEN $3 THEN NULL ELSE live_key END
           WHERE id = $1 RETURNING version)",
      {id, room_state, ended});
  if (!row) return std::nullopt;
  return row->i64(0);
}

}  // namespace kovra
