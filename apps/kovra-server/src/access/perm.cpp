// The permission model of a project: the catalogue, a member's effective permissions, channel
// overrides, membership queries, audiences and the rule of who may contact whom.
#include "access/perm.h"

#include "access/blocks.h"
#include "access/perm_internal.h"
#include "access/perm_store.h"
#include "text/time.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Catalogue

const std::array<PermissionDef, 29> PERMISSION_CATALOG = {{
    {perm::ADMIN_PANEL, "Yönetim", "Yönetim panelini aç", "Genel bakış, üyeler ve kanal listesi", false},
    {perm::ORGANIZATION_MANAGE, "Yönetim", "Projeyi düzenle",
     "Proje adını, görselini ve ayarlarını değiştir; geri dönüşümü yönet", false},
    {perm::MEMBER_ROLES, "Yönetim", "Rol ve yetki ata", "Rolleri, grup ve kişi yetkilerini düzenle", false},
    {perm::MEMBER_INVITE, "Üyeler", "Davet kodu yönet", "Projeye davet kodu oluştur ve iptal et", false},
    {perm::MEMBER_KICK, "Üyeler", "Üye çıkar ve yasakla", "Projeden üye çıkar, yasakla ya da yasağı kaldır", false},
    {perm::USERGROUP_MANAGE, "Üyeler", "Kullanıcı gruplarını yönet", "@devs gibi grupları oluştur ve düzenle", false},
    {perm::CHANNEL_VIEW, "Kanal", "Kanalı görüntüle", "Kanalı listede gör ve mesajlarını oku", true},
    {perm::CHANNEL_MANAGE, "Kanal", "Kanalları yönet", "Kanal ve kategori oluştur, düzenle, sil", true},
    {perm::CHANNEL_PERMISSIONS, "Kanal", "Kanal izinlerini düzenle", "Bu kanala özel yetkileri değiştir", true},
    {perm::MESSAGE_SEND, "Mesaj", "Mesaj gönder", "Kanala yazı yazabilir", true},
    {perm::MESSAGE_ATTACH, "Mesaj", "Dosya ekle", "Görsel, video ve dosya paylaşabilir", true},
    {perm::MESSAGE_REACT, "Mesaj", "Tepki ver", "Mesajlara emoji tepkisi bırakabilir", true},
    {perm::MESSAGE_FORWARD, "Mesaj", "Mesaj ilet", "Mesajı başka bir kanala iletebilir", true},
    {perm::MESSAGE_DELETE_ANY, "Mesaj", "Her mesajı sil", "Başkalarının mesajlarını da silebilir", true},
    {perm::MESSAGE_DELETE_UNLIMITED, "Mesaj", "Her şeyi süresiz sil",
     "Kanal, forum, thread, grup, özel mesaj ve görev yorumlarını süre sınırı olmadan silebilir", true},
    {perm::MESSAGE_MENTION_ALL, "Mesaj", "@everyone / @here kullan", "Herkesi tek seferde etiketleyebilir", true},
    {perm::THREAD_REPLY, "Mesaj", "Thread’e yanıt yaz", "Konu altında yanıt bırakabilir", true},
    {perm::CALL_START, "Sesli", "Arama başlat", "Kanalda ya da kişiyle arama başlatabilir", true},
    {perm::VOICE_CONNECT, "Sesli", "Sesli odaya katıl", "Sesli kanala bağlanabilir", true},
    {perm::VOICE_SPEAK, "Sesli", "Konuş", "Aramada mikrofonunu açabilir", true},
    {perm::VOICE_VIDEO, "Sesli", "Kamera aç", "Aramada kamerasını açabilir", true},
    {perm::SCREEN_SHARE, "Sesli", "Ekran paylaş", "Aramada ekranını yayınlayabilir", true},
    {perm::SCREEN_ANNOTATE, "Sesli", "Yayına çizim yap", "Paylaşılan ekran üzerine kalemle çizebilir", true},
    {perm::TASK_CREATE, "Görevler", "Görev oluştur", "Panoda yeni görev açabilir, kendi görevini düzenler", false},
    {perm::BOARD_MANAGE, "Görevler", "Panoyu yönet", "Sprint açıp kapatır, herkesin görevini düzenler ve siler", false},
    {perm::RELEASE_PUBLISH, "Kütüphane", "Sürüm yükle ve yayınla", "Build yükler, taslakları yayınlar ve siler", false},
    {perm::RELEASE_DOWNLOAD, "Kütüphane", "Sürüm indir", "Yayınlanan build’leri kütüphaneden indirip çalıştırır",
     false},
    {perm::DIRECT_SEND, "Sohbet", "Bireysel mesaj gönder", "Kişilere özelden yazabilir", false},
    {perm::GROUP_CREATE, "Sohbet", "Grup sohbeti oluştur", "Yeni grup kurup kişi ekleyebilir", false},
}};

