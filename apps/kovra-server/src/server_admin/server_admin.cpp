#include "server_admin/server_admin.h"

#include <algorithm>
#include <mutex>

#include "accounts/auth.h"
#include "core/error.h"
#include "core/js.h"
#include "core/modules.h"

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

const std::vector<ServerPermissionInfo>& server_permission_catalogue() {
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

namespace {

// The server-owner test of the user $1, as an SQL expression.
constexpr std::string_view SERVER_OWNER_TEST =
    R"(EXISTS (SELECT 1 FROM "User" WHERE "id" = $1 AND "role" = 'ADMIN')
           OR EXISTS (SELECT 1 FROM "OrganizationMember" WHERE "userId" = $1 AND "role" = 'OWNER'))";

}  // namespace

bool is_server_owner(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  try {
    static const std::string sql = "SELECT " + std::string(SERVER_OWNER_TEST);
    auto row = db->fetch_optional(sql, {user_id});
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
  // The three facts in one round trip: one row per granted code (a single row with a null code
  // when there is none), each with the owner test and the "projectCreation" setting.
  bool owner = false;
  bool everyone_creates = false;
  std::vector<std::string> held;
  try {
    static const std::string sql = "SELECT " + std::string(SERVER_OWNER_TEST) + R"(,
               (SELECT "value" FROM "InstanceSetting" WHERE "key" = 'projectCreation'),
               p."permission"
        FROM (SELECT 1) AS one LEFT JOIN "ServerPermission" p ON p."userId" = $1)";
    const auto rows = db->fetch_all(sql, {user_id});
    for (const auto& row : rows) {
      owner = row.boolean(0);
      everyone_creates = row.text(1) == "everyone";
      if (!row.is_null(2)) held.push_back(row.str(2));
    }
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
  const bool all = owner || std::find(held.begin(), held.end(), "server.admin") != held.end();
  const auto holds = [&](std::string_view code) {
    return all || std::find(held.begin(), held.end(), code) != held.end();
  };
  const bool project_create = holds("project.create") || everyone_creates;

  std::vector<std::string> out;
  for (const auto& entry : server_permission_catalogue()) {
    if (entry.id == "project.create" ? project_create : holds(entry.id)) out.emplace_back(entry.id);
  }
  return out;
}

void join_default_organization(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  try {
    pg::Lease lease = db->acquire();
    join_default_organization(lease, user_id);
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

void join_default_organization(pg::Session& db, const std::string& user_id) {
  try {
    db.exec(R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "permissions", "deniedPermissions", "joinedAt")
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

// Not built yet: no routes.
platform::http::Router server_admin_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra
