// The statement of the bearer check.
#include "accounts/bearer_store.h"

namespace kovra {

bool user_row_exists(pg::Pool& db, const std::string& user_id) {
  return db.fetch_optional(R"(SELECT 1 FROM "User" WHERE id = $1)", {user_id}).has_value();
}

}  // namespace kovra