// Keys are spelled out here rather than taken from the perm constants, so a renamed key must be
// changed here too: find_permission compares exactly, and normalize_permissions would drop the
// stale one. The order is not that of the catalogue. With fewer than 17 entries the array would
// still compile and end in empty keys.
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

namespace access_internal {

void append_unique(std::vector<std::string>& list, const std::string& key) {
  if (!contains(list, key)) list.push_back(key);
}

}  // namespace access_internal

namespace {

// Thrown here wherever no member row is found, so a missing project and one the user does not
// belong to give the same answer.
ApiError perm_project_not_found() { return api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı."); }

}  // namespace

std::vector<std::string> normalize_permissions(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    // For message.send, nope, channel.view, message.send the result is message.send, channel.view:
    // the input order stays, and the unknown key and the repeat go without an error.
    if (find_permission(key) && !contains(out, key)) out.push_back(key);
  }
  return out;
}

std::vector<std::string> keep_channel_permissions(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (auto& key : normalize_permissions(keys)) {
    // The pointer needs no null check, as normalize_permissions lets only catalogue keys through.
    // direct.send falls out here, for instance, since its row has channel false.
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
  // Malformed input raises no error: null, an object and an array such as [5] end as the same
  // empty list, which a caller cannot tell from one sent empty.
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
  // For message.send the text ends in the label, Mesaj gönder; a key outside the catalogue, such
  // as x.y, is shown as it is.
  std::string name(def ? def->label : key);
  return mark_safe(api_error(403, "PERMISSION_DENIED", "Bu işlem için yetkin yok: " + name + "."));
}

// ---------------------------------------------------------------------------------------------
// Project access

bool ProjectAccess::has(std::string_view key) const { return contains(permissions, key); }

namespace access_internal {

// Effective keys from the roles in their order, then the allow list, less the deny list.
void finish_access(ProjectAccess& access, const MemberRow& member) {
  access.owner = member.role == "OWNER";
  access.allow = normalize_permissions(member.permissions);
  // Rebuilt from access.roles, which the caller must have filled in its final order before this
  // call.
  access.role_ids.clear();
  for (const auto& role : access.roles) access.role_ids.push_back(role.id);
  // An owner gets the whole catalogue whatever his roles say, and stored denials are dropped so
  // that deny agrees with permissions. His allow list and role_ids stay filled but add nothing.
  if (access.owner) {
    access.deny.clear();
    access.permissions = list_all_permissions();
    return;
  }
  access.deny = normalize_permissions(member.denied);
  std::vector<std::string> keys;
  // Say one role has channel.view and message.send, the next message.send and task.create, with
  // call.start allowed and message.send denied. The loops give channel.view, message.send,
  // task.create, call.start, and the erase leaves channel.view, task.create, call.start.
  for (const auto& role : access.roles) {
    for (const auto& key : role.permissions) append_unique(keys, key);
  }
  for (const auto& key : access.allow) append_unique(keys, key);
  // Must run last: a personal deny beats both the roles and the personal allow list.
  std::erase_if(keys, [&](const std::string& key) { return contains(access.deny, key); });
  access.permissions = std::move(keys);
}

}  // namespace access_internal

namespace {

// Roles and groups of a member whose member row is already known.
ProjectAccess access_from_member(pg::Session& db, const std::string& project_id, const std::string& user_id,
                                 const MemberRow& member) {
  // Two more reads follow on the caller's session. Membership is not checked again, so member must
  // be the row of this same user and project.
  ProjectAccess access;
  access.user_id = user_id;
  access.roles = read_roles_of_user(db, project_id, user_id);
  access.group_ids = read_group_ids_of_user(db, project_id, user_id);
  finish_access(access, member);
  return access;
}

}  // namespace

namespace access_internal {

// Reads three neighbouring columns from first on: role, allow list, deny list. With first 2, as
// load_project_accesses passes it, these are columns 2, 3 and 4. The lists are not normalised yet;
// finish_access does that.
MemberRow member_row_of(const pg::Row& row, std::size_t first) {
  MemberRow m;
  m.role = row.str(first);
  m.permissions = parse_json_text_array(row.text(first + 1));
  m.denied = parse_json_text_array(row.text(first + 2));
  return m;
}

}  // namespace access_internal

ProjectAccess load_project_access(pg::Session& db, const ProjectId& project_id, const UserId& user_id) {
  std::optional<MemberRow> member = read_member_row(db, project_id.str(), user_id.str());
  if (!member) throw perm_project_not_found();
  return access_from_member(db, project_id.str(), user_id.str(), *member);
}

// One read returns rows of several kinds, told apart by column 0. The first pass collects members
// and roles, the second hangs role and group links on the members, and the last loop builds one
// access per listed id through the same finish_access as the single load.
std::vector<ProjectAccess> load_project_accesses(const AppState& state, const ProjectId& project_id,
                                                 const std::vector<std::string>& user_ids) {
  std::vector<ProjectAccess> out;
  if (user_ids.empty()) return out;
  const auto rows = read_project_access_rows(state, project_id.str(), user_ids);
  // What one member holds, keyed in members by user id. The role ids are views into rows, which
  // must therefore stay unchanged until the end.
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
  // Column 8 gives each role's place. finish_access takes keys in role order, so this sort decides
  // the order of permissions; roles with equal places keep their row order.
  std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A separate pass, so that a link row may come before the member row it belongs to. Links of
  // users without a member row are skipped.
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
    // One non-member fails the whole call; accesses already built for earlier ids are discarded.
    if (it == members.end()) throw perm_project_not_found();
    ProjectAccess access;
    access.user_id = user_id;
    for (const auto& [place, role] : roles) {
      // Everyone roles reach all members without a link row; other roles need one.
      if (role.everyone || it->second.roles.contains(role.id)) access.roles.push_back(role);
    }
    // Copied rather than moved, because an id listed twice reads the same entry again; the result
    // then has an access at both places.
    access.group_ids = it->second.groups;
    finish_access(access, it->second.member);
    out.push_back(std::move(access));
  }
  return out;
}

