#include "access/perm.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "access/blocks.h"
#include "core/js.h"
#include "text/time.h"

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Catalogue

const std::array<PermissionDef, 29> PERMISSION_CATALOG = {{
    {"admin.panel", "Yönetim", "Yönetim panelini aç", "Genel bakış, üyeler ve kanal listesi", false},
    {"organization.manage", "Yönetim", "Projeyi düzenle",
     "Proje adını, görselini ve ayarlarını değiştir; geri dönüşümü yönet", false},
    {"member.roles", "Yönetim", "Rol ve yetki ata", "Rolleri, grup ve kişi yetkilerini düzenle", false},
    {"member.invite", "Üyeler", "Davet kodu yönet", "Projeye davet kodu oluştur ve iptal et", false},
    {"member.kick", "Üyeler", "Üye çıkar ve yasakla", "Projeden üye çıkar, yasakla ya da yasağı kaldır", false},
    {"usergroup.manage", "Üyeler", "Kullanıcı gruplarını yönet", "@devs gibi grupları oluştur ve düzenle", false},
    {"channel.view", "Kanal", "Kanalı görüntüle", "Kanalı listede gör ve mesajlarını oku", true},
    {"channel.manage", "Kanal", "Kanalları yönet", "Kanal ve kategori oluştur, düzenle, sil", true},
    {"channel.permissions", "Kanal", "Kanal izinlerini düzenle", "Bu kanala özel yetkileri değiştir", true},
    {"message.send", "Mesaj", "Mesaj gönder", "Kanala yazı yazabilir", true},
    {"message.attach", "Mesaj", "Dosya ekle", "Görsel, video ve dosya paylaşabilir", true},
    {"message.react", "Mesaj", "Tepki ver", "Mesajlara emoji tepkisi bırakabilir", true},
    {"message.forward", "Mesaj", "Mesaj ilet", "Mesajı başka bir kanala iletebilir", true},
    {"message.delete_any", "Mesaj", "Her mesajı sil", "Başkalarının mesajlarını da silebilir", true},
    {"message.delete_unlimited", "Mesaj", "Her şeyi süresiz sil",
     "Kanal, forum, thread, grup, özel mesaj ve görev yorumlarını süre sınırı olmadan silebilir", true},
    {"message.mention_all", "Mesaj", "@everyone / @here kullan", "Herkesi tek seferde etiketleyebilir", true},
    {"thread.reply", "Mesaj", "Thread’e yanıt yaz", "Konu altında yanıt bırakabilir", true},
    {"call.start", "Sesli", "Arama başlat", "Kanalda ya da kişiyle arama başlatabilir", true},
    {"voice.connect", "Sesli", "Sesli odaya katıl", "Sesli kanala bağlanabilir", true},
    {"voice.speak", "Sesli", "Konuş", "Aramada mikrofonunu açabilir", true},
    {"voice.video", "Sesli", "Kamera aç", "Aramada kamerasını açabilir", true},
    {"screen.share", "Sesli", "Ekran paylaş", "Aramada ekranını yayınlayabilir", true},
    {"screen.annotate", "Sesli", "Yayına çizim yap", "Paylaşılan ekran üzerine kalemle çizebilir", true},
    {"task.create", "Görevler", "Görev oluştur", "Panoda yeni görev açabilir, kendi görevini düzenler", false},
    {"board.manage", "Görevler", "Panoyu yönet", "Sprint açıp kapatır, herkesin görevini düzenler ve siler", false},
    {"release.publish", "Kütüphane", "Sürüm yükle ve yayınla", "Build yükler, taslakları yayınlar ve siler", false},
    {"release.download", "Kütüphane", "Sürüm indir", "Yayınlanan build’leri kütüphaneden indirip çalıştırır", false},
    {"direct.send", "Sohbet", "Bireysel mesaj gönder", "Kişilere özelden yazabilir", false},
    {"group.create", "Sohbet", "Grup sohbeti oluştur", "Yeni grup kurup kişi ekleyebilir", false},
}};

const std::array<std::string_view, 17> DEFAULT_EVERYONE_PERMISSIONS = {
    "channel.view",    "channel.manage", "message.send",  "message.attach", "message.react",   "message.forward",
    "thread.reply",    "call.start",     "voice.connect", "voice.speak",    "voice.video",     "screen.share",
    "screen.annotate", "direct.send",    "group.create",  "task.create",    "release.download"};

const PermissionDef* find_permission(std::string_view key) {
  for (const auto& def : PERMISSION_CATALOG) {
    if (def.key == key) return &def;
  }
  return nullptr;
}

namespace {

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

void append_unique(std::vector<std::string>& list, const std::string& key) {
  if (!contains(list, key)) list.push_back(key);
}

ApiError project_not_found() { return api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı."); }

}  // namespace

std::vector<std::string> normalize_permissions(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (find_permission(key) && !contains(out, key)) out.push_back(key);
  }
  return out;
}

