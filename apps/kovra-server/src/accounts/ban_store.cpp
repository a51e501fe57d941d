// The statement of the banned-user set.
#include "accounts/ban_store.h"

namespace kovra {

std::vector<std::string> read_server_ban_user_ids(pg::Pool& db) {
  std::vector<std::string> ids;
  for (const auto& row : db.fetch_all(R"(SELECT "userId" FROM "ServerBan")")) ids.push_back(row.str(0));
  return ids;
}

}  // namespace kovra
