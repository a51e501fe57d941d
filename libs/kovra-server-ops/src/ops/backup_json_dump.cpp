// The JSON dump "kovra-postgres-json-v1": every table of schema public written row by row through a
// cursor, and such a dump loaded back into the schema's tables in the order of their foreign keys.
#include "ops/backup_json_dump.h"

#include "ops/migrate.h"
#include "ops/read_file.h"
#include "ops/runtime.h"
#include "ops/text.h"
#include "pg/pg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;
namespace json = platform::json;
namespace pg = platform::pg;

namespace kovra::ops {

namespace {

// Deep enough for any document a user keeps in a JSON column; the reader recurses per level.
json::ParseOptions dump_parse_options() {
  json::ParseOptions options;
  options.max_depth = 2048;
  return options;
}

// Turns a failed parse into an exception with the parser's message, so callers need no check of
// their own. The writer uses it on rows fetched from the server, the loader on the dump file and
// on name lists from the catalog.
json::Value parse_or_throw(std::string_view text) {
  json::ParseError error;
  auto value = json::parse(text, &error, dump_parse_options());
  if (!value) throw std::runtime_error(error.message());
  return std::move(*value);
}

// Writes through an 8,192-byte buffer into a file created (or emptied) with mode 0600.
class BufferedFile {
 public:
  explicit BufferedFile(const fs::path& file) : file_(file) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), file.string());
  }
  // Only closes the descriptor; bytes still in the buffer are dropped. A complete file therefore
  // needs an explicit close(), and after an exception the file may end mid-row.
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  void write(std::string_view data) {
    while (!data.empty()) {
      // Takes what fits and leaves the rest for the next round: with 8,190 bytes used, a 5-byte
      // text is split into 2 bytes, a flush, then 3 bytes. A full buffer is flushed at once, so n
      // is at least 1 here and the loop advances.
      const std::size_t n = std::min(data.size(), sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, data.data(), n);
      used_ += n;
      data.remove_prefix(n);
      if (used_ == sizeof buffer_) flush();
    }
  }

  void close() {
    flush();
    const int fd = fd_;
    // Cleared before ::close, so that the destructor does not close the same descriptor number
    // again when this throws. Call close() once: a second call would pass -1 to ::close and throw.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), file_.string());
  }

 private:
  void flush() {
    const char* p = buffer_;
    std::size_t left = used_;
    while (left > 0) {
      // A write may accept fewer bytes than asked, so the loop moves on by what was taken. An
      // interrupted call is simply repeated.
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), file_.string());
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

  fs::path file_;
  int fd_ = -1;
  char buffer_[8192];
  std::size_t used_ = 0;
};

// The schema is spelled out, so the connection's search_path has no say in which table is meant.
std::string quoted_table(std::string_view table) { return "public." + pg::quote_ident(table); }

// Yields name, type name, type category and, for types with an element type, the element's kind;
// the last is NULL otherwise. System columns have attnum below 1, and dropped columns stay in
// pg_attribute, so both are filtered out. quote_ident keeps mixed-case table names intact through
// the regclass cast.
constexpr std::string_view COLUMNS_SQL =
    "SELECT a.attname::text, t.typname::text, t.typcategory::text, et.typtype::text "
    "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_type et ON et.oid = t.typelem AND t.typelem <> 0 "
    "WHERE a.attrelid = ('public.' || quote_ident($1))::regclass AND a.attnum > 0 AND NOT a.attisdropped "
    "ORDER BY a.attnum";

constexpr std::string_view DUMP_CURSOR = "kovra_dump_rows";
// The cursor's name is written out here as well as in DUMP_CURSOR; change both together.
constexpr std::string_view FETCH_SQL = "FETCH FORWARD 1000 FROM kovra_dump_rows";

}  // namespace

// =============================================================================================
// Writer