std::vector<std::string> keep_channel_permissions(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (auto& key : normalize_permissions(keys)) {
    if (find_permission(key)->channel) out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> list_all_permissions() {
  std::vector<std::string> out;
  out.reserve(PERMISSION_CATALOG.size());
  for (const auto& def : PERMISSION_CATALOG) out.emplace_back(def.key);
  return out;
}

std::vector<std::string> parse_permission_list(const json::Value* value) {
  if (!value || !value->is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& element : *value) {
    // A non-string element stands for its JSON text, which is never a key.
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return normalize_permissions(texts);
}

std::vector<std::string> parse_channel_permission_list(const json::Value* value) {
  return keep_channel_permissions(parse_permission_list(value));
}

json::Value build_permission_catalog_json() {
  json::Value out = json::Value::array();
  for (const auto& def : PERMISSION_CATALOG) {
    json::Value entry = json::Value::object();
    json::append_member(entry, "id", std::string(def.key));
    json::append_member(entry, "group", std::string(def.group));
    json::append_member(entry, "label", std::string(def.label));
    json::append_member(entry, "hint", std::string(def.hint));
    json::append_member(entry, "channel", def.channel);
    out.push_back(std::move(entry));
  }
  return out;
}

ApiError build_permission_denied_error(std::string_view key) {
  const PermissionDef* def = find_permission(key);
  std::string name(def ? def->label : key);
  return mark_safe(api_error(403, "PERMISSION_DENIED", "Bu işlem için yetkin yok: " + name + "."));
}

// ---------------------------------------------------------------------------------------------
// Project access

bool ProjectAccess::has(std::string_view key) const { return contains(permissions, key); }

namespace {

struct MemberRow {
  std::string role;
  std::vector<std::string> permissions;
  std::vector<std::string> denied;
};

// Effective keys from the roles in their order, then the allow list, less the deny list.
void finish_access(ProjectAccess& access, const MemberRow& member) {
  access.owner = member.role == "OWNER";
  access.allow = normalize_permissions(member.permissions);
  access.role_ids.clear();
  for (const auto& role : access.roles) access.role_ids.push_back(role.id);
  if (access.owner) {
    access.deny.clear();
    access.permissions = list_all_permissions();
    return;
  }
  access.deny = normalize_permissions(member.denied);
  std::vector<std::string> keys;
  for (const auto& role : access.roles) {
    for (const auto& key : role.permissions) append_unique(keys, key);
  }
  for (const auto& key : access.allow) append_unique(keys, key);
  std::erase_if(keys, [&](const std::string& key) { return contains(access.deny, key); });
  access.permissions = std::move(keys);
}

constexpr const char* ROLES_OF_USER_SQL =
    R"(SELECT r.id, r.handle, r.name, r.color, r.everyone, r.founder, to_json(r.permissions)::text
       FROM "Role" r
       WHERE r."projectId" = $1
         AND (r.everyone
              OR EXISTS (SELECT 1 FROM "RoleMember" rm WHERE rm."roleId" = r.id AND rm."userId" = $2)
              OR EXISTS (SELECT 1 FROM "RoleGroup" rg
                         JOIN "UserGroupMember" gm ON gm."groupId" = rg."groupId"
                         WHERE rg."roleId" = r.id AND gm."userId" = $2))
       ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)";

constexpr const char* GROUPS_OF_USER_SQL =
    R"(SELECT gm."groupId" FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
       WHERE gm."userId" = $1 AND g."projectId" = $2)";

// Roles and groups of a member whose member row is already known.
ProjectAccess access_from_member(pg::Session& db, const std::string& project_id, const std::string& user_id,
                                 const MemberRow& member) {
  ProjectAccess access;
  access.user_id = user_id;
  for (const auto& row : sql_all(db, ROLES_OF_USER_SQL, {project_id, user_id})) {
    AccessRole role;
    role.id = row.str(0);
    role.handle = row.str(1);
    role.name = row.str(2);
    role.color = row.opt(3);
    role.everyone = row.boolean(4);
    role.founder = row.boolean(5);
    role.permissions = normalize_permissions(parse_json_text_array(row.text(6)));
    access.roles.push_back(std::move(role));
  }
  for (const auto& row : sql_all(db, GROUPS_OF_USER_SQL, {user_id, project_id})) access.group_ids.push_back(row.str(0));
  finish_access(access, member);
  return access;
}

MemberRow member_row_of(const pg::Row& row, std::size_t first) {
  MemberRow m;
  m.role = row.str(first);
  m.permissions = parse_json_text_array(row.text(first + 1));
  m.denied = parse_json_text_array(row.text(first + 2));
  return m;
}

}  // namespace

ProjectAccess load_project_access(pg::Session& db, const std::string& project_id, const std::string& user_id) {
  auto row = sql_one(db,
                     R"(SELECT pm.role::text, to_json(pm.permissions)::text, to_json(pm."deniedPermissions")::text
         FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."deletedAt" IS NULL)",
                     {project_id, user_id});
  if (!row) throw project_not_found();
  return access_from_member(db, project_id, user_id, member_row_of(*row, 0));
}

namespace {

// Rows tagged by kind; $1 the project, $2 the users. M their member rows (none at all when the
// project is missing or in the recycle bin); P the project's roles with their place in role order;
// R the roles other than everyone roles that a member holds, directly or through a group (repeats
// possible); G the member's groups of the project. The role and group rows are matched to the
// members by user alone, so that no plan pairs every member with every role.
constexpr const char* PROJECT_ACCESSES_SQL = R"(WITH m AS MATERIALIZED (
    SELECT pm."userId", pm.role::text AS role, to_json(pm.permissions)::text AS allow,
           to_json(pm."deniedPermissions")::text AS deny
    FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
    WHERE pm."projectId" = $1 AND p."deletedAt" IS NULL AND pm."userId" IN (SELECT unnest($2::text[]))),
  r AS MATERIALIZED (
    SELECT id, handle, name, color, everyone, founder, permissions,
           row_number() OVER (ORDER BY founder DESC, everyone DESC, handle ASC) AS place
    FROM "Role" WHERE "projectId" = $1)
  SELECT 'M', "userId", role, allow, deny, NULL, NULL, NULL, 0::bigint FROM m
  UNION ALL
  SELECT 'P', id, handle, name, color, everyone::text, founder::text, to_json(permissions)::text, place FROM r
  UNION ALL
  SELECT 'R', r.id, rm."userId", NULL, NULL, NULL, NULL, NULL, 0 FROM "RoleMember" rm
    JOIN r ON r.id = rm."roleId" AND NOT r.everyone
    WHERE rm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'R', r.id, gm."userId", NULL, NULL, NULL, NULL, NULL, 0 FROM "UserGroupMember" gm
    JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId"
    JOIN r ON r.id = rg."roleId" AND NOT r.everyone
    WHERE gm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'G', gm."groupId", gm."userId", NULL, NULL, NULL, NULL, NULL, 0 FROM "UserGroupMember" gm
    JOIN "UserGroup" g ON g.id = gm."groupId"
    WHERE g."projectId" = $1 AND gm."userId" IN (SELECT "userId" FROM m))";

}  // namespace

std::vector<ProjectAccess> load_project_accesses(const AppState& state, const std::string& project_id,
                                                 const std::vector<std::string>& user_ids) {
  std::vector<ProjectAccess> out;
  if (user_ids.empty()) return out;
  const auto rows = sql_all(state, PROJECT_ACCESSES_SQL, {project_id, pg::text_array(user_ids)});
  struct Held {
    MemberRow member;
    std::unordered_set<std::string_view> roles;
    std::vector<std::string> groups;
  };
  std::unordered_map<std::string_view, Held> members;
  std::vector<std::pair<std::int64_t, AccessRole>> roles;
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    if (kind == "M") {
      members[row.text(1)].member = member_row_of(row, 2);
    } else if (kind == "P") {
      AccessRole role;
      role.id = row.str(1);
      role.handle = row.str(2);
      role.name = row.str(3);
      role.color = row.opt(4);
      role.everyone = row.text(5) == "true";
      role.founder = row.text(6) == "true";
      role.permissions = normalize_permissions(parse_json_text_array(row.text(7)));
      roles.emplace_back(row.i64(8), std::move(role));
    }
  }
  std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    if (kind != "R" && kind != "G") continue;
    auto it = members.find(row.text(2));
    if (it == members.end()) continue;
    if (kind == "R")
      it->second.roles.insert(row.text(1));
    else
      it->second.groups.push_back(row.str(1));
  }
  out.reserve(user_ids.size());
  for (const auto& user_id : user_ids) {
    auto it = members.find(user_id);
    if (it == members.end()) throw project_not_found();
    ProjectAccess access;
    access.user_id = user_id;
    for (const auto& [place, role] : roles) {
      if (role.everyone || it->second.roles.contains(role.id)) access.roles.push_back(role);
    }
    access.group_ids = it->second.groups;
    finish_access(access, it->second.member);
    out.push_back(std::move(access));
  }
  return out;
}

ProjectAccess load_project_member_access(const AppState& state, const std::string& project_id,
                                         const std::string& organization_id, const std::string& user_id) {
  pg::Lease db = sql_lease(state);
  auto row = sql_one(db,
                     R"(SELECT pm.role::text, to_json(pm.permissions)::text, to_json(pm."deniedPermissions")::text
         FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."organizationId" = $3 AND p."deletedAt" IS NULL)",
                     {project_id, user_id, organization_id});
  if (!row) throw project_not_found();
  return access_from_member(db, project_id, user_id, member_row_of(*row, 0));
}

