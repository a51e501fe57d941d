// The process-wide set of users banned from the server, which the bearer check consults.
#pragma once

#include "core/state.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace kovra {

// BANNED_USERS: filled at start-up and changed by every ban and unban.
class BannedUsers {
 public:
  bool contains(const std::string& user_id) const;
  void insert(const std::string& user_id);
  void insert_all(const std::vector<std::string>& user_ids);
  void erase(const std::string& user_id);
  // Exactly these ids from now on.
  void replace_all(std::vector<std::string> user_ids);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> ids_;
};

BannedUsers& banned_users();
bool is_server_banned(const std::string& user_id);

// Reads every "userId" of "ServerBan" into the set; throws the database client's error. With
// `exactly`, ids no longer in the table leave the set too.
void load_server_bans(const std::shared_ptr<pg::Pool>& db, bool exactly = false);

}  // namespace kovra
