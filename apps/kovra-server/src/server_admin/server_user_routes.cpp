// Server administration of users and of the server itself: what the caller may do, permissions,
// bans, the user list, sessions and two-factor reset, the overview and the settings.
#include "accounts/bans.h"
#include "accounts/ctx.h"
#include "admin/member_store.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/query.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "http/url.h"
#include "instance/instance.h"
#include "instance/instance_store.h"
#include "instance/server_permission_store.h"
#include "instance/server_permissions.h"
#include "projects/project_rules.h"
#include "server_admin/server_admin.h"
#include "server_admin/server_admin_rules.h"
#include "server_admin/server_admin_store.h"
#include "stream/cluster.h"
#include "stream/emit.h"
#include "stream/presence.h"
#include "text/utf8.h"

#include <algorithm>
#include <mutex>

namespace kovra {

using platform::http::Response;

// The project routes call this too, so it stands outside the anonymous namespace. Text that does
// not parse is an internal error rather than a 400, because the database built it and the client
// did not. `what` only names the value in that error.
json::Value parse_db_json(std::string_view text, std::string_view what) {
  auto value = json::parse(text);
  if (!value) throw internal_error(std::string(what) + ": veritabanından okunamayan JSON");
  return std::move(*value);
}

namespace {

// An empty list gives an empty array, not null, because the array is made before the loop.
json::Value string_array(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Read from presence, not from the database, at the moment of the call. The overview counts this
// list, and a change of projectCreation is broadcast to it.
std::vector<std::string> connected_user_ids(const AppState& state) { return state.presence->online_user_ids(); }

// --- what the caller may do --------------------------------------------------------------------

Response get_server_me(Frame& f, AppState& state) {
  // Unlike the other handlers here, this one refuses nobody for a missing permission: it reports
  // what the caller holds, even when that is nothing.
  const AuthUser& caller = f.caller;
  const std::vector<std::string> held = server_permissions_of(state.db, caller.sub);
  const bool owner = is_server_owner(state.db, caller.sub);
  // The whole catalogue is sent whatever the caller holds, so the client can label permissions the
  // caller lacks as well.
  json::Value catalog = json::Value::array();
  for (const auto& entry : server_permission_catalogue()) {
    catalog.push_back(json_object({{"id", std::string(entry.id)},
                                   {"label", std::string(entry.label)},
                                   {"description", std::string(entry.description)}}));
  }
  // `owner` comes from its own lookup, while `panel` is worked out from the held list, so the
  // client need not know which permissions count as staff.
  return json_ok(json_object({{"owner", owner},
                              {"serverPermissions", string_array(held)},
                              {"panel", includes_staff_permission(held)},
                              {"catalog", std::move(catalog)}}));
}

// --- overview and settings ---------------------------------------------------------------------

json::Value organization_name(const std::optional<OrganizationRef>& org) {
  // Without an organization the member is still written, with null, so the shape of the answer
  // stays the same.
  return org ? json::Value(org->name) : json::Value(nullptr);
}
json::Value organization_id(const std::optional<OrganizationRef>& org) {
  return org ? json::Value(org->id) : json::Value(nullptr);
}

// The staff check sits in here, so both routes that answer with the settings pass through it.
// update_server_settings calls this after its writes, so its answer shows the settings as they are
// read again and does not echo the request.
json::Value server_settings(const AppState& state, const std::string& caller_id) {
  require_server_staff(state.db, caller_id);
  const auto org = first_organization(state.db);
  // get_server_overview reads the same two settings with the same third arguments, "open" and
  // "permission". Change both places together, or the two answers can disagree.
  return json_object({{"name", organization_name(org)},
                      {"organizationId", organization_id(org)},
                      {"registrationPolicy", get_instance_setting(state, "registrationPolicy", "open")},
                      {"projectCreation", get_instance_setting(state, "projectCreation", "permission")}});
}

Response get_server_overview(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  require_server_staff(state.db, caller.sub);
  const std::optional<ServerCounts> counts = count_server_overview(state);
  // A missing row of counts is an error; it is not shown as a server with zero users.
  if (!counts) throw record_missing_error("overview");
  // This counts connected users, not database rows. The cast turns the unsigned size into the
  // signed 64-bit type used here for numbers in JSON.
  const auto online = static_cast<std::int64_t>(connected_user_ids(state).size());
  const auto org = first_organization(state.db);
  json::Value out = json_object({{"name", organization_name(org)},
                                 {"organizationId", organization_id(org)},
                                 {"version", state.config->version},
                                 {"users", counts->users},
                                 {"banned", counts->banned},
                                 {"projects", counts->projects},
                                 {"deletedProjects", counts->deleted_projects},
                                 {"sessions", counts->sessions},
                                 {"channels", counts->channels},
                                 {"online", online}});
  json::append_member(out, "registrationPolicy", get_instance_setting(state, "registrationPolicy", "open"));
  json::append_member(out, "projectCreation", get_instance_setting(state, "projectCreation", "permission"));
  return json_ok(out);
}

Response get_server_settings(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  // No check is needed here, because server_settings makes the staff check before it reads
  // anything.
  return json_ok(server_settings(state, caller.sub));
}

Response update_server_settings(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  // Writing asks for SETTINGS, where reading asks for staff. It is asked before the body is read,
  // so a caller without it gets the permission error even when the body is malformed.
  require_server_permission(state.db, caller.sub, ServerPermKey::SETTINGS);
  const auto in = ServerSettingsChange::read(f.body);

  // Each setting is written in turn: one refused answers its 400 after those before it.
  if (in.registration_policy) {
    // No transaction spans the settings. With a good registrationPolicy and a refused
    // projectCreation, the first stays stored, the name is not reached and nothing is broadcast.
    set_instance_setting(state.db, "registrationPolicy", in.registration_policy->take());
  }
  bool resend_permissions = false;
  if (in.project_creation) {
    set_instance_setting(state.db, "projectCreation", in.project_creation->take());
    // Set whenever projectCreation is present, even if the value equals the stored one. The other
    // two settings do not cause permissions to be sent again.
    resend_permissions = true;
  }
  if (in.name) {
    const std::string& name = in.name->take();
    // The name belongs to the first organization, not to an instance setting. If there is none, or
    // the rename gives back no row, this step is skipped and the request still succeeds. The event
    // carries the values of the returned row, so listeners see what was stored.
    if (const auto org = first_organization(state.db)) {
      if (const auto row = rename_server_organization(state, org->id, name)) {
        json::Value organization = json_object({{"id", row->id}, {"name", row->name}, {"slug", row->slug}});
        emit_to_organization(state, OrganizationId(row->id), events::organization_updated(std::move(organization)));
      }
    }
  }
  // The answer is read first: its statements then do not wait behind the writes of the
  // broadcast, which keep the I/O threads busy for a while with many sockets.
  Response answer = json_ok(server_settings(state, caller.sub));
  // The list of connected users is taken here, after the write, so the broadcast goes to those
  // online now rather than when the request began.
  if (resend_permissions) {
    emit_server_permissions(state, connected_user_ids(state));
  }
  return answer;
}

// --- users -------------------------------------------------------------------------------------

Response list_server_users(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const QueryMap query = query_map(f.request());
  require_server_staff(state.db, caller.sub);
  const std::string* q = query_value(query, "q");
  // A missing q and a blank one both give the empty term. Otherwise the blanks at the ends go
  // first and the rest is lower-cased: "  KOVRA " becomes "kovra".
  const std::string term = q ? unicode_lower(trim_unicode_ws(*q)) : std::string();

  // The users online now go in as a parameter, so that the database builds the whole answer.
  const std::vector<std::string> online = state.presence->online_user_ids();
  // No value here means the statement gave no answer at all, which is an error and not an empty
  // user list.
  const std::optional<std::string> users = list_server_users_json(state, term, online);
  if (!users) throw record_missing_error("User");
  // The database's json text needs only its blanks removed to be this API's compact JSON.
  http::Response response;
  // The response is put together by hand, without json_ok, so that the text is not parsed into a
  // value and written out again. The content type therefore has to be set here.
  response.headers.set("content-type", "application/json");
  response.body = json::compact(*users);
  return response;
}

// The opening of the routes that act on an existing user without the target checks: the caller,
// the path's user id, the permission (before the user is looked at), then the user.
struct UserCall {
  AuthUser caller;
  std::string target;
};
// Because the permission comes first, a caller without it gets the same refusal for an existing id
// and an unknown one. Both strings are copies owned by the result, so handlers can use them
// without regard to the frame.
UserCall user_call(const Frame& f, AppState& state, ServerPermKey code) {
  AuthUser caller = f.caller;
  std::string target = f.param("userId");
  require_server_permission(state.db, caller.sub, code);
  require_user_exists(state.db, target);
  return {std::move(caller), std::move(target)};
}

Response revoke_user_sessions(Frame& f, AppState& state) {
  const auto [caller, target] = user_call(f, state, ServerPermKey::MANAGE_USERS);
  // The deletion stands alone here, so a lease is enough; ban_user runs the same function inside a
  // transaction, together with the ban. Only stored sessions are removed: this route does not
  // disconnect the user's sockets.
  auto lease = sql_lease(state);
  const std::int64_t closed = delete_user_sessions(lease, target);
  return json_response(201, json_object({{"userId", target}, {"closed", closed}}));
}

Response reset_user_two_factor(Frame& f, AppState& state) {
  const auto [caller, target] = user_call(f, state, ServerPermKey::MANAGE_USERS);
  // The false in the answer is fixed, not read back. It relies on this call throwing when it
  // fails.
  clear_user_two_factor(state, target);
  return json_response(201, json_object({{"userId", target}, {"twoFactorEnabled", false}}));
}

// --- bans --------------------------------------------------------------------------------------

// The opening of the routes that act on another user: the caller, the path's user id, the
// permission, then the target checks of guard_server_target.
struct TargetedCall {
  AuthUser caller;
  std::string target;
};
// Each route hands guard_server_target its own Turkish verb form, "you cannot ban" or "you cannot
// change". The guard gets both ids, since its checks concern the caller and the target together.
// Use this opening instead of user_call when a route must not act on every target.
TargetedCall targeted_call(Frame& f, AppState& state, ServerPermKey code, std::string_view verb) {
  AuthUser caller = f.caller;
  std::string target = f.param("userId");
  require_server_permission(state.db, caller.sub, code);
  guard_server_target(state.db, caller.sub, target, verb);
  return {std::move(caller), std::move(target)};
}

Response ban_user(Frame& f, AppState& state) {
  const auto [caller, target] = targeted_call(f, state, ServerPermKey::BAN, "yasaklayamazsın");
  // The body is read only after the permission and target checks, so their refusals come before a
  // complaint about the body. The reason is optional.
  const std::optional<std::string> reason = ServerBan::read(f.body).reason;

  // Init-captures: clang 14 cannot capture structured bindings themselves.
  const std::int64_t closed = sql_transaction(state, [&, &caller = caller, &target = target](pg::Transaction& tx) {
    // The ban and the end of the sessions commit together, so a failure leaves neither a ban with
    // its sessions still stored nor lost sessions without a ban. The number of deleted sessions is
    // the transaction's result and becomes `closed`.
    upsert_server_ban(tx, target, caller.sub, reason);
    return delete_user_sessions(tx, target);
  });
  // This runs only after the commit: if the transaction throws, the in-memory set is left as it
  // was.
  banned_users().insert(target);
  // The set above belongs to this process, so the other nodes are told through the cluster.
  // Without a cluster the pointer is null and there is nobody to tell.
  if (state.cluster) state.cluster->publish(ClusterNotice::ban(target, true));
  const json::Value reason_json = reason ? json::Value(*reason) : json::Value(nullptr);
  // The event is queued before the disconnect, so the client reads it before its socket closes.
  emit_to_users(state, {target}, events::server_banned(reason));
  disconnect_user_sockets(state, UserId(target));
  return json_ok(json_object({{"userId", target}, {"banned", true}, {"reason", reason_json}, {"closed", closed}}));
}

Response unban_user(Frame& f, AppState& state) {
  // user_call is used here, not targeted_call: the user must exist, but the checks of
  // guard_server_target do not apply to lifting a ban.
  const auto [caller, target] = user_call(f, state, ServerPermKey::BAN);
  // The same order as in ban_user: database, in-memory set, cluster. If this statement throws, the
  // ban in memory stands. The sessions that the ban deleted are not brought back, so the user has
  // to sign in again.
  delete_server_ban(state, target);
  banned_users().erase(target);
  if (state.cluster) state.cluster->publish(ClusterNotice::ban(target, false));
  return json_ok(json_object({{"userId", target}, {"banned", false}}));
}

// --- permissions -------------------------------------------------------------------------------

Response set_server_permissions(Frame& f, AppState& state) {
  const auto [caller, target] = targeted_call(f, state, ServerPermKey::ADMIN, "değiştiremezsin");
  const std::vector<std::string> wanted = ServerPermissionGrant::read(f.body).permissions;

  // `wanted` is the complete new set, not an addition to the old one. The transaction makes the
  // replacement take hold whole or not at all, and the caller is passed along with it.
  sql_transaction(state, [&, &caller = caller, &target = target](pg::Transaction& tx) {
    replace_server_permissions(tx, target, wanted, caller.sub);
  });

  // Sent after the commit, so that what the target is told rests on the new grants.
  emit_server_permissions(state, target);
  std::vector<std::string> stored = granted_server_permissions(state.db, target);
  // Sorted here so that the order in the answer does not depend on the order the rows came in.
  // This list holds the stored grants, read back rather than copied from the request.
  std::sort(stored.begin(), stored.end());
  // The effective permissions come from the function that also serves /server/me, so both routes
  // report the same thing for this user.
  const std::vector<std::string> effective = server_permissions_of(state.db, target);
  return json_ok(json_object(
      {{"userId", target}, {"permissions", string_array(stored)}, {"serverPermissions", string_array(effective)}}));
}

}  // namespace

// Routes with a {userId} take lossy_path, those that read f.body take json_body, and the two POST
// routes that read none take no_body. A new route should follow the same pattern.
void add_server_user_routes(RouteTable& routes) {
  routes.get("/server/me", "get_server_me", get_server_me).bearer();
  routes.get("/server/overview", "get_server_overview", get_server_overview).bearer();
  routes.get("/server/settings", "get_server_settings", get_server_settings).bearer();
  routes.patch("/server/settings", "update_server_settings", update_server_settings).bearer().json_body();
  routes.get("/server/users", "list_server_users", list_server_users).bearer();
  routes.post("/server/users/{userId}/sessions/revoke", "revoke_user_sessions", revoke_user_sessions)
      .bearer()
      .lossy_path()
      .no_body();
  routes.post("/server/users/{userId}/2fa/reset", "reset_user_two_factor", reset_user_two_factor)
      .bearer()
      .lossy_path()
      .no_body();
  routes.put("/server/users/{userId}/ban", "ban_user", ban_user).bearer().lossy_path().json_body();
  routes.del("/server/users/{userId}/ban", "unban_user", unban_user).bearer().lossy_path();
  routes.put("/server/users/{userId}/permissions", "set_server_permissions", set_server_permissions)
      .bearer()
      .lossy_path()
      .json_body();
}

}  // namespace kovra