ProjectAccess load_project_member_access(const AppState& state, const ProjectId& project_id,
                                         const OrganizationId& organization_id, const UserId& user_id) {
  pg::Lease db = sql_lease(state);
  // Only this read is given the organization. Once it finds the member row, the roles and groups
  // are read by project and user alone, on the same leased connection.
  std::optional<MemberRow> member = read_member_row_in_org(db, project_id.str(), organization_id.str(), user_id.str());
  if (!member) throw perm_project_not_found();
  return access_from_member(db, project_id.str(), user_id.str(), *member);
}

ProjectAccess require_project_member_permission(const AppState& state, const ProjectId& project_id,
                                                const OrganizationId& organization_id, const UserId& user_id,
                                                PermKey key) {
  // The load comes first, so a non-member gets the 404 and only a member can get the 403 that
  // names the missing permission.
  ProjectAccess access = load_project_member_access(state, project_id, organization_id, user_id);
  if (!access.has(key)) throw build_permission_denied_error(key);
  return access;
}

ProjectAccess load_project_access(const AppState& state, const ProjectId& project_id, const UserId& user_id) {
  pg::Lease db = sql_lease(state);
  return load_project_access(db, project_id, user_id);
}

ProjectAccess require_project_permission(const AppState& state, const ProjectId& project_id, const UserId& user_id,
                                         PermKey key) {
  // No organization is passed on, so the membership alone counts;
  // require_project_member_permission is the variant that ties the project to one.
  ProjectAccess access = load_project_access(state, project_id, user_id);
  if (!access.has(key)) throw build_permission_denied_error(key);
  return access;
}

