// The administration routes that change an organization, its projects and their members: the
// organization, sessions, the recycle bin, project and channel access, ownership, permissions, bans.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "admin/admin_routes.h"
#include "admin/admin_rules.h"
#include "admin/member_guard.h"
#include "admin/member_store.h"
#include "admin/project_changes.h"
#include "admin/project_store.h"
#include "community/membership.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "projects/projects.h"
#include "roles/roles.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using http::Response;

}  // namespace

// --- organization ------------------------------------------------------------------------------

Response admin_update_organization(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  const std::optional<std::string>& name = f.checked<OrganizationRename>().name;
  // The role is checked before the name, so a caller who is not the owner gets the permission
  // error even when the body has no name.
  if (require_organization_role(state, organization_id, f.caller.sub) != "OWNER") {
    throw build_permission_denied_error(perm::ORGANIZATION_MANAGE);
  }
  if (!name) throw organization_name_required();

  std::optional<json::Value> renamed = rename_organization(state, organization_id, *name);
  // An empty result here, after the role check has passed, means that the rename found no
  // organization to change; it is reported as an internal error, not as a 404.
  if (!renamed) throw internal_error("Organization bulunamadı");
  json::Value organization = std::move(*renamed);
  // The members receive the same object that the caller gets as his answer, so both show the same
  // state. It is sent only after the rename has returned.
  emit_to_organization(state, OrganizationId(organization_id), events::organization_updated(organization));
  return json_ok(organization);
}

Response admin_revoke_member_sessions(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  const std::string target = f.param("userId");
  if (require_organization_role(state, organization_id, f.caller.sub) != "OWNER") {
    throw api_error(403, "OWNER_ONLY", "Bir kişinin bütün oturumlarını yalnızca sunucu sahibi kapatabilir.");
  }
  // Limits the owner's reach to people in his own organization. The deletion that follows goes by
  // user id alone, so it ends all of the target's sessions, not just those used with this
  // organization.
  if (!admin_organization_has_member(state, organization_id, target)) throw member_not_found();
  const std::int64_t closed = delete_user_sessions(state, target);
  // The count may be 0: a member without sessions is a success, not an error.
  return json_response(201, json_object({{"userId", target}, {"closed", closed}}));
}

// --- recycle bin -------------------------------------------------------------------------------

Response admin_list_trashed_projects(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  // Any role that require_organization_role returns may list; being the owner is only passed on as
  // a flag for the listing to use.
  const bool organization_owner = require_organization_role(state, organization_id, f.caller.sub) == "OWNER";
  return json_ok(list_trashed_projects(state, organization_id, f.caller.sub, organization_owner));
}

Response admin_purge_project(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");
  const std::string role = require_organization_role(state, organization_id, f.caller.sub);
  const std::optional<PurgeTarget> project = find_purge_target(state, project_id, organization_id, f.caller.sub);
  // One error object serves both refusals below, so a caller without rights to the project gets
  // the same answer as for a project that does not exist.
  const ApiError not_found = api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  if (!project) throw not_found;
  // Either ownership is enough: that of the project or that of the organization. An organization
  // owner may purge a project that belongs to somebody else.
  if (!project->user_is_owner && role != "OWNER") throw not_found;
  // Comes after the ownership check, so only someone who may purge the project learns that it is
  // still live. A project must be in the recycle bin before it can be purged.
  if (!project->deleted) {
    throw api_error(409, "PROJECT_NOT_DELETED",
                    "Önce projeyi silmelisin; yalnızca geri dönüşümdeki projeler kalıcı silinebilir.");
  }
  purge_deleted_project(state, project_id, project->name, project->slug);
  return json_ok(json_object({{"ok", true}, {"projectId", project_id}}));
}

// --- access switches ---------------------------------------------------------------------------

Response admin_set_project_access(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  const bool visible = f.checked<AccessSwitch>().visible;
  // The one permission check for both directions of the switch; it comes before any read about the
  // target.
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  const std::string target = f.param("userId");

  if (visible) {
    // Giving access adds a membership, so the target must first be someone whom
    // filter_related_users keeps for this caller. An unrelated id gets the same 404 as a missing
    // member.
    if (filter_related_users(state, UserId(scope.user_id), {target}).empty()) throw member_not_found();
    join_project(state, scope.organization_id, scope.project_id, target, std::nullopt);
  } else {
    // Declared outside the try block because the removal below needs the guard's result. It stays
    // empty when the target has no member row.
    std::optional<MemberRole> member;
    try {
      member = ensure_member_removable(state, scope, target, "projeden çıkaramazsın");
    } catch (const ApiError& e) {
      // Both owner refusals become one ACCESS_PROTECTED conflict for this route. For example, a
      // co-owner target gives 403 ADMIN_PROTECTED in the guard and leaves here as 409. Other
      // errors, such as SELF_REMOVE, are rethrown unchanged.
      const json::Value* code = find_member(e.body, "code");
      if (code && (*code == "OWNER_PROTECTED" || *code == "ADMIN_PROTECTED")) {
        throw api_error(409, "ACCESS_PROTECTED", "Proje sahibinin proje erişimi kapatılamaz.");
      }
      throw;
    }
    // Without a member row there is nothing to remove, and the request still succeeds: switching
    // off access that the target does not have gives the same events and the same answer.
    if (member) remove_project_member(state, scope.organization_id, scope.project_id, target, false);
  }

  // Both events follow the change, so a client that reloads on them finds the new state. The
  // target is addressed directly as well, since after a removal he is no longer among the
  // project's members.
  emit_to_users(state, {target}, events::project_permissions(scope.organization_id, scope.project_id, visible));
  emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                  events::project_members(scope.project_id));
  return json_ok(json_object({{"projectId", scope.project_id}, {"userId", target}, {"visible", visible}}));
}