std::string json_dump_column_expr(std::string_view column, std::string_view type_name, std::string_view category,
                                  std::optional<std::string_view> element_kind) {
  // The result carries no alias. write_json_dump adds the column's own name, since an expression
  // such as to_char(...) would otherwise give the JSON key another name.
  const std::string q = pg::quote_ident(column);
  // The quoted part of the pattern is copied literally, so 5 March 2024 becomes
  // "2024-03-05T00:00:00.000Z".
  if (type_name == "date") return "to_char(" + q + ", 'YYYY-MM-DD\"T00:00:00.000Z\"')";
  // As text these become JSON strings, and no digit depends on how a JSON reader stores numbers:
  // 9007199254740993, for one, does not fit a double exactly.
  if (type_name == "int8" || type_name == "money" || type_name == "numeric") return q + "::text";
  // Bytes travel in a "$kovra" wrapper that decode_dump_value undoes. The CASE keeps SQL NULL a
  // plain null instead of a wrapper around null, and translate removes the line breaks
  // PostgreSQL's encode puts into long base64.
  if (type_name == "bytea") {
    return "CASE WHEN " + q +
           " IS NULL THEN NULL ELSE json_build_object('$kovra', 'buffer', 'value', translate(encode(" + q +
           ", 'base64'), E'\\n', '')) END";
  }
  // The Z is a literal here and nothing is converted: the column has no zone, and PostgreSQL
  // ignores one when it reads the text back into a timestamp, so the clock time stays as it was.
  if (type_name == "timestamp") return "to_char(" + q + ", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
  // Converted to UTC first, which makes the literal Z true whatever the session's time zone:
  // 15:00+03 is written as 12:00Z.
  if (type_name == "timestamptz") return "to_char(" + q + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
  // An array of enum values is written as PostgreSQL's array text, such as "{red,blue}", which
  // json_populate_recordset hands to the array type's input function on loading.
  if (category == "A" && element_kind && *element_kind == "e") return q + "::text";
  return q;
}

void write_json_dump(const std::string& database_url, const fs::path& file) {
  std::unique_ptr<pg::Lease> connection = connect_database(database_url);
  // One snapshot for the whole dump: rows that refer to each other are read at the same moment.
  std::unique_ptr<pg::Transaction> tx = connection->begin(pg::Isolation::repeatable_read, true);

  // Sorted by name only to give the file a steady order. Foreign keys play no part here;
  // restore_json_dump works out the loading order itself.
  std::vector<std::string> tables;
  for (const auto& row :
       tx->fetch_all("SELECT tablename::text FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename")) {
    tables.push_back(row.str(0));
  }

  // Opened after the connection and the table list have succeeded, so a failure there does not
  // empty a file already at this path.
  BufferedFile out(file);
  out.write("{\"format\":\"kovra-postgres-json-v1\",\"tables\":[");
  std::string text;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const std::string& table = tables[t];
    if (t) out.write(",");
    std::vector<std::string> items;
    for (const auto& col : tx->fetch_all(COLUMNS_SQL, {table})) {
      // Stays empty for types without an element type, which json_dump_column_expr takes as "not
      // an enum array".
      std::optional<std::string_view> element;
      if (!col.is_null(3)) element = col.text(3);
      items.push_back(json_dump_column_expr(col.text(0), col.text(1), col.text(2), element) + " AS " +
                      pg::quote_ident(col.text(0)));
    }
    text.clear();
    text += "{\"name\":";
    json::write_to(text, json::Value(table));
    text += ",\"rows\":[";
    out.write(text);

    if (!items.empty()) {
      // "x.*", not "x": a column named x would otherwise be taken for the row.
      std::string select = "SELECT row_to_json(x.*)::text FROM (SELECT ";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) select += ", ";
        select += items[i];
      }
      select += " FROM " + quoted_table(table) + ") x";
      // A cursor keeps one table's rows out of memory; they come in batches.
      tx->exec_script("DECLARE " + std::string(DUMP_CURSOR) + " NO SCROLL CURSOR FOR " + select);
      bool first = true;
      // Only an empty batch ends the loop: 2,500 rows arrive as 1,000, 1,000 and 500, and a fourth
      // fetch finds nothing.
      for (;;) {
        const pg::Result batch = tx->exec(FETCH_SQL);
        if (batch.empty()) break;
        for (const auto& row : batch) {
          text.clear();
          if (!first) text += ',';
          first = false;
          // Each row is parsed and written again, so the file holds the JSON writer's own form,
          // and a row the parser rejects stops the dump instead of ending up in it.
          json::write_to(text, parse_or_throw(row.text(0)));
          out.write(text);
        }
      }
      // The next table declares a cursor of the same name in the same transaction, which fails
      // while this one is open.
      tx->exec_script("CLOSE " + std::string(DUMP_CURSOR));
    } else {
      // A table without columns has nothing to select, so just its row count is kept, as empty
      // objects: three rows give {},{},{}.
      const auto count = tx->fetch_all("SELECT count(*) FROM " + quoted_table(table)).at(0).i64(0);
      for (std::int64_t i = 0; i < count; ++i) out.write(i ? ",{}" : "{}");
    }
    out.write("]}");
  }
  out.write("]}");
  // Flushes and closes explicitly, so that a failed last write is thrown rather than lost in the
  // destructor.
  out.close();
  tx->commit();
}

