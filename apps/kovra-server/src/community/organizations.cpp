// Joining projects: resolving an invite code, the join itself with its checks and events, and the
// project and organization JSON that the join answers with.
#include "community/organizations.h"

#include "community/community_rules.h"
#include "community/invite_store.h"
#include "community/membership_store.h"
#include "community/organization_store.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/sql.h"
#include "stream/emit.h"

namespace kovra {

namespace {

// The one place where a join is written: join_project, join_project_within and join_invite_in all
// pass through it, each inside a transaction that is already open. It sends no events, because the
// rows become visible to others only after the commit. False means that insert_project_member
// added no row, and then no invite use is counted either.
bool join_project_in(pg::Session& tx, const std::string& organization_id, const std::string& project_id,
                     const std::string& user_id, const std::optional<std::string>& invite_id) {
  // Comes before every read below: a ban read first could be outdated by the time the lock is
  // granted. The membership lock is also taken before the invite row lock, and other code that
  // needs both should keep that order, since two transactions taking them in opposite orders can
  // deadlock.
  lock_project_membership(tx, project_id, user_id);
  // Read again under the lock: a ban that committed since the check before the transaction
  // refuses the join as it would have a moment later.
  if (is_project_banned(tx, project_id, user_id)) {
    throw mark_safe(api_error(403, "PROJECT_BANNED", "Bu projeden yasaklandın."));
  }
  if (invite_id) {
    // What resolve_invite_code read is only a snapshot, so the limits are read again with the row
    // locked. With max_uses 5 and use_count 4, two joiners can both pass the resolver; the second
    // waits here, then reads 5 and is refused.
    const std::optional<InviteUse> invite = lock_invite_use(tx, *invite_id);
    if (!invite) throw api_error(404, "INVITE_NOT_FOUND", "Davet kodu bulunamadı.");
    check_invite_usable(invite->revoked, invite->expires_at_millis, invite->max_uses, invite->use_count);
  }
  // One timestamp serves both rows, so the organization and project memberships of one join carry
  // the same time.
  const std::string now = sql_timestamp(now_millis());
  insert_organization_member(tx, organization_id, user_id, now);
  // The member row goes first so that a use is counted only for a join that really happens.
  if (!insert_project_member(tx, project_id, user_id, now, invite_id)) return false;
  if (invite_id) count_invite_use(tx, *invite_id);
  return true;
}

}  // namespace

// Reads the member through `state` and not through a transaction, so it belongs after the commit;
// before it, another connection would not see the new row.
void announce_project_join(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id) {
  std::optional<json::Value> joined = project_member_json(state, project_id, user_id);
  // The membership can end between the commit and this read; then there is nobody to announce and
  // both events are dropped.
  if (!joined) return;
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::project_member_joined(organization_id, project_id, *joined));
  // The last use of the member JSON, so it is moved. The project event above still needs the value
  // and has to stay first.
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::organization_member_joined(organization_id, project_id, std::move(*joined)));
}

namespace {

// The joined project reaches the user's own sockets.
void emit_project_to_joiner(const AppState& state, const std::string& user_id, const json::Value& project) {
  emit_to_users(state, {user_id}, events::project_created(project));
}

}  // namespace

bool join_project_within(pg::Session& tx, const std::string& organization_id, const std::string& project_id,
                         const std::string& user_id) {
  return join_project_in(tx, organization_id, project_id, user_id, std::nullopt);
}

// The two checks ahead of the transaction answer the common refusals without taking locks. The ban
// comes first, so a banned user gets the 403 and not a plain false. Neither check is relied on for
// the write: join_project_in reads the ban again, and its insert decides who really joined.
bool join_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                  const std::string& user_id, const std::optional<std::string>& invite_id) {
  if (is_project_banned(state, project_id, user_id)) {
    throw mark_safe(api_error(403, "PROJECT_BANNED", "Bu projeden yasaklandın."));
  }
  if (is_live_project_member(state, project_id, user_id)) return false;
  const bool joined = sql_transaction(state, [&](pg::Transaction& tx) {
    return join_project_in(tx, organization_id, project_id, user_id, invite_id);
  });
  // When two requests of one user race, the one whose insert adds no row gets false and announces
  // nothing, so the events go out once.
  if (joined) announce_project_join(state, organization_id, project_id, user_id);
  return joined;
}

json::Value project_json(const AppState& state, const std::string& project_id) {
  std::optional<json::Value> project = find_project_json(state, project_id);
  if (!project) throw internal_error("Project bulunamadı");
  return std::move(*project);
}

json::Value organization_json(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  std::optional<json::Value> organization = find_organization_json(state, organization_id, user_id);
  if (!organization) throw internal_error("Organization bulunamadı");
  return std::move(*organization);
}

ResolvedInvite resolve_invite_code(const AppState& state, const std::string& code) {
  const std::string normalized = normalize_invite_code(code);
  if (std::optional<StoredInvite> found = find_invite(state, normalized)) {
    ResolvedInvite invite;
    invite.id = std::move(found->id);
    invite.project_id = std::move(found->project_id);
    invite.organization_id = std::move(found->organization_id);
    invite.expires_at_millis = found->use.expires_at_millis;
    invite.max_uses = found->use.max_uses;
    invite.use_count = found->use.use_count;
    // `revoked` is tested from the stored row because ResolvedInvite does not carry it. The copied
    // use_count can be old by the time of the join, which is why join_project_in checks again.
    check_invite_usable(found->use.revoked, invite.expires_at_millis, invite.max_uses, invite.use_count);
    return invite;
  }
  // Asked only after no project invite matched, so that an old organization code gets a 400 that
  // explains itself and not the 404 of an unknown code.
  if (organization_invite_code_exists(state, normalized)) {
    throw api_error(400, "INVITE_REVOKED", "Eski ekip davet kodları artık geçerli değil; projenin davet kodunu iste.");
  }
  throw api_error(404, "INVITE_NOT_FOUND", "Davet kodu bulunamadı.");
}

// The code is resolved before membership is looked at, so even an existing member gets an error
// for a full or expired invite. With a usable one he gets the same answer with "joined" false, and
// no use is counted.
json::Value join_by_invite_code(const AppState& state, const std::string& user_id, const std::string& code) {
  const ResolvedInvite invite = resolve_invite_code(state, code);
  const bool joined = join_project(state, invite.organization_id, invite.project_id, user_id, invite.id);
  json::Value project = project_json(state, invite.project_id);
  // Has to run before `project` is moved into the answer below.
  if (joined) emit_project_to_joiner(state, user_id, project);
  json::Value answer = json::Value::object();
  json::append_member(answer, "project", std::move(project));
  json::append_member(answer, "organization", organization_json(state, invite.organization_id, user_id));
  json::append_member(answer, "projectId", invite.project_id);
  json::append_member(answer, "organizationId", invite.organization_id);
  json::append_member(answer, "joined", joined);
  return answer;
}

void join_invite_in(pg::Session& tx, const ResolvedInvite& invite, const std::string& user_id) {
  join_project_in(tx, invite.organization_id, invite.project_id, user_id, invite.id);
}

void announce_invite_join(const AppState& state, const ResolvedInvite& invite, const std::string& user_id) {
  announce_project_join(state, invite.organization_id, invite.project_id, user_id);
  emit_project_to_joiner(state, user_id, project_json(state, invite.project_id));
}

}  // namespace kovra
