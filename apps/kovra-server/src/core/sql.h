// The statement helpers every module runs its queries through: failures become the internal
// error (cause logged), statement text is put together from shared parts, and the JSON text the
// database builds is read back.
//
// The rule: a handler, and whatever it calls, runs each statement through these helpers:
// sql_all, sql_one and sql_exec for one statement (on the state's pool, or on a lease or a
// transaction it holds), sql_lease for several on one connection, sql_transaction for several in
// one transaction, and sql_call around a helper that works on the pool it was given. A database
// failure then becomes the internal error, whichever statement failed. The pool and its sessions
// are called directly only where the failure is dealt with on the spot (a catch that drops it or
// answers otherwise) and in the work that runs outside a request: realtime events, background
// tasks and start-up. Either way the statements are written, and run, in a feature's store
// (*_store.h, *_store.cpp), which its routes and the rest of the feature call.
#pragma once

#include "core/error.h"
#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

// The current UTC time cut to whole milliseconds, as "YYYY-MM-DD HH:MM:SS.mmm" (a timestamp
// parameter).
std::string utc_now_millis_text();
// Reads the JSON text of a text[] column (to_json(col)) into its strings; a non-string element
// or malformed text yields what could be read.
std::vector<std::string> parse_json_text_array(std::string_view text);
// Statements whose database failures become the internal error (cause logged), as every
// operation of these modules answers them.
std::vector<pg::Row> sql_all(pg::Session& db, std::string_view sql, const pg::Params& params = {});
std::vector<pg::Row> sql_all(const AppState& state, std::string_view sql, const pg::Params& params = {});
std::optional<pg::Row> sql_one(pg::Session& db, std::string_view sql, const pg::Params& params = {});
std::optional<pg::Row> sql_one(const AppState& state, std::string_view sql, const pg::Params& params = {});
pg::Result sql_exec(pg::Session& db, std::string_view sql, const pg::Params& params = {});
pg::Result sql_exec(const AppState& state, std::string_view sql, const pg::Params& params = {});
pg::Lease sql_lease(const AppState& state);
// Runs `body`, which calls the pool or a session itself; a database failure becomes the internal
// error.
template <class F>
auto sql_call(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}
// Whether `e` is a unique violation of the index or constraint `name` (the server names it in its
// message).
bool unique_violation_of(const pg::Error& e, std::string_view name);
// Runs `body` as sql_call does, calling the pool or a session itself, except that a unique
// violation of one of the indexes `names` makes it return false (true when `body` ran through):
// the write that a concurrent one beat to the key, for its caller to answer as the key's owner.
template <class F>
bool sql_call_unless_taken(std::initializer_list<std::string_view> names, F&& body) {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const pg::Error& e) {
    for (std::string_view name : names) {
      if (unique_violation_of(e, name)) return false;
    }
    throw internal_error(e);
  }
}
// Runs `body` in a transaction of the pool (committed when it returns); a database failure,
// the commit's included, becomes the internal error.
template <class F>
auto sql_transaction(const AppState& state, F&& body) {
  return sql_call([&] { return state.db->transaction(std::forward<F>(body)); });
}
// The statement text made of the parts, in order (shared select-list expressions inside).
std::string join_sql(std::initializer_list<std::string_view> parts);
// The statement text with every occurrence of each hole replaced by its value, hole by hole in
// the order given (a statement shared by several callers with their own fragments inside).
std::string fill_sql(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> holes);
// Parses JSON text built by the database; throws when it is not JSON.
json::Value parse_db_json(std::string_view text);
// The parse_db_json of each row's first column, as an array in row order.
json::Value parse_db_json_rows(const std::vector<pg::Row>& rows);
// Appends the rows' first column (JSON text built by the database) as one compact JSON array,
// without building the values.
void append_json_rows(std::string& out, const std::vector<pg::Row>& rows);
void append_json_rows(std::string& out, const pg::Result& rows);
// The same, last row first: a page read newest first and answered oldest first.
void append_json_rows_reversed(std::string& out, const std::vector<pg::Row>& rows);
// TIMESTAMP(3) text ("2026-10-05 14:03:09.120") of a Unix time in milliseconds, in UTC.
std::string sql_timestamp(std::int64_t unix_millis);

}  // namespace kovra
