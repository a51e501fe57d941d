// The change notices of roles: the role list of a project changed, and the effective permissions
// of the users a change touched.
#include "access/perm.h"
#include "roles/role_store.h"
#include "roles/roles.h"
#include "stream/emit.h"

#include <exception>
#include <unordered_set>

namespace kovra {

void emit_roles_changed(const AppState& state, const ProjectScope& scope) {
  emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                  events::roles_changed(scope.organization_id, scope.project_id));
}

void emit_permissions_changed(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::vector<std::string>& user_ids) {
  std::unordered_set<std::string> handled;
  for (const auto& user : user_ids) {
    if (!handled.insert(user).second) continue;
    std::vector<std::string> permissions;
    try {
      permissions = load_project_access(state, ProjectId(project_id), UserId(user)).permissions;
    } catch (const std::exception&) {
      continue;  // no longer a member, or the read failed: nothing to tell
    }
    emit_to_users(state, {user}, events::permissions_changed(organization_id, project_id, permissions));
  }
}

void notify_role_holders(const AppState& state, const std::string& organization_id, const std::string& project_id,
                         const std::string& role_id) {
  emit_permissions_changed(state, organization_id, project_id, read_role_holders(state, project_id, role_id));
}

}  // namespace kovra