// ---------------------------------------------------------------------------------------------
// Membership, audiences, contact (the plain membership reads are in perm_store.cpp)

void require_project_member(const AppState& state, const ProjectId& project_id, const OrganizationId& organization_id,
                            const UserId& user_id) {
  if (!is_project_member_in_org(state, project_id, organization_id, user_id)) throw perm_project_not_found();
}

bool has_permission_in_organization(const AppState& state, const UserId& user_id, const OrganizationId& organization_id,
                                    PermKey key) {
  for (const auto& project : list_user_project_ids(state, user_id, organization_id)) {
    // Each project costs a full access load, so the search ends at the first hit. A key held only
    // through channel overrides is not found, as those are not read here.
    if (load_project_access(state, ProjectId(project), user_id).has(key)) return true;
  }
  return false;
}

std::vector<std::string> filter_project_members(const AppState& state, const ProjectId& project_id,
                                                const OrganizationId& organization_id,
                                                const std::vector<std::string>& user_ids) {
  std::vector<std::string> out;
  if (user_ids.empty()) return out;
  // The rows serve as a set only; the order comes from user_ids. With b, a, b, z listed and rows a
  // and b, the result is b, a.
  std::unordered_set<std::string> found;
  for (auto& id : read_project_member_ids(state, project_id.str(), organization_id.str(), user_ids))
    found.insert(std::move(id));
  std::unordered_set<std::string> kept;
  for (const auto& id : user_ids) {
    if (found.count(id) && kept.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<std::string> filter_related_users(const AppState& state, const UserId& user_id,
                                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  if (candidates.empty()) return out;
  std::unordered_set<std::string> related;
  for (auto& id : read_related_user_ids(state, user_id.str(), candidates)) related.insert(std::move(id));
  bool self_kept = false;
  bool self_listed = false;
  for (const auto& id : candidates) {
    if (id == user_id.str()) self_listed = true;
    if (related.count(id)) {
      out.push_back(id);
      if (id == user_id.str()) self_kept = true;
    }
  }
  // The user's own id need not be among the rows read. With candidates me, a, x, a and only a
  // related, the loop yields a, a, and me is then added once at the end.
  if (self_listed && !self_kept) out.push_back(user_id.str());
  return out;
}

void check_contact_allowed(const AppState& state, const UserId& user_id, const UserId& other_user_id, PermKey key) {
  // A block is tested first, so it holds even between friends.
  if (is_blocked_between(state, user_id.str(), other_user_id.str())) throw user_blocked_error();
  // Friends pass without the key being looked at in any project.
  if (are_friends(state, user_id.str(), other_user_id.str())) return;
  auto shared = list_shared_project_ids(state, user_id, other_user_id);
  if (shared.empty()) {
    throw mark_safe(api_error(403, "NO_SHARED_PROJECT", "Bu kişiyle arkadaş değilsin ve ortak bir projen yok."));
  }
  // The key is checked for user_id alone, not for the other user, and one shared project that
  // grants it is enough. Reaching the throw below means that projects are shared but none grants
  // it.
  for (const auto& project : shared) {
    if (load_project_access(state, ProjectId(project), user_id).has(key)) return;
  }
  throw build_permission_denied_error(key);
}

}  // namespace kovra
