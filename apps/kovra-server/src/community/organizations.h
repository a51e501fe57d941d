// Organizations and joining projects through invite codes.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// A usable invite of a live project, as the resolver found it.
struct ResolvedInvite {
  std::string id;
  std::string project_id;
  std::string organization_id;
  std::optional<std::int64_t> expires_at_millis;
  std::optional<std::int32_t> max_uses;
  std::int32_t use_count = 0;
};

// The invite of a live project that the normalised code names, checked to be usable. Throws
// 400 INVITE_REVOKED (also for a code of the former organization invites), 404 INVITE_NOT_FOUND,
// 400 INVITE_EXPIRED or 400 INVITE_FULL; a database failure is the 500 ApiError. Changes nothing.
ResolvedInvite resolve_invite_code(const AppState& state, const std::string& code);

// Resolves the code and makes the user a member of the invite's project and organization,
// counting one use of the invite, then tells the clients. Answers
// {"project", "organization", "projectId", "organizationId", "joined"}. Throws the resolver's
// errors, 403 PROJECT_BANNED and 400 INVITE_FULL (the last use went to someone else).
json::Value join_by_invite_code(const AppState& state, const std::string& user_id, const std::string& code);

// A new account's join through an invite, inside the transaction `tx` that creates the account:
// locks the invite row and checks it again (400 INVITE_REVOKED, INVITE_EXPIRED or INVITE_FULL),
// writes the memberships and counts the use. Sends nothing; announce_invite_join does that once
// the transaction has committed.
void join_invite_in(platform::pg::Session& tx, const ResolvedInvite& invite, const std::string& user_id);
void announce_invite_join(const AppState& state, const ResolvedInvite& invite, const std::string& user_id);

// Makes the user a member of a live project and of its organization (a 'MEMBER' row there unless
// one exists, whatever its role), counting one use of the invite when one is given, in one
// transaction; then tells the project's online members with "project:member:joined" and
// "organization:member:joined". False, with nothing written or sent, for a user who already is a
// member. Throws 403 PROJECT_BANNED (before anything else) and, with the invite row locked and
// checked again, 400 INVITE_REVOKED, INVITE_EXPIRED or INVITE_FULL.
bool join_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                  const std::string& user_id, const std::optional<std::string>& invite_id);
// The join of join_project without an invite within `tx`, for a change that writes more in the
// same transaction: whether the user joined (403 PROJECT_BANNED when a ban stands). The caller
// announces a join with announce_project_join once `tx` has committed.
bool join_project_within(platform::pg::Session& tx, const std::string& organization_id, const std::string& project_id,
                         const std::string& user_id);
void announce_project_join(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id);

// The ProjectJson of a project, deleted or not; the internal error when there is no such row.
json::Value project_json(const AppState& state, const std::string& project_id);
// {"id", "name", "slug", "createdAt", "updatedAt", "role"} of an organization as the user sees it
// (role null for a non-member); the internal error when there is no such organization.
json::Value organization_json(const AppState& state, const std::string& organization_id, const std::string& user_id);

// GET /organizations, POST /organizations, POST /organizations/join and
// GET /organizations/{organizationId}/members.
platform::http::Router organizations_router(const AppState& state);

}  // namespace kovra