ProjectAccess require_project_member_permission(const AppState& state, const std::string& project_id,
                                                const std::string& organization_id, const std::string& user_id,
                                                const std::string& key) {
  ProjectAccess access = load_project_member_access(state, project_id, organization_id, user_id);
  if (!access.has(key)) throw build_permission_denied_error(key);
  return access;
}

ProjectAccess load_project_access(const AppState& state, const std::string& project_id, const std::string& user_id) {
  pg::Lease db = sql_lease(state);
  return load_project_access(db, project_id, user_id);
}

ProjectAccess require_project_permission(const AppState& state, const std::string& project_id,
                                         const std::string& user_id, const std::string& key) {
  ProjectAccess access = load_project_access(state, project_id, user_id);
  if (!access.has(key)) throw build_permission_denied_error(key);
  return access;
}

// ---------------------------------------------------------------------------------------------
// Channel permissions

namespace {

constexpr const char* OVERRIDES_OF_USER_SQL =
    R"(SELECT "channelId", "targetType", "targetId", to_json(allow)::text, to_json(deny)::text
       FROM "ChannelPermission"
       WHERE "channelId" IN (SELECT unnest($1::text[]))
         AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" = $2)))";

ChannelOverride override_of(const pg::Row& row) {
  ChannelOverride o;
  o.channel_id = row.str(0);
  o.target_type = row.str(1);
  o.target_id = row.str(2);
  o.allow = parse_json_text_array(row.text(3));
  o.deny = parse_json_text_array(row.text(4));
  return o;
}

std::vector<ChannelOverride> load_overrides(pg::Session& db, const std::vector<std::string>& channel_ids,
                                            const std::string& user_id) {
  std::vector<ChannelOverride> out;
  for (const auto& row : sql_all(db, OVERRIDES_OF_USER_SQL, {pg::text_array(channel_ids), user_id})) {
    out.push_back(override_of(row));
  }
  return out;
}

void apply_tier(std::vector<std::string>& keys, const std::vector<const ChannelOverride*>& tier) {
  if (tier.empty()) return;
  std::vector<std::string> denied;
  std::vector<std::string> allowed;
  for (const auto* o : tier) {
    for (const auto& key : keep_channel_permissions(o->deny)) append_unique(denied, key);
  }
  for (const auto* o : tier) {
    for (const auto& key : keep_channel_permissions(o->allow)) append_unique(allowed, key);
  }
  std::erase_if(keys, [&](const std::string& key) { return contains(denied, key); });
  for (const auto& key : allowed) append_unique(keys, key);
}

}  // namespace

std::vector<ChannelOverride> load_channel_overrides(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const std::string& user_id) {
  pg::Lease db = sql_lease(state);
  return load_overrides(db, channel_ids, user_id);
}

void apply_override_tier(std::vector<std::string>& keys, const std::vector<ChannelOverride>& tier) {
  std::vector<const ChannelOverride*> refs;
  refs.reserve(tier.size());
  for (const auto& o : tier) refs.push_back(&o);
  apply_tier(keys, refs);
}

std::vector<std::string> apply_channel_overrides(const std::vector<std::string>& base, const ProjectAccess& access,
                                                 const std::vector<ChannelOverride>& overrides) {
  std::vector<std::string> keys;
  for (const auto& key : base) append_unique(keys, key);
  if (access.owner) return keys;

  std::vector<std::string> everyone_ids;
  for (const auto& role : access.roles) {
    if (role.everyone) everyone_ids.push_back(role.id);
  }
  std::vector<const ChannelOverride*> tiers[4];
  for (const auto& o : overrides) {
    if (o.target_type == "ROLE") {
      if (contains(everyone_ids, o.target_id)) {
        tiers[0].push_back(&o);
      } else if (contains(access.role_ids, o.target_id)) {
        tiers[1].push_back(&o);
      }
    } else if (o.target_type == "GROUP") {
      if (contains(access.group_ids, o.target_id)) tiers[2].push_back(&o);
    } else if (o.target_type == "USER") {
      if (o.target_id == access.user_id) tiers[3].push_back(&o);
    }
  }
  for (const auto& tier : tiers) apply_tier(keys, tier);
  return keys;
}

namespace {

constexpr const char* CHANNEL_PROJECT_SQL =
    R"(SELECT c."projectId" FROM "ProjectChannel" ch
       JOIN "ChannelCategory" c ON c.id = ch."categoryId"
       JOIN "Project" p ON p.id = c."projectId"
       WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2 AND p."deletedAt" IS NULL
       LIMIT 1)";

}  // namespace

// The user's access to one channel in one statement, rows tagged by kind: A the channel's project
// and the user's member row there (no row: a missing channel or a non-member), R the user's roles
// there with their place in role order, G the user's groups there, O the channel's overrides of
// roles and groups and the user's own. $1 is the channel, $2 the organization, $3 the user.
const char* const CHANNEL_ACCESS_SQL = R"(WITH a AS MATERIALIZED (
    SELECT c."projectId", pm.role::text AS role, to_json(pm.permissions)::text AS allow,
           to_json(pm."deniedPermissions")::text AS deny
    FROM "ProjectChannel" ch
    JOIN "ChannelCategory" c ON c.id = ch."categoryId"
    JOIN "Project" p ON p.id = c."projectId"
    JOIN "ProjectMember" pm ON pm."projectId" = c."projectId" AND pm."userId" = $3
    WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2 AND p."deletedAt" IS NULL
    LIMIT 1)
  SELECT 'A', "projectId", role, allow, deny, 0::bigint FROM a
  UNION ALL
  SELECT 'R', r.id, r.everyone::text, to_json(r.permissions)::text, NULL,
         row_number() OVER (ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)
    FROM "Role" r
    WHERE r."projectId" = (SELECT "projectId" FROM a)
      AND (r.everyone
           OR EXISTS (SELECT 1 FROM "RoleMember" rm WHERE rm."roleId" = r.id AND rm."userId" = $3)
           OR EXISTS (SELECT 1 FROM "RoleGroup" rg
                      JOIN "UserGroupMember" gm ON gm."groupId" = rg."groupId"
                      WHERE rg."roleId" = r.id AND gm."userId" = $3))
  UNION ALL
  SELECT 'G', gm."groupId", NULL, NULL, NULL, 0 FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
    WHERE gm."userId" = $3 AND g."projectId" = (SELECT "projectId" FROM a)
  UNION ALL
  SELECT 'O', "targetType", "targetId", to_json(allow)::text, to_json(deny)::text, 0 FROM "ChannelPermission"
    WHERE EXISTS (SELECT 1 FROM a) AND "channelId" = $1
      AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" = $3)))";

