// The process-wide set of users banned from the server, which the bearer check consults.
#include "accounts/bans.h"

#include "accounts/ban_store.h"

#include <iterator>
#include <mutex>

namespace kovra {

// Keeps one in-memory set of user ids behind a reader-writer lock, so that look-ups run side by
// side and wait only for a change. load_server_bans fills it from the table, and is_server_banned
// then answers from memory, without a statement.
bool BannedUsers::contains(const std::string& user_id) const {
  std::shared_lock lock(mu_);
  return ids_.count(user_id) != 0;
}

void BannedUsers::insert(const std::string& user_id) {
  std::unique_lock lock(mu_);
  ids_.insert(user_id);
}

void BannedUsers::insert_all(const std::vector<std::string>& user_ids) {
  std::unique_lock lock(mu_);
  ids_.reserve(ids_.size() + user_ids.size());
  ids_.insert(user_ids.begin(), user_ids.end());
}

void BannedUsers::erase(const std::string& user_id) {
  std::unique_lock lock(mu_);
  ids_.erase(user_id);
}

void BannedUsers::replace_all(std::vector<std::string> user_ids) {
  // Built before the lock is taken and declared ahead of it, so the old ids swapped into it are
  // freed after the unlock.
  std::unordered_set<std::string> ids(std::make_move_iterator(user_ids.begin()),
                                      std::make_move_iterator(user_ids.end()));
  std::unique_lock lock(mu_);
  ids_.swap(ids);
}

BannedUsers& banned_users() {
  static BannedUsers set;
  return set;
}

bool is_server_banned(const std::string& user_id) { return banned_users().contains(user_id); }

void load_server_bans(const std::shared_ptr<pg::Pool>& db, bool exactly) {
  // Read before the set is touched: a statement that throws leaves it unchanged.
  std::vector<std::string> ids = read_server_ban_user_ids(*db);
  if (exactly)
    banned_users().replace_all(std::move(ids));
  else
    banned_users().insert_all(ids);
}

}  // namespace kovra