// =============================================================================================
// Value helpers

std::string decode_base64_lenient(std::string_view text) {
  // Collects 6 bits per character and emits a byte whenever 8 are there. For "TQ==", T is 19 and Q
  // is 16, giving 12 bits with the value 1232; shifted right by 4 that is 77, the byte "M". The 4
  // bits left over are dropped.
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      // Both the standard and the URL-safe alphabet are accepted, even mixed in one text.
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      // Line breaks, blanks and other foreign characters are skipped rather than reported.
      continue;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A string gives its bare content, without quotes or escapes; other values give their JSON, so the
// number 42 and the string "42" both become 42.
std::string json_value_text(const json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return value.get<std::string>();
  return json::write(value);
}

// Values that are not a wrapper of a known kind come back unchanged, including objects whose
// "$kovra" is something else. The writer above emits only "buffer"; "bigint" is understood on
// loading as well.
json::Value decode_dump_value(const json::Value& value) {
  if (!value.is_object()) return value;
  const auto tag = value.find("$kovra");
  if (tag == value.end() || !tag->is_string()) return value;
  const std::string& kind = tag->get_ref<const std::string&>();
  if (kind != "bigint" && kind != "buffer") return value;
  const auto inner = value.find("value");
  const std::string text = inner == value.end() ? std::string("null") : json_value_text(*inner);
  if (kind == "bigint") return json::Value(text);
  // The hex form PostgreSQL reads as bytea: the base64 text "TQ==" becomes "\x4d".
  return json::Value("\\x" + hex_lower(decode_base64_lenient(text)));
}

// =============================================================================================
// Loader: ordering

std::vector<DumpTable> order_dump_tables(const std::vector<DumpTable>& pending_in,
                                         const std::vector<std::pair<std::string, std::string>>& edges) {
  // Works in passes, each taking the tables that wait for no other pending table. An edge is
  // (child, parent): with (b, a) and (c, b), the input c, b, a is ordered a, then b, then c.
  std::vector<DumpTable> pending = pending_in;
  std::vector<DumpTable> order;
  while (!pending.empty()) {
    // Only names still pending can hold a table back, so a parent that is already placed or not in
    // the dump does not block its children.
    std::unordered_set<std::string> names;
    for (const auto& t : pending) names.insert(t.name);
    std::vector<DumpTable> ready, waiting;
    for (const auto& t : pending) {
      const bool held = std::any_of(edges.begin(), edges.end(), [&](const auto& edge) {
        // A table's reference to itself is left out, or the table would wait forever;
        // order_self_referencing_rows deals with it row by row.
        return edge.first == t.name && edge.second != t.name && names.count(edge.second) > 0;
      });
      (held ? waiting : ready).push_back(t);
    }
    // Nothing ready means the remaining tables refer to each other in a circle or depend on one.
    // They are appended in the order given, as another pass would change nothing.
    if (ready.empty()) {
      order.insert(order.end(), pending.begin(), pending.end());
      break;
    }
    order.insert(order.end(), ready.begin(), ready.end());
    pending = std::move(waiting);
  }
  return order;
}

namespace {

// The compact JSON of a row's values for `columns`; none when the row is no object or any of
// them is missing or null (a foreign key with a NULL part refers to nothing).
std::optional<std::string> reference_key(const json::Value& row, const std::vector<std::string>& columns) {
  // Without columns the key would be "[]" for all rows, and unrelated rows would match.
  if (!row.is_object() || columns.empty()) return std::nullopt;
  // Values keep their JSON form, so 1 and "1" stay distinct and a comma inside a string cannot
  // blur two columns. A row with org 1 and id 7 gives [1,7].
  std::string key = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto it = row.find(columns[i]);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (i) key += ',';
    json::write_to(key, *it);
  }
  key += ']';
  return key;
}

}  // namespace

