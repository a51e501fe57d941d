/*
 * Answers who belongs to a project with single SQL statements that join "ProjectMember" to
 * "Project", where a project with a deletedAt counts as having no members. The yes-or-no tests
 * select a constant and look only at whether a row came back. Membership is tested before any
 * permission key, so an outsider gets a 404 and not a 403.
 */
#include "perm.h"

#include <algorithm>

#include "error.h"

namespace kovra {

// An exact, linear search of `permissions` alone; the allow and deny lists and the owner flag are
// not consulted.
bool ProjectAccess::has(const std::string& key) const {
  return std::find(permissions.begin(), permissions.end(), key) != permissions.end();
}

bool is_project_member(const AppState& state, const std::string& project_id, const std::string& user_id) {
  return state.db
      ->fetch_optional(R"(SELECT 1 FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
                          WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."deletedAt" IS NULL)",
                       {project_id, user_id})
      .has_value();
}

// Also ties the project to the organization, so a member who names the wrong organization gets
// false.
bool is_project_member_in_org(const AppState& state, const std::string& project_id, const std::string& organization_id,
                              const std::string& user_id) {
  return state.db
      ->fetch_optional(R"(SELECT 1 FROM "Project" p JOIN "ProjectMember" pm ON pm."projectId" = p.id
                          WHERE p.id = $1 AND p."organizationId" = $2 AND p."deletedAt" IS NULL AND pm."userId" = $3)",
                       {project_id, organization_id, user_id})
      .has_value();
}

// The id breaks ties between projects created at the same time, which keeps the order stable
// between calls.
std::vector<std::string> list_user_project_ids(const AppState& state, const std::string& user_id,
                                               const std::string& organization_id) {
  auto rows = state.db->fetch_all(
      R"(SELECT p.id FROM "Project" p JOIN "ProjectMember" pm ON pm."projectId" = p.id
         WHERE p."organizationId" = $1 AND p."deletedAt" IS NULL AND pm."userId" = $2
         ORDER BY p."createdAt" ASC, p.id ASC)",
      {organization_id, user_id});
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.str(0));
  return ids;
}

ProjectAccess load_project_access(const AppState& state, const std::string& project_id, const std::string& user_id) {
  // An unknown project, a deleted one and one the user does not belong to all give this same
  // answer.
  if (!is_project_member(state, project_id, user_id)) {
    throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  }
  throw internal_error_str("project access resolution is not available");
}

ProjectAccess require_project_permission(const AppState& state, const std::string& project_id,
                                         const std::string& user_id, const std::string& key) {
  ProjectAccess access = load_project_access(state, project_id, user_id);
  if (!access.has(key)) {
    throw api_error(403, "PERMISSION_DENIED", "Bu işlem için yetkin yok: " + key + ".");
  }
  return access;
}

}  // namespace kovra