std::optional<std::string> find_channel_project(const AppState& state, const std::string& channel_id,
                                                const std::string& organization_id) {
  auto row = sql_one(state, CHANNEL_PROJECT_SQL, {channel_id, organization_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

ChannelAccess compute_channel_access(const AppState& state, const std::string& channel_id,
                                     const std::string& organization_id, const std::string& user_id) {
  return channel_access_from_rows(sql_all(state, CHANNEL_ACCESS_SQL, {channel_id, organization_id, user_id}),
                                  channel_id, user_id);
}

ChannelAccess channel_access_from_rows(const std::vector<pg::Row>& rows, const std::string& channel_id,
                                       const std::string& user_id) {
  ChannelAccess out;
  ProjectAccess access;
  access.user_id = user_id;
  std::optional<MemberRow> member;
  std::vector<std::pair<std::int64_t, AccessRole>> roles;
  std::vector<ChannelOverride> overrides;
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    if (kind == "A") {
      out.project_id = row.str(1);
      member = member_row_of(row, 2);
    } else if (kind == "R") {
      AccessRole role;
      role.id = row.str(1);
      role.everyone = row.text(2) == "true";
      role.permissions = normalize_permissions(parse_json_text_array(row.text(3)));
      roles.emplace_back(row.i64(5), std::move(role));
    } else if (kind == "G") {
      access.group_ids.push_back(row.str(1));
    } else if (kind == "O") {
      ChannelOverride o;
      o.channel_id = channel_id;
      o.target_type = row.str(1);
      o.target_id = row.str(2);
      o.allow = parse_json_text_array(row.text(3));
      o.deny = parse_json_text_array(row.text(4));
      overrides.push_back(std::move(o));
    }
  }
  if (!member) return {};
  std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [place, role] : roles) access.roles.push_back(std::move(role));
  finish_access(access, *member);
  out.keys = apply_channel_overrides(access.permissions, access, overrides);
  return out;
}

ChannelAccess require_channel_access(const AppState& state, const std::string& channel_id,
                                     const std::string& organization_id, const std::string& user_id,
                                     const std::vector<std::string>& required) {
  ChannelAccess access = compute_channel_access(state, channel_id, organization_id, user_id);
  require_channel_keys(access, required);
  return access;
}

void require_channel_keys(const ChannelAccess& access, const std::vector<std::string>& required) {
  for (const auto& key : required) {
    if (!contains(access.keys, key)) throw build_permission_denied_error(key);
  }
}

std::vector<std::string> compute_channel_permissions(const AppState& state, const std::string& channel_id,
                                                     const std::string& organization_id, const std::string& user_id) {
  return compute_channel_access(state, channel_id, organization_id, user_id).keys;
}

std::vector<std::string> require_channel_permissions(const AppState& state, const std::string& channel_id,
                                                     const std::string& organization_id, const std::string& user_id,
                                                     const std::vector<std::string>& required) {
  return require_channel_access(state, channel_id, organization_id, user_id, required).keys;
}

ChannelPermissionMap compute_channel_permission_map(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const std::string& organization_id, const std::string& user_id) {
  ChannelPermissionMap out;
  if (channel_ids.empty()) return out;
  pg::Lease db = sql_lease(state);
  // The ids as one index condition on the primary key (one pass over the sorted keys), not a
  // semi-join that looks up each id of the list on its own; with real constants the planner may
  // take the category's channels instead and test them against the list by hash.
  auto rows = sql_all(db,
                      R"(SELECT ch.id, c."projectId" FROM "ProjectChannel" ch
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         JOIN "Project" p ON p.id = c."projectId"
         WHERE ch.id = ANY($1::text[]) AND ch."deletedAt" IS NULL
           AND p."organizationId" = $2 AND p."deletedAt" IS NULL
           AND EXISTS (SELECT 1 FROM "ProjectMember" pm WHERE pm."projectId" = c."projectId" AND pm."userId" = $3))",
                      {pg::text_array(channel_ids), organization_id, user_id});
  if (rows.empty()) return out;

  std::vector<std::string> found;
  found.reserve(rows.size());
  for (const auto& row : rows) found.push_back(row.str(0));
  std::unordered_map<std::string, std::vector<ChannelOverride>> by_channel;
  for (auto& o : load_overrides(db, found, user_id)) {
    std::string id = o.channel_id;
    by_channel[id].push_back(std::move(o));
  }

  std::unordered_map<std::string, ProjectAccess> accesses;
  static const std::vector<ChannelOverride> none;
  for (const auto& row : rows) {
    std::string channel = row.str(0);
    std::string project = row.str(1);
    auto it = accesses.find(project);
    if (it == accesses.end()) it = accesses.emplace(project, load_project_access(db, project, user_id)).first;
    auto overrides = by_channel.find(channel);
    out[channel] = apply_channel_overrides(it->second.permissions, it->second,
                                           overrides == by_channel.end() ? none : overrides->second);
  }
  return out;
}

std::unordered_set<std::string> filter_visible_channels(const AppState& state,
                                                        const std::vector<std::string>& channel_ids,
                                                        const std::string& organization_id,
                                                        const std::string& user_id) {
  std::unordered_set<std::string> out;
  for (auto& [channel, keys] : compute_channel_permission_map(state, channel_ids, organization_id, user_id)) {
    if (contains(keys, "channel.view")) out.insert(channel);
  }
  return out;
}

namespace {

// What one override tier does to channel.view: taken away when a deny list of the tier holds it,
// then given when an allow list does.
struct ViewTier {
  bool deny = false;
  bool allow = false;
  void add(const ViewTier& o) {
    deny = deny || o.deny;
    allow = allow || o.allow;
  }
  bool apply(bool view) const { return (view && !deny) || allow; }
};

// The channel.view verdicts of a project's members, worked out by the database, which answers only
// the ids of the members who hold it, in member-row order, as one text of ids each after its length
// in bytes and a colon ("3:abc2:de"; NULL for none): one row to read whatever their number. Every
// key of a permission list passes the tiers on its own, so the verdict needs each list's
// channel.view alone: o the channel's
// overrides that allow or deny it; r the project's roles (everyone, grants it); t those overrides
// by tier (E everyone roles, R the project's other roles, G the project's groups, U users; an
// override of a role or group of another project, or of another kind, counts nowhere); f, once
// for all members, whether an everyone role grants it, whether another role does and which tiers
// allow or deny it; m the member rows (owner, personal allow, personal deny). The verdict is that
// of apply_channel_overrides on the member's access: owner, else the roles and the allow list
// less the deny list, then each tier in turn takes it away where one of its lists denies it and
// gives it where one allows it. The CASEs look a member's roles or groups up only where a tier of
// the channel can change the verdict reached so far. {project} stands for the project's id, $2 is
// the channel; {members} narrows the member rows (to the list $3, or not at all).
constexpr std::string_view CHANNEL_VIEWERS_SQL = R"(WITH o AS MATERIALIZED (
    SELECT "targetType" AS type, "targetId" AS target, 'channel.view' = ANY(allow) AS allow,
           'channel.view' = ANY(deny) AS deny
    FROM "ChannelPermission" WHERE "channelId" = $2 AND 'channel.view' = ANY(allow || deny)),
  r AS MATERIALIZED (
    SELECT id, everyone, 'channel.view' = ANY(permissions) AS view FROM "Role" WHERE "projectId" = {project}),
  t AS MATERIALIZED (
    SELECT CASE o.type WHEN 'ROLE' THEN CASE WHEN r.everyone THEN 'E' ELSE 'R' END WHEN 'GROUP' THEN 'G' ELSE 'U' END
             AS tier, o.target, o.allow, o.deny
    FROM o LEFT JOIN r ON o.type = 'ROLE' AND r.id = o.target
    WHERE o.type = 'USER' OR (o.type = 'ROLE' AND r.id IS NOT NULL)
       OR (o.type = 'GROUP' AND o.target IN (SELECT id FROM "UserGroup" WHERE "projectId" = {project}))),
  f AS MATERIALIZED (
    SELECT EXISTS (SELECT 1 FROM r WHERE everyone AND view) AS everyone_view,
           EXISTS (SELECT 1 FROM r WHERE NOT everyone AND view) AS role_view,
           EXISTS (SELECT 1 FROM t WHERE tier = 'E' AND allow) AS e_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'E' AND deny) AS e_deny,
           EXISTS (SELECT 1 FROM t WHERE tier = 'R' AND allow) AS r_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'R' AND deny) AS r_deny,
           EXISTS (SELECT 1 FROM t WHERE tier = 'G' AND allow) AS g_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'G' AND deny) AS g_deny,
           EXISTS (SELECT 1 FROM t WHERE tier = 'U' AND allow) AS u_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'U' AND deny) AS u_deny),
  m AS MATERIALIZED (
    SELECT pm."userId", pm.role::text = 'OWNER' AS owner, 'channel.view' = ANY(pm.permissions) AS allow,
           'channel.view' = ANY(pm."deniedPermissions") AS deny
    FROM "ProjectMember" pm
    WHERE pm."projectId" = {project} {members})
  SELECT string_agg(octet_length(m."userId") || ':' || m."userId", '') FROM m WHERE m.owner OR {verdict})";