std::vector<std::size_t> order_self_referencing_rows(const std::vector<json::Value>& rows,
                                                     const std::vector<SelfReference>& references) {
  const std::size_t n = rows.size();
  // parents[i] holds the indexes of the rows that row i refers to, gathered over all the
  // references. Both results and lookups use indexes into the input, which itself is not
  // reordered.
  std::vector<std::vector<std::size_t>> parents(n);
  for (const auto& ref : references) {
    std::unordered_map<std::string, std::size_t> by_key;
    for (std::size_t i = 0; i < n; ++i) {
      // Built anew for each reference, since each may point at different columns. Should a key
      // occur twice, emplace keeps the first row.
      if (auto key = reference_key(rows[i], ref.referenced)) by_key.emplace(std::move(*key), i);
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto key = reference_key(rows[i], ref.columns);
      if (!key) continue;
      const auto it = by_key.find(*key);
      // A reference to a row outside the dump adds no parent, and neither does a row that refers
      // to itself.
      if (it != by_key.end() && it->second != i) parents[i].push_back(it->second);
    }
  }

  // Depth first, parents first, without recursion (reply chains can be long).
  std::vector<std::size_t> order;
  order.reserve(n);
  std::vector<unsigned char> state(n, 0);  // 0 new, 1 on the path, 2 placed
  // Each entry is a row and the position of its next parent to look at. If row 0 refers to 1 and 1
  // to 2, the stack grows to 0, 1, 2 and the order comes out as 2, 1, 0.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  for (std::size_t start = 0; start < n; ++start) {
    if (state[start]) continue;
    state[start] = 1;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      // These are references into the stack's top entry. The emplace_back below may move the
      // entries, so node and next must not be used after it; the continue sees to that.
      auto& [node, next] = stack.back();
      if (next < parents[node].size()) {
        const std::size_t parent = parents[node][next++];
        // A parent already on the path closes a circle and is passed over, which keeps the walk
        // finite. Every row is still placed exactly once.
        if (state[parent] == 0) {
          state[parent] = 1;
          stack.emplace_back(parent, 0);
        }
        continue;
      }
      state[node] = 2;
      order.push_back(node);
      stack.pop_back();
    }
  }
  return order;
}

// =============================================================================================
// Loader: statements