Response admin_set_channel_access(Frame& f, const AppState& state) {
  const bool visible = f.checked<AccessSwitch>().visible;
  const std::string channel_id = f.param("channelId");
  const std::string target = f.param("userId");

  // Shared by every check up to the membership test, so a wrong path and a caller from outside the
  // project both look like a channel that does not exist.
  const ApiError channel_not_found = api_error(404, "CHANNEL_NOT_FOUND", "Kanal bulunamadı.");
  const std::optional<ChannelPlace> channel = find_live_channel_place(state, channel_id);
  if (!channel) throw channel_not_found;
  // The project and organization are taken from the channel itself, not from the path. The
  // permission check and the events below therefore concern the channel's real project, whatever
  // ids the request carried.
  const std::string project_id = channel->project_id;
  const std::string organization_id = channel->organization_id;
  // A route without the parameter has it empty (a matched one never is).
  if (!f.param("projectId").empty() && f.param("projectId") != project_id) throw channel_not_found;
  if (!f.param("organizationId").empty() && f.param("organizationId") != organization_id) throw channel_not_found;
  // Must come before the permission check, whose different error would tell an outsider that the
  // channel exists.
  if (!is_project_member(state, ProjectId(project_id), UserId(f.caller.sub))) throw channel_not_found;
  require_project_permission(state, ProjectId(project_id), UserId(f.caller.sub), perm::MEMBER_ROLES);
  const std::optional<MemberRole> member = load_member_role(state, project_id, target);
  if (!member) throw member_not_found();
  // Tests the role and not the primary owner flag, so co-owners are covered too.
  if (member->role == "OWNER") throw api_error(409, "ACCESS_PROTECTED", "Proje sahibinin kanal erişimi kapatılamaz.");

  set_channel_view_override(state, channel_id, target, visible);

  // Only the target is told, as the override concerns his view alone. The event carries the new
  // visibility, so his client can show or hide the channel from it.
  emit_to_users(state, {target},
                events::channel_permissions(project_id, channel_id,
                                            events::ChannelVisibility{organization_id, visible}));
  return json_ok(json_object({{"channelId", channel_id}, {"userId", target}, {"visible", visible}}));
}

// --- project settings --------------------------------------------------------------------------

Response admin_update_project(Frame& f, const AppState& state) {
  // Makes no check of its own: the raw body, the acting user and the permission name all go to
  // update_project.
  const ProjectScope& scope = f.scope;
  const json::Value& body = f.body;
  return json_ok(
      update_project(state, scope.organization_id, scope.project_id, scope.user_id, body, perm::ORGANIZATION_MANAGE));
}

// --- members -----------------------------------------------------------------------------------

Response admin_remove_member(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  // The permission is checked first, so a caller without it learns nothing about whether the
  // target is a member or an owner.
  require_scope_permission(scope, state, perm::MEMBER_KICK);
  const std::string target = f.param("userId");
  // An empty guard result means no member row, which is an error here, unlike in the access
  // switch, where it counts as done.
  if (!ensure_member_removable(state, scope, target, "projeden çıkaramazsın")) throw member_not_found();
  // A removal that another one beat answers as it would a moment later.
  if (!remove_project_member(state, scope.organization_id, scope.project_id, target, false)) throw member_not_found();
  return json_ok(json_object({{"userId", target}, {"projectId", scope.project_id}, {"removed", true}}));
}