// The member rows and roles before the overrides: the personal deny list wins, then an everyone
// role or the personal allow list gives it, else one of the member's other roles that grants it.
constexpr std::string_view BASE_VIEW = R"(CASE WHEN m.deny THEN false
      WHEN (SELECT everyone_view FROM f) OR m.allow THEN true
      WHEN (SELECT role_view FROM f) THEN {holds_role}
      ELSE false END)";

// One override tier {x} on the verdict {view} reached so far: where it holds, only a deny list of
// the tier the member falls under can take it away (and an allow list give it back); where not,
// only an allow list can give it.
constexpr std::string_view OVERRIDE_TIER = R"(CASE WHEN {view}
      THEN CASE WHEN NOT (SELECT {x}_deny FROM f) THEN true WHEN NOT {in_deny} THEN true
                WHEN NOT (SELECT {x}_allow FROM f) THEN false ELSE {in_allow} END
      ELSE CASE WHEN NOT (SELECT {x}_allow FROM f) THEN false ELSE {in_allow} END END)";

// Whether the member holds one of the roles {set} (a subquery of role ids), directly or through a
// group; whether they are in one of the groups {set}. Looked up per member (few members) or as
// one set each, hashed once where a member first needs it (many members): one read of the
// assignments of those roles or groups, never one per member. (Per-member look-ups over many
// members would also be costed per member, which takes the estimate past the planner's JIT
// threshold.)
constexpr std::string_view HOLDS_ROLE_PROBED = R"((EXISTS (SELECT 1 FROM "RoleMember" rm
                 WHERE rm."userId" = m."userId" AND rm."roleId" IN {set})
        OR EXISTS (SELECT 1 FROM "UserGroupMember" gm JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId"
                   WHERE gm."userId" = m."userId" AND rg."roleId" IN {set})))";
constexpr std::string_view HOLDS_ROLE_HASHED = R"((
        m."userId" IN (SELECT "userId" FROM "RoleMember" WHERE "roleId" IN {set})
        OR m."userId" IN (SELECT gm."userId" FROM "UserGroupMember" gm
                          JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId" WHERE rg."roleId" IN {set})))";
constexpr std::string_view IN_GROUP_PROBED =
    R"(EXISTS (SELECT 1 FROM "UserGroupMember" gm WHERE gm."userId" = m."userId" AND gm."groupId" IN {set}))";
constexpr std::string_view IN_GROUP_HASHED =
    R"(m."userId" IN (SELECT "userId" FROM "UserGroupMember" WHERE "groupId" IN {set}))";

// Up to this many listed users, their member rows are looked up by id and their roles and groups
// probed one by one; beyond it the project's member rows are read in one range, matched to the
// list in memory, and the assignments read as one set each; so that the cost follows the project's
// members and the list, never their product, whatever plan the database caches for the statement.
constexpr std::size_t LISTED_MEMBER_LOOKUPS = 64;

// The project as $1, or as the project of the channel $2 when that is a live channel of a live
// project of the organization $1.
constexpr std::string_view GIVEN_PROJECT = "$1";
constexpr std::string_view CHANNEL_PROJECT = R"((SELECT c."projectId" FROM "ProjectChannel" ch
      JOIN "ChannelCategory" c ON c.id = ch."categoryId" JOIN "Project" p ON p.id = c."projectId"
      WHERE ch.id = $2 AND ch."deletedAt" IS NULL AND p."organizationId" = $1 AND p."deletedAt" IS NULL
      LIMIT 1))";
constexpr std::string_view LISTED_MEMBERS = R"(AND pm."userId" IN (SELECT unnest($3::text[])))";

// The statement for that project and member filter; the listed form probes each member's roles
// and groups, the other reads them as sets.
std::string channel_viewers_sql(std::string_view project, bool listed) {
  const std::string_view holds_role = listed ? HOLDS_ROLE_PROBED : HOLDS_ROLE_HASHED;
  const std::string_view in_group = listed ? IN_GROUP_PROBED : IN_GROUP_HASHED;
  const auto tier_set = [](std::string_view tier, std::string_view list) {
    return "(SELECT target FROM t WHERE tier = '" + std::string(tier) + "' AND " + std::string(list) + ")";
  };
  const auto tier = [&](const std::string& view, std::string_view x, std::string_view holds, std::string_view letter) {
    return fill_sql(OVERRIDE_TIER, {{"{view}", view},
                                    {"{x}", x},
                                    {"{in_deny}", fill_sql(holds, {{"{set}", tier_set(letter, "deny")}})},
                                    {"{in_allow}", fill_sql(holds, {{"{set}", tier_set(letter, "allow")}})}});
  };
  const std::string other_viewing_roles = "(SELECT id FROM r WHERE NOT everyone AND view)";
  std::string view = fill_sql(BASE_VIEW, {{"{holds_role}", fill_sql(holds_role, {{"{set}", other_viewing_roles}})}});
  view = fill_sql(R"(CASE WHEN {view} THEN NOT (SELECT e_deny FROM f) OR (SELECT e_allow FROM f)
      ELSE (SELECT e_allow FROM f) END)",
                  {{"{view}", view}});
  view = tier(view, "r", holds_role, "R");
  view = tier(view, "g", in_group, "G");
  view = tier(view, "u", R"(m."userId" IN {set})", "U");
  return fill_sql(CHANNEL_VIEWERS_SQL,
                  {{"{project}", project}, {"{members}", listed ? LISTED_MEMBERS : ""}, {"{verdict}", view}});
}

