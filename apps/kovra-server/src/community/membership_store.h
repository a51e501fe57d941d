// The statements of memberships: joining a project and its organization, bans and member rows,
// the member lists of projects and organizations, and the end of a project membership.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select-list expressions, as json text, of a ProjectMemberListJson (from "ProjectMember" pm,
// "User" u and "Project" p) and of an OrganizationMemberListJson (from "OrganizationMember" om and
// "User" u).
extern const char* const PROJECT_MEMBER_LIST_JSON_SQL;
extern const char* const ORGANIZATION_MEMBER_LIST_JSON_SQL;

// Whether the user is banned from the project (on the pool, or within `tx`).
bool is_project_banned(const AppState& state, const std::string& project_id, const std::string& user_id);
bool is_project_banned(pg::Session& tx, const std::string& project_id, const std::string& user_id);
// Within `tx`: the transaction's lock of the user's membership of the project. A join and a ban or
// removal of the same user take it before they read or write his rows, so that of the two the
// later sees what the earlier wrote (a ban that commits first keeps the join out; a join that
// commits first is undone by the ban).
void lock_project_membership(pg::Session& tx, const std::string& project_id, const std::string& user_id);
// Whether the user is a member of the project while it is out of the recycle bin.
bool is_live_project_member(const AppState& state, const std::string& project_id, const std::string& user_id);

// Inside the transaction `tx`, at `now` (a TIMESTAMP(3) text): a 'MEMBER' row of the organization
// unless the user has one (whatever its role), and a 'MEMBER' row of the project through the
// invite, if any; false when the user already was a member of the project.
void insert_organization_member(pg::Session& tx, const std::string& organization_id, const std::string& user_id,
                                const std::string& now);
bool insert_project_member(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                           const std::string& now, const std::optional<std::string>& invite_id);

// The ProjectMemberListJson of the user in the project; none when he is not a member.
std::optional<json::Value> project_member_json(const AppState& state, const std::string& project_id,
                                               const std::string& user_id);
// The ProjectMemberListJson (JSON text, one a row) of the project's members, earliest first.
std::vector<pg::Row> project_member_rows(const AppState& state, const std::string& project_id);
// The OrganizationMemberListJson (JSON text, one a row) of the organization's members, earliest
// first: with a project, its members; without, the viewer and those who share a live project of
// the organization with him.
std::vector<pg::Row> organization_member_rows(const AppState& state, const std::string& organization_id,
                                              const std::optional<std::string>& project_id,
                                              const std::string& viewer_id);

// The owner of a project, deleted or not; none when there is no such project.
std::optional<std::string> project_owner_id(const AppState& state, const std::string& project_id);

// The chat groups of the project that the user is in.
std::vector<std::string> member_group_ids(const AppState& state, const std::string& project_id,
                                          const std::string& user_id);
// Inside the transaction `tx`: the user's chat group, role and user group memberships of the
// project, and then his member row; whether there was a member row.
bool delete_project_membership(pg::Session& tx, const std::string& project_id, const std::string& user_id);

// A chat group as the viewer sees it (ChatGroupJson without counts, "home" included) and its
// members' ids; none when the group is gone.
struct GroupWithMembers {
  json::Value group;
  std::vector<std::string> member_ids;
};
std::optional<GroupWithMembers> group_with_members(const AppState& state, const std::string& group_id,
                                                   const std::string& viewer_id);

}  // namespace kovra