void insert_json_rows(pg::Session& tx, const std::string& table, const std::vector<std::string>& columns,
                      const std::vector<json::Value>& rows, const DocumentColumns* not_null_documents) {
  // The columns must be the keys of every row passed. Empty input is normal: restore_json_dump
  // flushes an empty batch before its first row, and rows without keys end here too.
  if (columns.empty() || rows.empty()) return;
  std::string list, values;
  // Only the columns present in the rows are named, so a column the dump does not know gets its
  // default instead of NULL.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      list += ", ";
      values += ", ";
    }
    const std::string q = pg::quote_ident(columns[i]);
    list += q;
    // JSON null in a NOT NULL json/jsonb column is the document null, not SQL NULL.
    const std::string* document_type = nullptr;
    if (not_null_documents) {
      const auto it = not_null_documents->find(columns[i]);
      if (it != not_null_documents->end()) document_type = &it->second;
    }
    if (document_type) {
      // json_populate_recordset turns a JSON null into SQL NULL, which the column would reject.
      // The type goes in unquoted, so it has to be a type name from the catalog, here json or
      // jsonb.
      values += "COALESCE(" + q + ", 'null'::" + *document_type + ")";
    } else {
      values += q;
    }
  }
  // NULL::table lends the table's row type, so PostgreSQL converts each value by its column's
  // type. This is what turns the dump's texts back into numbers, dates and bytes.
  const std::string sql = "INSERT INTO " + quoted_table(table) + " (" + list + ") SELECT " + values +
                          " FROM json_populate_recordset(NULL::" + quoted_table(table) + ", $1::json)";
  std::string payload = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) payload += ',';
    json::write_to(payload, rows[i]);
  }
  payload += ']';
  tx.exec(sql, {payload});
}

namespace {

// Pairs of child and parent, the edges order_dump_tables expects. Two constraints between the same
// tables repeat a pair, which does no harm there.
constexpr std::string_view FOREIGN_KEYS_SQL =
    "SELECT child.relname::text AS child, parent.relname::text AS parent FROM pg_constraint fk "
    "JOIN pg_class child ON child.oid = fk.conrelid JOIN pg_class parent ON parent.oid = fk.confrelid "
    "JOIN pg_namespace ns ON ns.oid = child.relnamespace WHERE fk.contype = 'f' AND ns.nspname = 'public'";

// The ordinality keeps both column lists in the constraint's order, so the n-th referencing column
// belongs to the n-th referenced one. They come as JSON text for string_list to read.
constexpr std::string_view SELF_REFERENCES_SQL =
    "SELECT c.relname::text, "
    "(SELECT json_agg(a.attname::text ORDER BY k.n) FROM unnest(fk.conkey) WITH ORDINALITY AS k(attnum, n) "
    " JOIN pg_attribute a ON a.attrelid = fk.conrelid AND a.attnum = k.attnum)::text, "
    "(SELECT json_agg(a.attname::text ORDER BY k.n) FROM unnest(fk.confkey) WITH ORDINALITY AS k(attnum, n) "
    " JOIN pg_attribute a ON a.attrelid = fk.confrelid AND a.attnum = k.attnum)::text "
    "FROM pg_constraint fk JOIN pg_class c ON c.oid = fk.conrelid JOIN pg_namespace ns ON ns.oid = c.relnamespace "
    "WHERE fk.contype = 'f' AND fk.conrelid = fk.confrelid AND ns.nspname = 'public'";

// Columns of type json or jsonb (also through a domain): their values are the users' documents
// and are never taken for wrappers.
constexpr std::string_view JSON_COLUMNS_SQL =
    "SELECT c.relname::text, a.attname::text, COALESCE(bt.typname, t.typname)::text, a.attnotnull FROM pg_attribute a "
    "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace ns ON ns.oid = c.relnamespace "
    "JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN pg_type bt ON bt.oid = t.typbasetype "
    "WHERE ns.nspname = 'public' AND a.attnum > 0 AND NOT a.attisdropped "
    "AND COALESCE(bt.typname, t.typname) IN ('json', 'jsonb')";

// `all` tells decode_row which values to leave alone; `not_null` tells insert_json_rows where a
// null stands for a document.
struct TableDocuments {
  std::unordered_set<std::string> all;
  DocumentColumns not_null;  // column -> json or jsonb
};

// Empty text or anything but an array gives an empty list, for which reference_key makes no key.
std::vector<std::string> string_list(const std::string& json_text) {
  std::vector<std::string> out;
  if (json_text.empty()) return out;
  const json::Value v = parse_or_throw(json_text);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

json::Value decode_row(const json::Value& row, const std::unordered_set<std::string>* json_columns) {
  if (!row.is_object()) return row;
  // A row that is itself a wrapper decodes to a text: a row without columns, never inserted.
  if (const auto tag = row.find("$kovra");
      tag != row.end() && tag->is_string() && (*tag == "bigint" || *tag == "buffer")) {
    return decode_dump_value(row);
  }
  json::Value out = json::Value::object();
  for (const auto& [key, value] : row.items()) {
    // In a json column {"$kovra":"bigint","value":"5"} is a user's document and stays an object;
    // in another column it becomes the text "5". A null json_columns means the table has no such
    // columns.
    const bool document = json_columns && json_columns->count(key) > 0;
    json::append_member(out, key, document ? value : decode_dump_value(value));
  }
  return out;
}

std::vector<std::string> keys_of(const json::Value& row) {
  std::vector<std::string> keys;
  if (!row.is_object()) return keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  return keys;
}

}  // namespace

void restore_json_dump(pg::Lease& connection, const json::Value& tables) {
  // Emptying and refilling share this one transaction. TRUNCATE is transactional in PostgreSQL, so
  // the old rows are given up only by the commit at the end.
  std::unique_ptr<pg::Transaction> tx = connection.begin();

  std::unordered_set<std::string> existing;
  for (const auto& row : tx->fetch_all("SELECT tablename::text FROM pg_tables WHERE schemaname = 'public'")) {
    existing.insert(row.str(0));
  }

  std::vector<DumpTable> kept;
  std::size_t well_formed = 0;
  for (const auto& entry : tables) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    const auto rows = entry.find("rows");
    if (name == entry.end() || !name->is_string() || rows == entry.end() || !rows->is_array()) continue;
    ++well_formed;
    const std::string& table = name->get_ref<const std::string&>();
    // Tables the schema lacks are left out without an error. The entry points at the rows inside
    // `tables` and copies nothing, so `tables` must stay alive and unchanged until the load is
    // done.
    if (existing.count(table)) kept.push_back({table, &*rows});
  }
  // A database without any of the dump's tables has no schema: loading "nothing" would report a
  // restore that restored nothing.
  if (well_formed > 0 && kept.empty()) throw std::runtime_error(std::string(MSG_JSON_DUMP_NO_SCHEMA));