// The ids of that answer, in its order, each passed to `take`.
template <class Take>
void each_viewer_id(std::string_view text, Take&& take) {
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    std::size_t length = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + std::min(colon, text.size()), length);
    if (colon == std::string_view::npos || parsed.ec != std::errc() || parsed.ptr != text.data() + colon ||
        length > text.size() - colon - 1)
      throw std::runtime_error("the database answered a malformed list of viewers");
    take(text.substr(colon + 1, length));
    text.remove_prefix(colon + 1 + length);
  }
}

// `project` is GIVEN_PROJECT (`first` the project) or CHANNEL_PROJECT (`first` the organization).
// The viewers as views into `user_ids`; `given_set`, when given, indexes exactly `user_ids`.
std::vector<std::string_view> channel_viewers(const AppState& state, std::string_view project, const std::string& first,
                                              const std::string& channel_id, const std::vector<std::string>& user_ids,
                                              const std::unordered_set<std::string_view>* given_set) {
  if (user_ids.empty()) return {};
  const bool given = project == GIVEN_PROJECT;
  std::vector<std::string_view> out;
  if (user_ids.size() <= LISTED_MEMBER_LOOKUPS) {
    static const std::string of_project = channel_viewers_sql(GIVEN_PROJECT, true);
    static const std::string of_channel = channel_viewers_sql(CHANNEL_PROJECT, true);
    const auto row = sql_one(state, given ? of_project : of_channel, {first, channel_id, pg::text_array(user_ids)});
    if (!row) return out;
    each_viewer_id(row->text(0), [&](std::string_view id) {
      if (given_set) {
        if (auto it = given_set->find(id); it != given_set->end()) out.push_back(*it);
      } else if (auto it = std::find(user_ids.begin(), user_ids.end(), id); it != user_ids.end()) {
        out.emplace_back(*it);
      }
    });
    return out;
  }
  static const std::string of_project = channel_viewers_sql(GIVEN_PROJECT, false);
  static const std::string of_channel = channel_viewers_sql(CHANNEL_PROJECT, false);
  std::unordered_set<std::string_view> own_set;
  if (!given_set) own_set = std::unordered_set<std::string_view>(user_ids.begin(), user_ids.end());
  const auto& listed = given_set ? *given_set : own_set;
  const auto row = sql_one(state, given ? of_project : of_channel, {first, channel_id});
  if (!row) return out;
  out.reserve(listed.size());
  each_viewer_id(row->text(0), [&](std::string_view id) {
    if (auto it = listed.find(id); it != listed.end()) out.push_back(*it);
  });
  return out;
}

std::vector<std::string> as_strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

}  // namespace

std::vector<std::string> filter_channel_viewers(const AppState& state, const std::string& channel_id,
                                                const std::string& organization_id,
                                                const std::vector<std::string>& user_ids) {
  return as_strings(channel_viewers(state, CHANNEL_PROJECT, organization_id, channel_id, user_ids, nullptr));
}

std::vector<std::string> filter_project_channel_viewers(const AppState& state, const std::string& project_id,
                                                        const std::string& channel_id,
                                                        const std::vector<std::string>& user_ids) {
  return as_strings(channel_viewers(state, GIVEN_PROJECT, project_id, channel_id, user_ids, nullptr));
}

std::vector<std::string_view> channel_viewer_views(const AppState& state, const std::string& channel_id,
                                                   const std::string& organization_id,
                                                   const std::vector<std::string>& user_ids,
                                                   const std::unordered_set<std::string_view>* listed) {
  return channel_viewers(state, CHANNEL_PROJECT, organization_id, channel_id, user_ids, listed);
}

std::vector<std::string_view> project_channel_viewer_views(const AppState& state, const std::string& project_id,
                                                           const std::string& channel_id,
                                                           const std::vector<std::string>& user_ids,
                                                           const std::unordered_set<std::string_view>* listed) {
  return channel_viewers(state, GIVEN_PROJECT, project_id, channel_id, user_ids, listed);
}

// ---------------------------------------------------------------------------------------------
// Channel visibility of many users

namespace {

// Rows tagged by kind; $1 the channel ids, $2 the organization, $3 the user ids. C the channels
// that the channel map would consider (live, of a live project of the organization) with their
// project; M the listed users' member rows in those projects (owner, personal allow and deny of
// channel.view); P the roles of those projects (everyone, grants channel.view); R the roles other
// than everyone roles of those projects that a listed member holds, directly or through a group
// (repeats possible); G the groups that hold a listed member and that an override names, with
// their project; O the overrides
// of those channels that allow or deny channel.view: every role and group one, and the listed
// users' own. R and G rows are matched to a member row by their user alone and to its project in
// memory: a join on the project as well would pair every member with every role of a project
// (nothing tells the planner that the pairs are few).
constexpr const char* CHANNEL_VISIBILITY_SQL = R"(WITH ch AS MATERIALIZED (
    SELECT ch.id, c."projectId" FROM "ProjectChannel" ch
    JOIN "ChannelCategory" c ON c.id = ch."categoryId"
    JOIN "Project" p ON p.id = c."projectId"
    WHERE ch.id IN (SELECT unnest($1::text[])) AND ch."deletedAt" IS NULL
      AND p."organizationId" = $2 AND p."deletedAt" IS NULL),
  m AS MATERIALIZED (
    SELECT pm."projectId", pm."userId", pm.role::text = 'OWNER' AS owner,
           'channel.view' = ANY(pm.permissions) AS allow, 'channel.view' = ANY(pm."deniedPermissions") AS deny
    FROM "ProjectMember" pm
    WHERE pm."projectId" IN (SELECT "projectId" FROM ch) AND pm."userId" IN (SELECT unnest($3::text[]))),
  r AS MATERIALIZED (
    SELECT id, "projectId", everyone, 'channel.view' = ANY(permissions) AS view FROM "Role"
    WHERE "projectId" IN (SELECT "projectId" FROM ch)),
  o AS MATERIALIZED (
    SELECT "channelId", "targetType" AS type, "targetId" AS target, 'channel.view' = ANY(allow) AS allow,
           'channel.view' = ANY(deny) AS deny
    FROM "ChannelPermission"
    WHERE "channelId" IN (SELECT id FROM ch)
      AND ('channel.view' = ANY(allow) OR 'channel.view' = ANY(deny))
      AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" IN (SELECT "userId" FROM m))))
  SELECT 'C', id, "projectId", NULL, NULL, NULL FROM ch
  UNION ALL
  SELECT 'M', "projectId", "userId", owner::text, allow::text, deny::text FROM m
  UNION ALL
  SELECT 'P', id, "projectId", everyone::text, view::text, NULL FROM r
  UNION ALL
  SELECT 'R', r.id, rm."userId", NULL, NULL, NULL FROM "RoleMember" rm
    JOIN r ON r.id = rm."roleId" AND NOT r.everyone
    WHERE rm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'R', r.id, gm."userId", NULL, NULL, NULL FROM "UserGroupMember" gm
    JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId"
    JOIN r ON r.id = rg."roleId" AND NOT r.everyone
    WHERE gm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'G', g.id, gm."userId", g."projectId", NULL, NULL FROM "UserGroupMember" gm
    JOIN "UserGroup" g ON g.id = gm."groupId"
    WHERE gm."userId" IN (SELECT "userId" FROM m) AND g.id IN (SELECT target FROM o WHERE type = 'GROUP')
  UNION ALL
  SELECT 'O', "channelId", type, target, allow::text, deny::text FROM o)";

}  // namespace

