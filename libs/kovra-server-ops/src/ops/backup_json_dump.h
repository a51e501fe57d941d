// The portable JSON dump "kovra-postgres-json-v1": every row of every table of schema public in
// one JSON document, written when no pg_dump is at hand, and its loader.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::pg {
class Session;
class Lease;
}  // namespace platform::pg

namespace kovra::ops {

inline constexpr std::string_view JSON_DUMP_FORMAT = "kovra-postgres-json-v1";
inline constexpr std::string_view MSG_JSON_DUMP_INVALID = "Taşınabilir veritabanı yedeği geçersiz.";
// The dump names tables, but the target database has none of them: it was never migrated.
inline constexpr std::string_view MSG_JSON_DUMP_NO_SCHEMA =
    "Hedef veritabanında Kovra Server tabloları yok; önce veritabanı şemasını oluştur (migrate).";
inline constexpr std::size_t JSON_DUMP_BATCH_ROWS = 500;

// ---------------------------------------------------------------------------------------------
// Writer

// The select-list expression for one column (name unquoted; type name, category and element
// type kind as in pg_type).
std::string json_dump_column_expr(std::string_view column, std::string_view type_name, std::string_view category,
                                  std::optional<std::string_view> element_kind);

// Writes the dump of the database at `database_url` ("schema" parameter dropped) to `file`, in
// one repeatable-read, read-only transaction so that every table is read at the same moment.
// Blocking; run it on ops_runtime().
void write_json_dump(const std::string& database_url, const std::filesystem::path& file);

// ---------------------------------------------------------------------------------------------
// Value helpers

// Base64 of both alphabets, padding optional, other bytes skipped, stopping at "="; never fails.
std::string decode_base64_lenient(std::string_view text);
// A text's characters, "null" for null, else the compact JSON text.
std::string json_value_text(const platform::json::Value& value);

// The column value a dump value stands for: a {"$kovra": "bigint" | "buffer", "value": ...}
// wrapper becomes the text of the integer or the "\x..." hex text of the bytes; any other value is
// returned unchanged. Only column values are wrappers: nothing inside arrays or objects is
// decoded, so JSON documents stored by users come back exactly as they were.
platform::json::Value decode_dump_value(const platform::json::Value& value);

// ---------------------------------------------------------------------------------------------
// Loader

// One table of the load order.
struct DumpTable {
  std::string name;
  const platform::json::Value* rows = nullptr;  // the dump's "rows" array
};

// Parents before children by the foreign keys (child, parent) among the tables; references of a
// table to itself hold nothing back; tables of a cycle follow in dump order.
std::vector<DumpTable> order_dump_tables(const std::vector<DumpTable>& pending,
                                         const std::vector<std::pair<std::string, std::string>>& edges);

// A foreign key of a table to itself: the referencing and the referenced columns.
struct SelfReference {
  std::vector<std::string> columns;
  std::vector<std::string> referenced;
};

// The positions of `rows` (decoded row objects) ordered so that a row comes after the rows of
// the same table it refers to; otherwise dump order. Rows of a reference cycle keep dump order.
std::vector<std::size_t> order_self_referencing_rows(const std::vector<platform::json::Value>& rows,
                                                     const std::vector<SelfReference>& references);

// NOT NULL columns of type json or jsonb, with that type's name.
using DocumentColumns = std::unordered_map<std::string, std::string>;

// Inserts one batch (rows with exactly `columns` as keys) with a single statement. A JSON null in
// one of `not_null_documents` is stored as the JSON value null (the dump writes both SQL NULL and
// the document null as null; only the latter fits such a column).
void insert_json_rows(platform::pg::Session& tx, const std::string& table, const std::vector<std::string>& columns,
                      const std::vector<platform::json::Value>& rows,
                      const DocumentColumns* not_null_documents = nullptr);

// Empties the dump's tables and fills them again, in one transaction on `connection` (which must
// have none open). Throws MSG_JSON_DUMP_NO_SCHEMA when the dump names tables and the database
// has none of them.
void restore_json_dump(platform::pg::Lease& connection, const platform::json::Value& tables);

// Reads and checks the dump file, connects once and loads it. Blocking.
void read_json_dump(const std::string& database_url, const std::filesystem::path& file);

// read_json_dump on ops_runtime(); blocks the calling thread until it is done.
void restore_json_dump_blocking(const std::string& database_url, const std::filesystem::path& file);

}  // namespace kovra::ops
