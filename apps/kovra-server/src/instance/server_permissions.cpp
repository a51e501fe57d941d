// Server permissions and their guards, the default organization and the member project JSON.
#include "instance/server_permissions.h"

#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/routes.h"
#include "core/sql.h"
#include "stream/emit.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace kovra {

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

std::vector<std::string> all_server_permissions() {
  std::vector<std::string> out;
  for (const auto& entry : server_permission_catalogue()) out.emplace_back(entry.id);
  return out;
}

bool includes_staff_permission(const std::vector<std::string>& codes) {
  return std::any_of(codes.begin(), codes.end(),
                     [](const std::string& c) { return c.size() >= 7 && c.compare(0, 7, "server.") == 0; });
}

namespace {

// The server-owner test of the user $1, as an SQL expression.
constexpr std::string_view SERVER_OWNER_TEST =
    R"(EXISTS (SELECT 1 FROM "User" WHERE "id" = $1 AND "role" = 'ADMIN')
           OR EXISTS (SELECT 1 FROM "OrganizationMember" WHERE "userId" = $1 AND "role" = 'OWNER'))";

}  // namespace

bool is_server_owner(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  return sql_call([&] {
    static const std::string sql = "SELECT " + std::string(SERVER_OWNER_TEST);
    auto row = db->fetch_optional(sql, {user_id});
    return row && row->boolean(0);
  });
}

std::vector<std::string> granted_server_permissions(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  return sql_call([&] {
    std::vector<std::string> out;
    for (const auto& row :
         db->fetch_all(R"(SELECT "permission" FROM "ServerPermission" WHERE "userId" = $1)", {user_id})) {
      out.push_back(row.str(0));
    }
    return out;
  });
}

namespace {

// What decides a user's server permissions.
struct PermissionFacts {
  bool owner = false;
  bool everyone_creates = false;
  std::vector<std::string> held;
};

std::vector<std::string> effective_permissions(const PermissionFacts& facts) {
  const bool all = facts.owner || contains(facts.held, "server.admin");
  const auto holds = [&](std::string_view code) { return all || contains(facts.held, code); };
  const bool project_create = holds("project.create") || facts.everyone_creates;
  std::vector<std::string> out;
  for (const auto& entry : server_permission_catalogue()) {
    if (entry.id == "project.create" ? project_create : holds(entry.id)) out.emplace_back(entry.id);
  }
  return out;
}

// The facts of every listed user in one round trip: one row per granted code (a single row with
// a null code for a user without any), each with the owner test and the "projectCreation"
// setting. Users in the order listed, each once.
std::vector<std::pair<std::string, PermissionFacts>> permission_facts(const std::shared_ptr<pg::Pool>& db,
                                                                      const std::vector<std::string>& user_ids) {
  std::vector<std::pair<std::string, PermissionFacts>> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& id : user_ids) {
    if (index.emplace(id, out.size()).second) out.emplace_back(id, PermissionFacts{});
  }
  if (out.empty()) return out;
  sql_call([&] {
    static const std::string sql = R"(SELECT i."id",
               EXISTS (SELECT 1 FROM "User" u WHERE u."id" = i."id" AND u."role" = 'ADMIN')
                 OR EXISTS (SELECT 1 FROM "OrganizationMember" m WHERE m."userId" = i."id" AND m."role" = 'OWNER'),
               (SELECT "value" FROM "InstanceSetting" WHERE "key" = 'projectCreation'),
               p."permission"
        FROM unnest($1::TEXT[]) AS i("id") LEFT JOIN "ServerPermission" p ON p."userId" = i."id")";
    for (const auto& row : db->fetch_all(sql, {pg::text_array(user_ids)})) {
      const auto it = index.find(row.str(0));
      if (it == index.end()) continue;
      PermissionFacts& facts = out[it->second].second;
      facts.owner = row.boolean(1);
      facts.everyone_creates = row.text(2) == "everyone";
      if (!row.is_null(3)) facts.held.push_back(row.str(3));
    }
  });
  return out;
}

}  // namespace

std::vector<std::string> server_permissions_of(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  return effective_permissions(permission_facts(db, {user_id}).front().second);
}

std::vector<std::string> require_server_permission(const std::shared_ptr<pg::Pool>& db, const std::string& user_id,
                                                   std::string_view code) {
  std::vector<std::string> held = server_permissions_of(db, user_id);
  if (contains(held, code)) return held;
  std::string label(code);
  for (const auto& info : server_permission_catalogue()) {
    if (info.id == code) label = std::string(info.label);
  }
  ApiError error =
      mark_safe(api_error(403, "SERVER_FORBIDDEN", "Bu işlem için \"" + label + "\" sunucu yetkisi gerekli."));
  error.set("permission", std::string(code));
  throw error;
}