// The rows of CHANNEL_VISIBILITY_SQL turned into indices: roles and groups are numbered, and every
// override is filed under its channel (roles and groups) or its member (users).
struct ChannelVisibility::Facts {
  struct Channel {
    std::string_view id;
    std::size_t project = 0;
    ViewTier everyone;                                   // overrides of the project's everyone roles
    std::vector<std::pair<std::size_t, ViewTier>> roles;   // role index, override
    std::vector<std::pair<std::size_t, ViewTier>> groups;  // group index, override
  };
  struct Member {
    bool owner = false;
    bool allow = false;
    bool deny = false;
    bool role_view = false;            // a held role other than the everyone roles grants it
    std::vector<std::size_t> roles;    // held roles other than the everyone roles
    std::vector<std::size_t> groups;   // groups of the project that overrides name
    std::vector<std::pair<std::size_t, ViewTier>> own;  // channel index, the user's override
  };
  std::vector<pg::Row> rows;  // the views below point into them
  std::vector<std::string> listed_channels;              // the ids given to load
  std::vector<std::optional<std::size_t>> listed_index;  // their channel, when live
  std::vector<Channel> channels;
  std::vector<bool> everyone_view;  // by project: an everyone role grants it
  std::vector<Member> members;
  // User id -> his member index in each project (none when he is no member there).
  std::unordered_map<std::string_view, std::vector<std::optional<std::size_t>>> member_of;

  // The user's verdict in one channel: apply_channel_overrides on his access, channel.view only.
  bool sees(const Member& m, std::size_t channel) const {
    if (m.owner) return true;
    const Channel& c = channels[channel];
    const auto holds = [](const std::vector<std::size_t>& list, std::size_t index) {
      return std::find(list.begin(), list.end(), index) != list.end();
    };
    bool view = (everyone_view[c.project] || m.role_view || m.allow) && !m.deny;
    view = c.everyone.apply(view);
    ViewTier tier;
    for (const auto& [role, o] : c.roles) {
      if (holds(m.roles, role)) tier.add(o);
    }
    view = tier.apply(view);
    tier = {};
    for (const auto& [group, o] : c.groups) {
      if (holds(m.groups, group)) tier.add(o);
    }
    view = tier.apply(view);
    tier = {};
    for (const auto& [own_channel, o] : m.own) {
      if (own_channel == channel) tier.add(o);
    }
    return tier.apply(view);
  }
};

ChannelVisibility ChannelVisibility::load(const AppState& state, const std::vector<std::string>& channel_ids,
                                          const std::string& organization_id,
                                          const std::vector<std::string>& user_ids) {
  auto facts = std::make_shared<Facts>();
  ChannelVisibility out;
  out.facts_ = facts;
  facts->listed_channels = channel_ids;
  facts->listed_index.resize(channel_ids.size());
  if (channel_ids.empty() || user_ids.empty()) return out;
  facts->rows = sql_all(state, CHANNEL_VISIBILITY_SQL,
                        {pg::text_array(channel_ids), organization_id, pg::text_array(user_ids)});

  const auto yes = [](std::string_view text) { return text == "true"; };
  struct Role {
    std::size_t index;
    std::size_t project;
    bool everyone;
  };
  std::unordered_map<std::string_view, std::size_t> projects;
  std::unordered_map<std::string_view, std::size_t> channels;
  std::unordered_map<std::string_view, Role> roles;
  std::unordered_map<std::string_view, std::size_t> groups;
  std::vector<bool> role_view;
  std::vector<const pg::Row*> role_links;
  std::vector<const pg::Row*> group_links;
  std::vector<const pg::Row*> overrides;
  const auto project_index = [&](std::string_view id) {
    auto [it, added] = projects.emplace(id, projects.size());
    if (added) facts->everyone_view.push_back(false);
    return it->second;
  };
  const auto member_at = [&](std::size_t project, std::string_view user_id) -> Facts::Member* {
    auto it = facts->member_of.find(user_id);
    if (it == facts->member_of.end() || project >= it->second.size() || !it->second[project]) return nullptr;
    return &facts->members[*it->second[project]];
  };

  // Channels, members and roles first: the links and overrides refer to them.
  for (const auto& row : facts->rows) {
    const std::string_view kind = row.text(0);
    if (kind == "C") {
      Facts::Channel c;
      c.id = row.text(1);
      c.project = project_index(row.text(2));
      if (channels.emplace(c.id, facts->channels.size()).second) facts->channels.push_back(std::move(c));
    } else if (kind == "M") {
      const std::size_t project = project_index(row.text(1));
      auto& slots = facts->member_of[row.text(2)];
      if (slots.size() <= project) slots.resize(project + 1);
      slots[project] = facts->members.size();
      Facts::Member m;
      m.owner = yes(row.text(3));
      m.allow = yes(row.text(4));
      m.deny = yes(row.text(5));
      facts->members.push_back(std::move(m));
    } else if (kind == "P") {
      const std::size_t project = project_index(row.text(2));
      const bool everyone = yes(row.text(3));
      const bool view = yes(row.text(4));
      roles.emplace(row.text(1), Role{role_view.size(), project, everyone});
      role_view.push_back(view);
      if (everyone && view) facts->everyone_view[project] = true;
    } else if (kind == "R") {
      role_links.push_back(&row);
    } else if (kind == "G") {
      group_links.push_back(&row);
    } else if (kind == "O") {
      overrides.push_back(&row);
    }
  }
  for (const auto* row : role_links) {
    auto role = roles.find(row->text(1));
    if (role == roles.end()) continue;
    if (Facts::Member* m = member_at(role->second.project, row->text(2))) {
      m->roles.push_back(role->second.index);
      m->role_view = m->role_view || role_view[role->second.index];
    }
  }
  for (const auto* row : group_links) {
    auto project = projects.find(row->text(3));
    if (project == projects.end()) continue;
    if (Facts::Member* m = member_at(project->second, row->text(2))) {
      auto group = groups.emplace(row->text(1), groups.size()).first;
      m->groups.push_back(group->second);
    }
  }
  for (const auto* row : overrides) {
    auto channel = channels.find(row->text(1));
    if (channel == channels.end()) continue;
    Facts::Channel& c = facts->channels[channel->second];
    const std::string_view type = row->text(2);
    const std::string_view target = row->text(3);
    const ViewTier tier{yes(row->text(5)), yes(row->text(4))};
    if (type == "ROLE") {
      // A role of another project is none of the member's roles in this channel.
      auto role = roles.find(target);
      if (role == roles.end() || role->second.project != c.project) continue;
      if (role->second.everyone)
        c.everyone.add(tier);
      else
        c.roles.emplace_back(role->second.index, tier);
    } else if (type == "GROUP") {
      if (auto group = groups.find(target); group != groups.end()) c.groups.emplace_back(group->second, tier);
    } else if (type == "USER") {
      if (Facts::Member* m = member_at(c.project, target)) m->own.emplace_back(channel->second, tier);
    }
  }
  for (std::size_t k = 0; k < channel_ids.size(); ++k) {
    if (auto it = channels.find(channel_ids[k]); it != channels.end()) facts->listed_index[k] = it->second;
  }
  return out;
}