  // One statement for all tables, since PostgreSQL refuses to truncate a referenced table on its
  // own. CASCADE also empties tables that refer to these but are not in the dump.
  if (!kept.empty()) {
    std::string truncate = "TRUNCATE ";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) truncate += ", ";
      truncate += quoted_table(kept[i].name);
    }
    truncate += " RESTART IDENTITY CASCADE";
    tx->exec_script(truncate);
  }

  std::vector<std::pair<std::string, std::string>> edges;
  for (const auto& row : tx->fetch_all(FOREIGN_KEYS_SQL)) edges.emplace_back(row.str(0), row.str(1));

  std::vector<DumpTable> pending;
  for (const auto& t : kept) {
    // When the dump names a table twice, the last entry's rows win and the first entry's place is
    // kept, so the rows are not inserted twice.
    auto same = std::find_if(pending.begin(), pending.end(), [&](const DumpTable& p) { return p.name == t.name; });
    if (same != pending.end()) {
      same->rows = t.rows;
    } else {
      pending.push_back(t);
    }
  }
  const std::vector<DumpTable> order = order_dump_tables(pending, edges);

  std::unordered_map<std::string, std::vector<SelfReference>> self_refs;
  std::unordered_map<std::string, TableDocuments> json_columns;
  if (!order.empty()) {
    for (const auto& row : tx->fetch_all(SELF_REFERENCES_SQL)) {
      self_refs[row.str(0)].push_back({string_list(row.str(1)), string_list(row.str(2))});
    }
    for (const auto& row : tx->fetch_all(JSON_COLUMNS_SQL)) {
      TableDocuments& docs = json_columns[row.str(0)];
      docs.all.insert(row.str(1));
      if (row.boolean(3)) docs.not_null.emplace(row.str(1), row.str(2));
    }
  }

  for (const auto& table : order) {
    const auto json_it = json_columns.find(table.name);
    const TableDocuments* documents = json_it == json_columns.end() ? nullptr : &json_it->second;
    std::vector<json::Value> decoded;
    decoded.reserve(table.rows->size());
    // Decoded before sorting, so that both sides of a self reference are compared in the same
    // decoded form.
    for (const auto& row : *table.rows) decoded.push_back(decode_row(row, documents ? &documents->all : nullptr));

    std::vector<std::size_t> sequence;
    if (auto refs = self_refs.find(table.name); refs != self_refs.end() && !decoded.empty()) {
      // PostgreSQL checks foreign keys that are not deferred at the end of each statement, so rows
      // within one batch may refer to each other freely. Parents must come first because a table
      // can take several batches.
      sequence = order_self_referencing_rows(decoded, refs->second);
    } else {
      sequence.resize(decoded.size());
      for (std::size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
    }

    std::vector<std::string> batch_columns;
    std::vector<json::Value> batch;
    for (std::size_t index : sequence) {
      std::vector<std::string> columns = keys_of(decoded[index]);
      // One INSERT has one column list, so a batch ends when the keys change or it is full. Rows
      // with the keys id,name, then id,name, then id make two statements. The same keys in another
      // order also start a new batch.
      if (columns == batch_columns && batch.size() < JSON_DUMP_BATCH_ROWS) {
        // Moving the row out is fine because `sequence` names each index once.
        batch.push_back(std::move(decoded[index]));
        continue;
      }
      insert_json_rows(*tx, table.name, batch_columns, batch, documents ? &documents->not_null : nullptr);
      batch.clear();
      batch.push_back(std::move(decoded[index]));
      batch_columns = std::move(columns);
    }
    // The loop inserts a batch only when the next row does not fit it, so the last one is still
    // waiting here.
    insert_json_rows(*tx, table.name, batch_columns, batch, documents ? &documents->not_null : nullptr);
  }

  tx->commit();
}

void read_json_dump(const std::string& database_url, const fs::path& file) {
  const std::string text = read_whole_file(file);
  // The file is parsed and its outline checked before a connection is opened, so a damaged or
  // foreign file never reaches the truncation. `document` owns the rows that the load points into
  // and must outlive it.
  const json::Value document = parse_or_throw(text);
  const auto invalid = [] { return std::runtime_error(std::string(MSG_JSON_DUMP_INVALID)); };
  if (!document.is_object()) throw invalid();
  const auto tables = document.find("tables");
  const auto format = document.find("format");
  if (tables == document.end() || !tables->is_array()) throw invalid();
  if (format == document.end() || !format->is_string() || format->get_ref<const std::string&>() != JSON_DUMP_FORMAT) {
    throw invalid();
  }
  std::unique_ptr<pg::Lease> connection = connect_database(database_url);
  restore_json_dump(*connection, *tables);
}

void restore_json_dump_blocking(const std::string& database_url, const fs::path& file) {
  // The lambda borrows both arguments by reference, so it must have finished before this function
  // returns.
  ops_runtime().run_blocking([&] { read_json_dump(database_url, file); });
}

}  // namespace kovra::ops
