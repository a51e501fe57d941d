#include "server_admin.h"

#include <mutex>

namespace kovra {

bool BannedUsers::contains(const std::string& user_id) const {
  std::shared_lock lock(mu_);
  return ids_.count(user_id) != 0;
}

void BannedUsers::insert(const std::string& user_id) {
  std::unique_lock lock(mu_);
  ids_.insert(user_id);
}

void BannedUsers::erase(const std::string& user_id) {
  std::unique_lock lock(mu_);
  ids_.erase(user_id);
}

BannedUsers& banned_users() {
  static BannedUsers set;
  return set;
}

bool is_server_banned(const std::string& user_id) { return banned_users().contains(user_id); }

void load_server_bans(const std::shared_ptr<pg::Pool>& db) {
  auto rows = db->fetch_all(R"(SELECT "userId" FROM "ServerBan")");
  for (const auto& row : rows) banned_users().insert(row.str(0));
}

}  // namespace kovra