Response admin_transfer_ownership(Frame& f, const AppState& state) {
  const ProjectScope& scope = f.scope;
  const std::optional<MemberRole> caller = load_member_role(state, scope.project_id, scope.user_id);
  // Being a co-owner is not enough: the project's "ownerId" must be the caller. This early check
  // refuses the usual cases without opening a transaction.
  if (!caller || !caller->is_primary_owner) {
    throw api_error(403, "OWNER_ONLY", "Sahipliği yalnızca projenin sahibi devredebilir.");
  }
  const std::string target = f.param("userId");
  if (target == scope.user_id) throw api_error(409, "SELF_OWNER", "Sahiplik zaten sende.");
  if (!load_member_role(state, scope.project_id, target)) throw member_not_found();

  // Read before the transaction and handed in as a value. It may be empty, and
  // move_project_ownership receives it as it is.
  const std::optional<std::string> founder_role = find_founder_role_id(state, scope.project_id);
  sql_transaction(state, [&](pg::Transaction& tx) {
    // The checks above ran without a lock: under the project row's lock the caller must still be
    // the primary owner, so that of two transfers at once the later one answers as it would a
    // moment later, and the project never ends up with two owners.
    if (lock_project_owner_id(tx, scope.project_id) != scope.user_id) {
      throw api_error(403, "OWNER_ONLY", "Sahipliği yalnızca projenin sahibi devredebilir.");
    }
    // Catches a target whose membership ended after the check above. The throw leaves the
    // callback, so the events and the success answer below are skipped.
    if (!move_project_ownership(tx, scope.project_id, scope.user_id, target, founder_role)) throw member_not_found();
  });

  // Sent only once the transaction has returned, so nobody is told of a transfer that failed. Both
  // people are named, because the old and the new owner both change in what they may do.
  emit_permissions_changed(state, scope.organization_id, scope.project_id, {target, scope.user_id});
  emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                  events::project_members(scope.project_id));
  return json_response(201, json_object({{"owner", target}, {"projectId", scope.project_id}}));
}

Response admin_set_member_permissions(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  const std::string target = f.param("userId");
  const std::optional<MemberRole> member = load_member_role(state, scope.project_id, target);
  if (!member) throw member_not_found();
  // Stops before the body's lists are read, so a request for an owner gets this conflict whatever
  // it contains.
  if (member->role == "OWNER") throw api_error(409, "OWNER_PROTECTED", "Proje sahibinin yetkileri kısıtlanamaz.");

  // Both lists are read from the body before anything is written, so a body that cannot be read
  // changes nothing.
  const auto [allow, deny] = MemberPermissionLists::read(f.body);
  set_member_permission_lists(state, scope.project_id, target, allow, deny);

  // Loaded after the write, so "effective" and the event show what the new lists really lead to.
  // The lists alone do not tell: "allow" and "deny" are only the member's own entries, while the
  // access also takes in his roles.
  const ProjectAccess access = load_project_access(state, ProjectId(scope.project_id), UserId(target));
  emit_to_users(state, {target},
                events::permissions_changed(scope.organization_id, scope.project_id, access.permissions));
  return json_ok(json_object({{"userId", target},
                              {"projectId", scope.project_id},
                              {"allow", allow},
                              {"deny", deny},
                              {"effective", access.permissions}}));
}

// --- bans --------------------------------------------------------------------------------------

Response admin_list_bans(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::MEMBER_KICK);
  return json_ok(list_project_bans(state, scope.project_id));
}

Response admin_ban_member(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  const BanReason& in = f.checked<BanReason>();
  require_scope_permission(scope, state, perm::MEMBER_KICK);
  const std::string target = f.param("userId");
  // The same guard as for a removal, with another verb for the SELF_REMOVE text. Owners are
  // protected from bans by it as well.
  const std::optional<MemberRole> member = ensure_member_removable(state, scope, target, "yasaklayamazsın");
  // Someone who is not a member can still be banned if he is related to the caller or has written
  // in the project. For example, a person who left after posting can be banned, while an unknown
  // id gives 404. The message query runs only when the first two tests have failed.
  if (!member && filter_related_users(state, UserId(scope.user_id), {target}).empty() &&
      !has_channel_messages_in_project(state, scope.project_id, target)) {
    throw member_not_found();
  }

  // The ban and the end of the membership are one transaction, under the membership's lock: a
  // failure leaves neither, and a join at the same moment either comes before and is undone or
  // finds the ban.
  remove_project_member(state, scope.organization_id, scope.project_id, target, true, [&](pg::Session& tx) {
    // Uses the `tx` it is given and not the pool; a ban written on another connection would not be
    // tied to the end of the membership.
    upsert_project_ban(tx, scope.project_id, target, scope.user_id, in.reason);
  });
  return json_ok(json_object({{"userId", target}, {"projectId", scope.project_id}, {"banned", true}}));
}

Response admin_unban_member(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, perm::MEMBER_KICK);
  const std::string target = f.param("userId");
  // The count decides the answer: 0 means there was no ban to lift. Only the ban row is deleted,
  // so the person does not become a member again through this.
  if (delete_project_ban(state, scope.project_id, target) == 0)
    throw api_error(404, "BAN_NOT_FOUND", "Yasak bulunamadı.");
  return json_ok(json_object({{"userId", target}, {"projectId", scope.project_id}, {"banned", false}}));
}

}  // namespace kovra