std::vector<bool> ChannelVisibility::visible_channel_flags(std::string_view user_id) const {
  std::vector<bool> out(facts_->listed_channels.size(), false);
  auto slots = facts_->member_of.find(user_id);
  if (slots == facts_->member_of.end()) return out;
  std::vector<std::optional<bool>> seen(facts_->channels.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const auto channel = facts_->listed_index[k];
    if (!channel) continue;
    if (!seen[*channel]) {
      const std::size_t project = facts_->channels[*channel].project;
      const auto& member = project < slots->second.size() ? slots->second[project] : std::nullopt;
      seen[*channel] = member && facts_->sees(facts_->members[*member], *channel);
    }
    out[k] = *seen[*channel];
  }
  return out;
}

std::unordered_set<std::string> ChannelVisibility::visible_channels(std::string_view user_id) const {
  std::unordered_set<std::string> out;
  const std::vector<bool> flags = visible_channel_flags(user_id);
  for (std::size_t k = 0; k < flags.size(); ++k) {
    if (flags[k]) out.insert(facts_->listed_channels[k]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Membership, audiences, contact

bool is_project_member(const AppState& state, const std::string& project_id, const std::string& user_id) {
  return sql_one(state, R"(SELECT 1 FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
                          WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."deletedAt" IS NULL)",
                 {project_id, user_id})
      .has_value();
}

bool is_project_member_in_org(const AppState& state, const std::string& project_id, const std::string& organization_id,
                              const std::string& user_id) {
  return sql_one(state,
                 R"(SELECT 1 FROM "Project" p JOIN "ProjectMember" pm ON pm."projectId" = p.id AND pm."userId" = $3
                          WHERE p.id = $1 AND p."organizationId" = $2 AND p."deletedAt" IS NULL)",
                 {project_id, organization_id, user_id})
      .has_value();
}

void require_project_member(const AppState& state, const std::string& project_id, const std::string& organization_id,
                            const std::string& user_id) {
  if (!is_project_member_in_org(state, project_id, organization_id, user_id)) throw project_not_found();
}

std::vector<std::string> list_user_project_ids(const AppState& state, const std::string& user_id,
                                               const std::string& organization_id) {
  auto rows = sql_all(state,
                      R"(SELECT p.id FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."userId" = $1 AND p."organizationId" = $2 AND p."deletedAt" IS NULL
         ORDER BY p."createdAt" ASC, p.id ASC)",
                      {user_id, organization_id});
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.str(0));
  return ids;
}

bool has_permission_in_organization(const AppState& state, const std::string& user_id,
                                    const std::string& organization_id, const std::string& key) {
  for (const auto& project : list_user_project_ids(state, user_id, organization_id)) {
    if (load_project_access(state, project, user_id).has(key)) return true;
  }
  return false;
}

std::vector<std::string> list_shared_project_ids(const AppState& state, const std::string& user_id,
                                                 const std::string& other_user_id) {
  auto rows = sql_all(state,
                      R"(SELECT p.id FROM "Project" p
         WHERE p."deletedAt" IS NULL
           AND EXISTS (SELECT 1 FROM "ProjectMember" a WHERE a."projectId" = p.id AND a."userId" = $1)
           AND EXISTS (SELECT 1 FROM "ProjectMember" b WHERE b."projectId" = p.id AND b."userId" = $2)
         ORDER BY p."createdAt" ASC)",
                      {user_id, other_user_id});
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.str(0));
  return ids;
}

std::vector<std::string> filter_project_members(const AppState& state, const std::string& project_id,
                                                const std::string& organization_id,
                                                const std::vector<std::string>& user_ids) {
  std::vector<std::string> out;
  if (user_ids.empty()) return out;
  auto rows = sql_all(state,
                      R"(SELECT pm."userId" FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."projectId" = $1 AND p."organizationId" = $2 AND p."deletedAt" IS NULL
           AND pm."userId" IN (SELECT unnest($3::text[])))",
                      {project_id, organization_id, pg::text_array(user_ids)});
  std::unordered_set<std::string> found;
  for (const auto& r : rows) found.insert(r.str(0));
  std::unordered_set<std::string> kept;
  for (const auto& id : user_ids) {
    if (found.count(id) && kept.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<std::string> filter_related_users(const AppState& state, const std::string& user_id,
                                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  if (candidates.empty()) return out;
  std::unordered_set<std::string> related;
  for (const auto& r : sql_all(state,
                               R"(WITH c AS (SELECT unnest($2::text[]) AS id)
              SELECT other."userId" FROM "ProjectMember" mine
              JOIN "Project" p ON p.id = mine."projectId" AND p."deletedAt" IS NULL
              JOIN "ProjectMember" other ON other."projectId" = mine."projectId"
              WHERE mine."userId" = $1 AND other."userId" IN (SELECT id FROM c)
              UNION
              SELECT CASE WHEN f."requesterId" = $1 THEN f."addresseeId" ELSE f."requesterId" END
              FROM "Friendship" f
              WHERE f.status = 'ACCEPTED'
                AND ((f."requesterId" = $1 AND f."addresseeId" IN (SELECT id FROM c))
                  OR (f."addresseeId" = $1 AND f."requesterId" IN (SELECT id FROM c))))",
                               {user_id, pg::text_array(candidates)})) {
    related.insert(r.str(0));
  }
  bool self_kept = false;
  bool self_listed = false;
  for (const auto& id : candidates) {
    if (id == user_id) self_listed = true;
    if (related.count(id)) {
      out.push_back(id);
      if (id == user_id) self_kept = true;
    }
  }
  if (self_listed && !self_kept) out.push_back(user_id);
  return out;
}

void check_contact_allowed(const AppState& state, const std::string& user_id, const std::string& other_user_id,
                           const std::string& key) {
  if (is_blocked_between(state, user_id, other_user_id)) throw user_blocked_error();
  if (are_friends(state, user_id, other_user_id)) return;
  auto shared = list_shared_project_ids(state, user_id, other_user_id);
  if (shared.empty()) {
    throw mark_safe(api_error(403, "NO_SHARED_PROJECT", "Bu kişiyle arkadaş değilsin ve ortak bir projen yok."));
  }
  for (const auto& project : shared) {
    if (load_project_access(state, project, user_id).has(key)) return;
  }
  throw build_permission_denied_error(key);
}

}  // namespace kovra
