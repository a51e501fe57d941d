// The row locks a transaction takes before it writes several rows of one table.
#pragma once

#include "pg/pg.h"

#include <string_view>

namespace kovra {

namespace pg = platform::pg;

// Locks the rows of `table` that `condition` picks (its values in `params`) one after another in
// the order of their ids, with the lock an update takes. A transaction that writes several rows
// of one table takes them so before its first write: concurrent writers of the same rows then
// queue behind each other in one order, where writes in the orders their callers gave would wait
// on each other crosswise (a deadlock); the one that commits later wins.
void lock_rows_by_id(pg::Session& tx, std::string_view table, std::string_view condition, const pg::Params& params);

}  // namespace kovra
