/*
 * Holds the server's ban list in memory and works out which server-wide permissions a user has.
 * Bans live in one process-wide set: load_server_bans copies the "ServerBan" rows into it, and
 * is_server_banned then answers from memory without a query. Permissions are read from the
 * database on each call: ownership first, then the granted codes, then the project creation
 * setting, with the result filtered through the fixed catalogue. The permission queries turn a
 * pg::Error into internal_error.
 */
#include "server_admin.h"

#include <algorithm>
#include <mutex>

#include "auth.h"
#include "error.h"
#include "instance.h"
#include "js.h"

namespace kovra {

bool BannedUsers::contains(const std::string& user_id) const {
  // A shared lock lets lookups run side by side; insert and erase take the same mutex exclusively.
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
  // The local static is built once, on the first call, even when several threads arrive together.
  static BannedUsers set;
  return set;
}

bool is_server_banned(const std::string& user_id) { return banned_users().contains(user_id); }

void load_server_bans(const std::shared_ptr<pg::Pool>& db) {
  // Only adds ids: one already in the set stays there even if its row is gone. A pg::Error is not
  // translated here and reaches the caller.
  auto rows = db->fetch_all(R"(SELECT "userId" FROM "ServerBan")");
  for (const auto& row : rows) banned_users().insert(row.str(0));
}

const std::vector<ServerPermissionInfo>& server_permission_catalogue() {
  // The order here is the order in which server_permissions_of returns codes, and a code missing
  // from this list is never returned by it.
  static const std::vector<ServerPermissionInfo> catalogue = {
      {"project.create", "Proje oluştur", "Yeni proje (topluluk) açabilir."},
      {"server.view_all", "Her şeyi gör", "Sunucudaki bütün projeleri (üyesi olmadıkları dahil) görür."},
      {"server.manage_users", "Kişileri yönet", "Oturumları kapatır, iki adımlı doğrulamayı sıfırlar."},
      {"server.ban", "Sunucudan yasakla", "Kişiyi sunucudan yasaklar ve yasağı kaldırır."},
      {"server.manage_projects", "Projeleri yönet",
       "Her projeye girer, sahipliği devreder, siler, geri yükler, kalıcı siler."},
      {"server.settings", "Sunucu ayarları", "Sunucu adı, kayıt kuralı ve proje açma kuralı."},
      {"server.admin", "Sunucu yöneticisi", "Bütün sunucu yetkileri; başkalarına yetki verir."},
  };
  return catalogue;
}

bool is_server_owner(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  try {
    // Being OWNER of any one organization is enough; the query does not look at which organization
    // it is.
    auto row = db->fetch_optional(
        R"(SELECT EXISTS (SELECT 1 FROM "User" WHERE "id" = $1 AND "role" = 'ADMIN')
               OR EXISTS (SELECT 1 FROM "OrganizationMember" WHERE "userId" = $1 AND "role" = 'OWNER'))",
        {user_id});
    return row && row->boolean(0);
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

std::vector<std::string> granted_server_permissions(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  try {
    std::vector<std::string> out;
    for (const auto& row : db->fetch_all(R"(SELECT "permission" FROM "ServerPermission" WHERE "userId" = $1)",
                                         {user_id})) {
      out.push_back(row.str(0));
    }
    return out;
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

std::vector<std::string> server_permissions_of(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  const auto& catalogue = server_permission_catalogue();
  std::vector<std::string> held;
  // An owner holds every code, so the query for granted codes is skipped for him.
  bool all = is_server_owner(db, user_id);
  if (!all) {
    held = granted_server_permissions(db, user_id);
    // The stored code "server.admin" counts as holding the whole catalogue, just like ownership.
    all = std::find(held.begin(), held.end(), "server.admin") != held.end();
  }
  const auto holds = [&](std::string_view code) {
    return all || std::find(held.begin(), held.end(), code) != held.end();
  };
  bool project_create = holds("project.create");
  // The setting is read only when the code is not held already. With no row the fallback
  // "permission" applies, so the user then needs a grant.
  if (!project_create) project_create = get_instance_setting(db, "projectCreation", "permission") == "everyone";

  std::vector<std::string> out;
  for (const auto& entry : catalogue) {
    // Walking the catalogue drops stored codes it does not know. With "server.ban" and "old.code"
    // granted and projectCreation "everyone", the result is "project.create", "server.ban".
    if (entry.id == "project.create" ? project_create : holds(entry.id)) out.emplace_back(entry.id);
  }
  return out;
}

void join_default_organization(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  try {
    // Picks the oldest organization, and only for a user with no membership anywhere; with no
    // organization at all nothing is inserted. ON CONFLICT keeps a row that a parallel call has
    // just added from raising an error.
    db->exec(R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "permissions", "deniedPermissions", "joinedAt")
                SELECT o."id", $1, 'MEMBER'::"OrganizationRole", '{}'::TEXT[], '{}'::TEXT[], $2::TIMESTAMP(3)
                FROM "Organization" o
                WHERE NOT EXISTS (SELECT 1 FROM "OrganizationMember" m WHERE m."userId" = $1)
                ORDER BY o."createdAt" ASC
                LIMIT 1
                ON CONFLICT DO NOTHING)",
             {user_id, sql_timestamp(now_millis())});
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

}  // namespace kovra
