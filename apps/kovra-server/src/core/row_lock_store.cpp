// The row locks a transaction takes before it writes several rows of one table.
#include "core/row_lock_store.h"

#include "core/sql.h"

namespace kovra {

void lock_rows_by_id(pg::Session& tx, std::string_view table, std::string_view condition, const pg::Params& params) {
  sql_exec(tx, join_sql({R"(SELECT 1 FROM ")", table, R"(" WHERE )", condition, " ORDER BY id FOR NO KEY UPDATE"}),
           params);
}

}  // namespace kovra