std::vector<std::string> require_server_staff(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  std::vector<std::string> held = server_permissions_of(db, user_id);
  if (includes_staff_permission(held)) return held;
  throw mark_safe(api_error(403, "SERVER_FORBIDDEN", "Sunucu yönetimine erişimin yok."));
}

void require_project_creation(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  if (contains(server_permissions_of(db, user_id), "project.create")) return;
  throw mark_safe(
      api_error(403, "PROJECT_CREATE_FORBIDDEN", "Proje oluşturma yetkin yok — sunucu yöneticisinden iste."));
}

void require_user_exists(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  const bool found =
      sql_call([&] { return db->fetch_optional(R"(SELECT 1 FROM "User" WHERE "id" = $1)", {user_id}).has_value(); });
  if (!found) throw api_error(404, "USER_NOT_FOUND", "Kişi bulunamadı.");
}

void guard_server_target(const std::shared_ptr<pg::Pool>& db, const std::string& caller_id,
                         const std::string& target_id, std::string_view verb) {
  require_user_exists(db, target_id);
  if (target_id == caller_id) throw api_error(409, "SELF_TARGET", "Kendini " + std::string(verb) + ".");
  if (is_server_owner(db, target_id)) {
    throw api_error(403, "OWNER_PROTECTED", "Sunucu sahibini " + std::string(verb) + ".");
  }
}

std::optional<OrganizationRef> first_organization(const std::shared_ptr<pg::Pool>& db) {
  return sql_call([&]() -> std::optional<OrganizationRef> {
    auto row = db->fetch_optional(R"(SELECT "id", "name" FROM "Organization" ORDER BY "createdAt" ASC LIMIT 1)");
    if (!row) return std::nullopt;
    return OrganizationRef{row->str(0), row->str(1)};
  });
}

void join_default_organization(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  sql_call([&] {
    pg::Lease lease = db->acquire();
    join_default_organization(lease, user_id);
  });
}

void join_default_organization(pg::Session& db, const std::string& user_id) {
  sql_call([&] {
    db.exec(
        R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "permissions", "deniedPermissions", "joinedAt")
                SELECT o."id", $1, 'MEMBER'::"OrganizationRole", '{}'::TEXT[], '{}'::TEXT[], $2::TIMESTAMP(3)
                FROM "Organization" o
                WHERE NOT EXISTS (SELECT 1 FROM "OrganizationMember" m WHERE m."userId" = $1)
                ORDER BY o."createdAt" ASC
                LIMIT 1
                ON CONFLICT DO NOTHING)",
        {user_id, sql_timestamp(now_millis())});
  });
}

void emit_server_permissions(const AppState& state, const std::string& user_id) {
  emit_server_permissions(state, std::vector<std::string>{user_id});
}

void emit_server_permissions(const AppState& state, const std::vector<std::string>& user_ids) {
  std::vector<std::pair<std::string, PermissionFacts>> facts;
  try {
    facts = permission_facts(state.db, user_ids);
  } catch (const std::exception&) {
    return;
  }
  // Users with the same list share one encoded event.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
  for (const auto& [id, user_facts] : facts) {
    std::vector<std::string> codes = effective_permissions(user_facts);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == codes; });
    if (group == groups.end()) group = groups.insert(groups.end(), {std::move(codes), {}});
    group->second.push_back(id);
  }
  for (const auto& [codes, ids] : groups) {
    emit_to_users(state, ids, events::server_permissions(codes));
  }
}

const char* const MEMBER_PROJECT_JSON_SQL = R"((jsonb_build_object(
    'id', p."id", 'name', p."name", 'slug', p."slug", 'description', p."description", 'engine', p."engine",
    'ownerId', p."ownerId", 'organizationId', p."organizationId", 'defaultChannelId', p."defaultChannelId",
    'coverUrl', p."coverUrl", 'iconUrl', p."iconUrl", 'libraryEnabled', p."libraryEnabled",
    'visibility', p."visibility", 'category', p."category", 'tagline', p."tagline",
    'createdAt', to_char(p."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
    'updatedAt', to_char(p."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
    'deletedAt', to_char(p."deletedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
    'purgeAt', to_char(p."purgeAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))
  || jsonb_build_object('role', m."role"::TEXT, 'owner', m."role" = 'OWNER', 'primaryOwner', p."ownerId" = m."userId"))::TEXT)";

}  // namespace kovra
