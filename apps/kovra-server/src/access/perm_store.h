// The statements of the permission model: a member's row, roles and groups, the access of many
// members at once, the membership and audience reads, the reads of the project scope, and
// friendship and blocks between two users. The plain reads that perm.h and blocks.h declare
// (is_project_member, is_project_member_in_org, list_user_project_ids, list_shared_project_ids,
// are_friends, has_blocked, is_blocked_between) are defined here as well.
#pragma once

#include "access/perm.h"
#include "access/perm_internal.h"
#include "core/state.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

// The user's member row of the live project.
std::optional<MemberRow> read_member_row(pg::Session& db, const std::string& project_id, const std::string& user_id);
// The same when the project belongs to the organization as well.
std::optional<MemberRow> read_member_row_in_org(pg::Session& db, const std::string& project_id,
                                                const std::string& organization_id, const std::string& user_id);
// The project's roles that the user holds (every everyone role, the others directly or through a
// group), in role order: founder roles, then everyone roles, then by handle.
std::vector<AccessRole> read_roles_of_user(pg::Session& db, const std::string& project_id, const std::string& user_id);
// The ids of the user's groups of the project.
std::vector<std::string> read_group_ids_of_user(pg::Session& db, const std::string& project_id,
                                                const std::string& user_id);

// The access of the listed users to the project as rows tagged by kind, all in one statement:
// M a member row ("M", user, role, allow, deny), none at all when the project is missing or in the
// recycle bin; P a role of the project ("P", id, handle, name, color, everyone, founder,
// permissions, its place in role order); R a role other than an everyone role that a member holds,
// directly or through a group ("R", role, user; repeats possible); G a group of the project that a
// member is in ("G", group, user). Unused columns are NULL.
std::vector<pg::Row> read_project_access_rows(const AppState& state, const std::string& project_id,
                                              const std::vector<std::string>& user_ids);

// The listed users with a member row of that live project of that organization, in the database's
// order.
std::vector<std::string> read_project_member_ids(const AppState& state, const std::string& project_id,
                                                 const std::string& organization_id,
                                                 const std::vector<std::string>& user_ids);
// The candidates who share a live project with the user or are his friends, each once, in the
// database's order.
std::vector<std::string> read_related_user_ids(const AppState& state, const std::string& user_id,
                                               const std::vector<std::string>& candidates);

// The organization of the live project.
std::optional<std::string> read_live_project_organization(const AppState& state, const std::string& project_id);
// The user's role in the organization ('OWNER', 'ADMIN' or 'MEMBER'), none without an
// "OrganizationMember" row.
std::optional<std::string> read_organization_role(const AppState& state, const std::string& organization_id,
                                                  const std::string& user_id);

}  // namespace kovra
