// Server administration of projects: the list of every project, the recycle bin (delete, restore,
// purge), entering a project as an owner and handing a project to a new primary owner.
#include "access/perm.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "admin/member_store.h"
#include "admin/project_changes.h"
#include "admin/project_store.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/response.h"
#include "instance/instance_store.h"
#include "instance/server_permissions.h"
#include "projects/project_rules.h"
#include "roles/roles.h"
#include "server_admin/server_admin.h"
#include "server_admin/server_admin_rules.h"
#include "server_admin/server_admin_store.h"
#include "stream/emit.h"
#include "text/time.h"

namespace kovra {

namespace {

using platform::http::Response;

}  // namespace

ServerProjectRow load_server_project(const std::shared_ptr<pg::Pool>& db, const std::string& project_id) {
  std::optional<ServerProjectRow> row = find_server_project(db, project_id);
  if (!row) throw project_not_found();
  return std::move(*row);
}

json::Value server_project_json(const std::shared_ptr<pg::Pool>& db, const std::string& project_id,
                                const std::string& user_id) {
  const std::optional<std::string> text = find_member_project_json(db, project_id, user_id);
  if (!text) throw project_not_found();
  return parse_db_json(*text, "MemberProjectJson");
}

namespace {

// The opening of the routes that change one project: the caller, the path's project id, the
// permission (before the project is looked at), then the project.
struct ManagedProject {
  AuthUser caller;
  std::string id;
  ServerProjectRow row;
};
ManagedProject managed_project(const Frame& f, AppState& state) {
  AuthUser caller = f.caller;
  std::string project_id = f.param("projectId");
  require_server_permission(state.db, caller.sub, ServerPermKey::MANAGE_PROJECTS);
  ServerProjectRow project = load_server_project(state.db, project_id);
  return {std::move(caller), std::move(project_id), std::move(project)};
}

// --- the list and the recycle bin --------------------------------------------------------------

Response list_server_projects(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  require_server_permission(state.db, caller.sub, ServerPermKey::VIEW_ALL);
  json::Value out = json::Value::array();
  for (const auto& row : list_server_project_rows(state, caller.sub)) {
    out.push_back(parse_db_json(row.text(0), "ServerProjectListEntry"));
  }
  return json_ok(out);
}

Response delete_server_project(Frame& f, AppState& state) {
  const auto [caller, project_id, project] = managed_project(f, state);
  if (project.deleted_at) throw api_error(409, "PROJECT_DELETED", "Proje zaten geri dönüşümde.");

  const std::int64_t now = now_millis();
  const std::int64_t purge_at = purge_at_from_now(now);
  // Sent first: once the project is in the bin, its members are no longer its audience.
  if (project.organization_id) {
    emit_to_project(state, OrganizationId(*project.organization_id), ProjectId(project_id),
                    events::project_deleted(project_id));
  }
  // Written only while the project is live: of two deletes at once the second answers as it would
  // a moment later.
  if (!move_project_to_bin(state, project_id, platform::text::utc_sql_millis(now),
                           platform::text::utc_sql_millis(purge_at)))
    throw api_error(409, "PROJECT_DELETED", "Proje zaten geri dönüşümde.");
  return json_ok(json_object(
      {{"projectId", project_id}, {"deletedAt", format_iso_millis(now)}, {"purgeAt", format_iso_millis(purge_at)}}));
}

Response restore_project(Frame& f, AppState& state) {
  const auto [caller, project_id, project] = managed_project(f, state);
  if (!project.deleted_at) throw api_error(409, "PROJECT_NOT_DELETED", "Proje silinmemiş.");

  // Written only while the project is in the bin: a restore that a purge or another restore beat
  // answers as it would a moment later.
  if (!restore_project_from_bin(state, project_id, platform::text::utc_sql_millis(now_millis()))) {
    load_server_project(state.db, project_id);  // 404 once purged
    throw api_error(409, "PROJECT_NOT_DELETED", "Proje silinmemiş.");
  }
  // Each member gets the project as they see it (their own role and ownership).
  for (const auto& user_id : list_project_member_ids(state, project_id)) {
    try {
      emit_to_users(state, {user_id}, events::project_created(server_project_json(state.db, project_id, user_id)));
    } catch (const std::exception&) {
      // that member is skipped; the others still hear of it
    }
  }
  return json_ok(json_object({{"projectId", project_id}, {"restored", true}}));
}

Response purge_project(Frame& f, AppState& state) {
  const auto [caller, project_id, project] = managed_project(f, state);
  if (!project.deleted_at) {
    throw api_error(409, "PROJECT_NOT_DELETED",
                    "Önce projeyi silmelisin; yalnızca geri dönüşümdeki projeler kalıcı silinebilir.");
  }
  purge_deleted_project(state, project_id, project.name, project.slug);
  return json_ok(json_object({{"ok", true}, {"projectId", project_id}}));
}

// --- entering and transferring -----------------------------------------------------------------

// The project's organization. A project outside any organization cannot be joined, so both routes
// refuse it before they change anything.
std::string organization_of(const ServerProjectRow& project) {
  if (!project.organization_id) throw project_not_found();
  return *project.organization_id;
}

Response enter_project(Frame& f, AppState& state) {
  const auto [caller, project_id, project] = managed_project(f, state);
  if (project.deleted_at) throw api_error(409, "PROJECT_DELETED", "Proje geri dönüşümde; önce geri yükle.");
  const std::string organization_id = organization_of(project);

  // The ban lifted, the join and the owner role in one transaction: a failure half-way leaves the
  // ban, and no member row without its role. The project row is locked and read again, so that a
  // project moved to the bin meanwhile is refused as it would be a moment later.
  const bool joined = sql_transaction(state, [&, &caller = caller, &project_id = project_id](pg::Transaction& tx) {
    const std::optional<bool> in_bin = lock_project_in_bin(tx, project_id);
    if (!in_bin) throw project_not_found();
    if (*in_bin) throw api_error(409, "PROJECT_DELETED", "Proje geri dönüşümde; önce geri yükle.");
    delete_project_ban(tx, project_id, caller.sub);
    const bool fresh = join_project_within(tx, organization_id, project_id, caller.sub);
    make_member_owner(tx, project_id, caller.sub);
    return fresh;
  });
  if (joined) announce_project_join(state, organization_id, project_id, caller.sub);
  json::Value project_json = server_project_json(state.db, project_id, caller.sub);
  const std::optional<std::string> org = find_organization_json_for(state, organization_id, caller.sub);
  return json_response(201,
                       json_object({{"project", std::move(project_json)},
                                    {"organization", org ? parse_db_json(*org, "Organization") : json::Value(nullptr)},
                                    {"organizationId", organization_id},
                                    {"joined", joined}}));
}

Response transfer_project_owner(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string project_id = f.param("projectId");
  require_server_permission(state.db, caller.sub, ServerPermKey::MANAGE_PROJECTS);
  const std::string new_owner = ProjectOwnerTransfer::read(f.body).user_id;
  require_user_exists(state.db, new_owner);
  const ServerProjectRow project = load_server_project(state.db, project_id);
  const std::string organization_id = organization_of(project);
  if (new_owner == project.owner_id) throw api_error(409, "SELF_OWNER", "Bu kişi zaten projenin sahibi.");

  const std::optional<std::string> founder = find_project_founder_role(state, project_id);

  std::string previous = project.owner_id;
  // The ban lifted, the join and the move of the ownership in one transaction: a failure half-way
  // leaves nothing of them.
  const bool joined = sql_transaction(state, [&](pg::Transaction& tx) {
    // The project row is locked so that two transfers of one project follow each other; the
    // owner read under the lock is the one who is demoted.
    if (std::optional<std::string> locked = lock_project_owner(tx, project_id)) previous = std::move(*locked);
    delete_project_ban(tx, project_id, new_owner);
    const bool fresh = join_project_within(tx, organization_id, project_id, new_owner);
    move_project_ownership(tx, project_id, previous, new_owner, founder);
    return fresh;
  });
  if (joined) announce_project_join(state, organization_id, project_id, new_owner);

  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id), events::project_members(project_id));
  std::vector<std::string> told = {new_owner};
  if (previous != new_owner) told.push_back(previous);
  emit_permissions_changed(state, organization_id, project_id, told);
  return json_response(201, json_object({{"projectId", project_id}, {"owner", new_owner}}));
}

}  // namespace

void add_server_project_routes(RouteTable& routes) {
  routes.get("/server/projects", "list_server_projects", list_server_projects).bearer();
  routes.del("/server/projects/{projectId}", "delete_server_project", delete_server_project).bearer().lossy_path();
  routes.post("/server/projects/{projectId}/enter", "enter_project", enter_project).bearer().lossy_path().no_body();
  routes.post("/server/projects/{projectId}/transfer", "transfer_project_owner", transfer_project_owner)
      .bearer()
      .lossy_path()
      .json_body();
  routes.post("/server/projects/{projectId}/restore", "restore_project", restore_project)
      .bearer()
      .lossy_path()
      .no_body();
  routes.del("/server/projects/{projectId}/purge", "purge_project", purge_project).bearer().lossy_path();
}

}  // namespace kovra
