// Server permissions: the catalogue, each user's effective codes, the guards of the
// administration routes and the event that tells a user of them.
#include "instance/server_permissions.h"

#include "core/body.h"
#include "core/error.h"
#include "core/routes.h"
#include "instance/server_permission_store.h"
#include "stream/emit.h"

#include <algorithm>
#include <mutex>

namespace kovra {

// Works out which server permission codes a user effectively holds, then admits or refuses callers
// by that list. Stored facts from permission_facts pass through effective_permissions, which
// applies the owner, admin and everyone-creates rules; the permission guards look for a code in
// the result and throw an ApiError when it is missing. The catalogue supplies the order of each
// list and the labels in refusals. The event sender uses the same computation, so what a user is
// told follows the rules that the guards enforce.
const std::vector<ServerPermissionInfo>& server_permission_catalogue() {
  static const std::vector<ServerPermissionInfo> catalogue = {
      {ServerPermKey::PROJECT_CREATE, "Proje oluştur", "Yeni proje (topluluk) açabilir."},
      {ServerPermKey::VIEW_ALL, "Her şeyi gör", "Sunucudaki bütün projeleri (üyesi olmadıkları dahil) görür."},
      {ServerPermKey::MANAGE_USERS, "Kişileri yönet", "Oturumları kapatır, iki adımlı doğrulamayı sıfırlar."},
      {ServerPermKey::BAN, "Sunucudan yasakla", "Kişiyi sunucudan yasaklar ve yasağı kaldırır."},
      {ServerPermKey::MANAGE_PROJECTS, "Projeleri yönet",
       "Her projeye girer, sahipliği devreder, siler, geri yükler, kalıcı siler."},
      {ServerPermKey::SETTINGS, "Sunucu ayarları", "Sunucu adı, kayıt kuralı ve proje açma kuralı."},
      {ServerPermKey::ADMIN, "Sunucu yöneticisi", "Bütün sunucu yetkileri; başkalarına yetki verir."},
  };
  return catalogue;
}

std::vector<std::string> all_server_permissions() {
  std::vector<std::string> out;
  for (const auto& entry : server_permission_catalogue()) out.emplace_back(entry.id.text());
  return out;
}

// The prefix is compared over its full seven characters, so "server.admin" counts while
// "project.create" does not: a user who may only create projects is not staff. An empty list gives
// false.
bool includes_staff_permission(const std::vector<std::string>& codes) {
  return std::any_of(codes.begin(), codes.end(),
                     [](const std::string& c) { return c.size() >= 7 && c.compare(0, 7, "server.") == 0; });
}

namespace {

std::vector<std::string> effective_permissions(const PermissionFacts& facts) {
  // Ownership and the admin code both imply the whole catalogue, so neither needs the other codes
  // stored.
  const bool all = facts.owner || contains(facts.held, ServerPermKey::ADMIN.text());
  const auto holds = [&](std::string_view code) { return all || contains(facts.held, code); };
  const bool project_create = holds(ServerPermKey::PROJECT_CREATE) || facts.everyone_creates;
  std::vector<std::string> out;
  // Walking the catalogue instead of the held codes fixes the order, drops stored codes the
  // catalogue lacks and lists each entry once. With nothing held and everyone_creates set, the
  // result is just project.create; with only the admin code held, it is all seven.
  for (const auto& entry : server_permission_catalogue()) {
    if (entry.id == ServerPermKey::PROJECT_CREATE ? project_create : holds(entry.id)) out.emplace_back(entry.id.text());
  }
  return out;
}

}  // namespace

std::vector<std::string> server_permissions_of(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  // front() relies on permission_facts answering with an entry for the single id asked about.
  return effective_permissions(permission_facts(db, {user_id}).front().second);
}

std::vector<std::string> require_server_permission(const std::shared_ptr<pg::Pool>& db, const std::string& user_id,
                                                   ServerPermKey code) {
  std::vector<std::string> held = server_permissions_of(db, user_id);
  if (contains(held, code.text())) return held;
  // The code itself stands in as the label if no catalogue entry matches.
  std::string label(code.text());
  for (const auto& info : server_permission_catalogue()) {
    if (info.id == code) label = std::string(info.label);
  }
  ApiError error =
      mark_safe(api_error(403, "SERVER_FORBIDDEN", "Bu işlem için \"" + label + "\" sunucu yetkisi gerekli."));
  error.set("permission", std::string(code.text()));
  throw error;
}

std::vector<std::string> require_server_staff(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  std::vector<std::string> held = server_permissions_of(db, user_id);
  if (includes_staff_permission(held)) return held;
  throw mark_safe(api_error(403, "SERVER_FORBIDDEN", "Sunucu yönetimine erişimin yok."));
}

void require_project_creation(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  // Checking the effective list lets the everyone-creates setting admit users who have no stored
  // code.
  if (contains(server_permissions_of(db, user_id), ServerPermKey::PROJECT_CREATE.text())) return;
  throw mark_safe(
      api_error(403, "PROJECT_CREATE_FORBIDDEN", "Proje oluşturma yetkin yok — sunucu yöneticisinden iste."));
}

void require_user_exists(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  if (!user_exists(db, user_id)) throw api_error(404, "USER_NOT_FOUND", "Kişi bulunamadı.");
}

void guard_server_target(const std::shared_ptr<pg::Pool>& db, const std::string& caller_id,
                         const std::string& target_id, std::string_view verb) {
  require_user_exists(db, target_id);
  // Tested before ownership, so an owner who targets himself gets 409 SELF_TARGET, not 403. The
  // verb ends both Turkish sentences and must fit after either object.
  if (target_id == caller_id) throw api_error(409, "SELF_TARGET", "Kendini " + std::string(verb) + ".");
  if (is_server_owner(db, target_id)) {
    throw api_error(403, "OWNER_PROTECTED", "Sunucu sahibini " + std::string(verb) + ".");
  }
}

void emit_server_permissions(const AppState& state, const std::string& user_id) {
  emit_server_permissions(state, std::vector<std::string>{user_id});
}

void emit_server_permissions(const AppState& state, const std::vector<std::string>& user_ids) {
  std::vector<std::pair<std::string, PermissionFacts>> facts;
  try {
    // One read covers all the ids, so a failure here leaves nobody notified rather than some of
    // them.
    facts = permission_facts(state.db, user_ids);
  } catch (const std::exception&) {
    return;
  }
  // Users with the same list share one encoded event.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
  for (const auto& [id, user_facts] : facts) {
    std::vector<std::string> codes = effective_permissions(user_facts);
    // Plain vector equality is enough because the lists share catalogue order: equal sets of codes
    // are equal vectors.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == codes; });
    // insert returns the new element's position, so group is valid on both paths below.
    if (group == groups.end()) group = groups.insert(groups.end(), {std::move(codes), {}});
    group->second.push_back(id);
  }
  // Three users, two of them with the same codes, make two groups and two events. An empty list
  // forms a group too, so a user who has lost every permission is told.
  for (const auto& [codes, ids] : groups) {
    emit_to_users(state, ids, events::server_permissions(codes));
  }
}

}  // namespace kovra
