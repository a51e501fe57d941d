// The statements of the call rows in cluster mode: each running call is a row of
// kovra_cluster.call with the room's state as JSON text, its version, the server that owns its
// timers, and the key that makes it the only running call of its pair, voice channel or chat group
// (cleared once the call ends).
//
// They run on the pool or the transaction they are given; a failure is the caller's to deal with.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// A call's row: its id, version and state (none when the text is not JSON).
struct CallRow {
  std::string id;
  std::int64_t version = 0;
  std::optional<json::Value> state;
};

// The rows of the running calls.
std::vector<CallRow> read_live_calls(const AppState& state);
// The row that holds the key; none when no running call does.
std::optional<CallRow> read_call_by_key(const AppState& state, const std::string& live_key);
// A new row at version 1 under the key; false when a row holds the key already.
bool insert_call_row(const AppState& state, const std::string& id, const std::string& live_key,
                     const std::string& owner, const std::string& room_state);
// The running calls owned by `gone` are `owner`'s now: their ids.
std::vector<std::string> take_over_call_rows(const AppState& state, const std::string& owner, const std::string& gone);

// Within `tx`: the call's row locked for update, its version and state text; none without a row.
struct LockedCallRow {
  std::int64_t version = 0;
  std::string state;
};
std::optional<LockedCallRow> lock_call_row(pg::Session& tx, const std::string& id);
// Within `tx`: the row's new state at the next version (its key cleared when the call `ended`):
// the new version, none without a row.
std::optional<std::int64_t> write_call_row(pg::Session& tx, const std::string& id, const std::string& room_state,
                                           bool ended);

}  // namespace kovra
