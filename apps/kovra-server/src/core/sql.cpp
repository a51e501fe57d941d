// The statement helpers of every module: failures become the internal error, statement texts are
// put together from shared parts, and the JSON text the database builds is read back.
#include "core/sql.h"

#include "core/clock.h"
#include "text/time.h"

#include <stdexcept>

namespace kovra {

std::string utc_now_millis_text() { return platform::text::utc_sql_millis(now_millis()); }

// Only pg::Error is translated here; anything else thrown passes through unchanged. The overload
// taking the state borrows a connection and ends up here, so both forms answer a failed statement
// alike.
std::vector<pg::Row> sql_all(pg::Session& db, std::string_view sql, const pg::Params& params) {
  try {
    return db.fetch_all(sql, params);
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

std::optional<pg::Row> sql_one(pg::Session& db, std::string_view sql, const pg::Params& params) {
  try {
    return db.fetch_optional(sql, params);
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

pg::Result sql_exec(pg::Session& db, std::string_view sql, const pg::Params& params) {
  try {
    return db.exec(sql, params);
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

bool unique_violation_of(const pg::Error& e, std::string_view name) {
  if (!e.unique_violation()) return false;
  // An error that carries the constraint field is decided by that field alone, by exact
  // comparison; the message is searched only when the field is empty.
  if (!e.constraint().empty()) return e.constraint() == name;
  // Without the field (an error that did not come from the server's result), the name stands
  // quoted in the message: duplicate key value violates unique constraint "X".
  std::string quoted = "\"";
  // Both quotes belong to the search text, so a name is not found inside a longer one:
  // "users_email" with its quotes does not occur in a message about "users_email_key".
  quoted += name;
  quoted += '"';
  return std::string_view(e.what()).find(quoted) != std::string_view::npos;
}

// Waiting for a connection can fail too, and that failure is translated here, before any statement
// runs.
pg::Lease sql_lease(const AppState& state) {
  try {
    return state.db->acquire();
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

// The lease lasts for this one call, so two calls in a row may run on different connections.
// Statements that depend on each other's session or transaction need one sql_lease or
// sql_transaction around them.
std::vector<pg::Row> sql_all(const AppState& state, std::string_view sql, const pg::Params& params) {
  pg::Lease db = sql_lease(state);
  return sql_all(db, sql, params);
}

std::optional<pg::Row> sql_one(const AppState& state, std::string_view sql, const pg::Params& params) {
  pg::Lease db = sql_lease(state);
  return sql_one(db, sql, params);
}

pg::Result sql_exec(const AppState& state, std::string_view sql, const pg::Params& params) {
  pg::Lease db = sql_lease(state);
  return sql_exec(db, sql, params);
}

// Nothing is put between the parts: each brings its own spaces and quotes, as those of
// lock_rows_by_id do. The first pass sums the sizes so that the text is allocated once.
std::string join_sql(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out.append(part.data(), part.size());
  return out;
}

// Holes are filled one after another over the whole text, so a value may itself contain a hole
// that comes later in the list. With {a} giving "{b}" and then {b} giving "c", the text "{a}" ends
// as "c"; in the opposite order it ends as "{b}".
std::string fill_sql(std::string_view text,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> holes) {
  std::string out(text);
  for (const auto& [hole, value] : holes) {
    // The search resumes behind the inserted value, so a value that contains its own hole is not
    // expanded again. For hole $X and value t.$X, "$X,$X" becomes "t.$X,$X" and the search goes on
    // at 4, finding the second hole at 5.
    for (std::size_t at = 0; (at = out.find(hole, at)) != std::string::npos; at += value.size())
      out.replace(at, hole.size(), value);
  }
  return out;
}

json::Value parse_db_json(std::string_view text) {
  auto value = json::parse(text);
  // This is not a pg::Error, so sql_call and sql_transaction let it through instead of turning it
  // into the internal error.
  if (!value) throw std::runtime_error("database answered text that is not JSON");
  return std::move(*value);
}

json::Value parse_db_json_rows(const std::vector<pg::Row>& rows) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) out.push_back(parse_db_json(row.text(0)));
  return out;
}

namespace {

// A template, so that a vector of rows, a pg::Result and ReversedRows share one loop. The array is
// added behind what `out` already holds, and no rows give "[]".
template <class Rows>
void append_first_columns(std::string& out, const Rows& rows) {
  std::size_t size = 0;
  // One extra byte per row for its comma, and two below for the brackets. Two rows of 8 bytes
  // reserve 8+1+8+1+2 = 20.
  for (const auto& row : rows) size += row.text(0).size() + 1;
  out.reserve(out.size() + size + 2);
  out += '[';
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out += ',';
    first = false;
    json::append_compact(out, row.text(0));
  }
  out += ']';
}

// The rows last to first. (Not std::views::reverse, which clang 14 cannot compile with this
// standard library's ranges.)
struct ReversedRows {
  // Borrowed, not copied: the view must not outlive the vector, which holds for the single call
  // that uses it.
  const std::vector<pg::Row>& rows;
  auto begin() const { return rows.rbegin(); }
  auto end() const { return rows.rend(); }
};

}  // namespace

void append_json_rows(std::string& out, const std::vector<pg::Row>& rows) { append_first_columns(out, rows); }

void append_json_rows(std::string& out, const pg::Result& rows) { append_first_columns(out, rows); }

void append_json_rows_reversed(std::string& out, const std::vector<pg::Row>& rows) {
  append_first_columns(out, ReversedRows{rows});
}

// Lenient where parse_db_json throws: text that does not parse, or is not an array, gives an empty
// list, and ["a",1,"b"] gives a and b.
std::vector<std::string> parse_json_text_array(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto value = json::parse(text);
  if (!value || !value->is_array()) return out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::string sql_timestamp(std::int64_t unix_millis) { return platform::text::utc_sql_millis(unix_millis); }

}  // namespace kovra
