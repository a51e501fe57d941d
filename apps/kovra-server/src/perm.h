// Permission model: membership queries and project access.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state.h"

namespace kovra {

// A user's effective permissions in a project.
struct ProjectAccess {
  bool owner = false;
  std::vector<std::string> role_ids;
  std::vector<std::string> group_ids;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  // Effective permission keys, in catalogue order.
  std::vector<std::string> permissions;
  bool has(const std::string& key) const;
};

bool is_project_member(const AppState& state, const std::string& project_id, const std::string& user_id);
bool is_project_member_in_org(const AppState& state, const std::string& project_id, const std::string& organization_id,
                              const std::string& user_id);
std::vector<std::string> list_user_project_ids(const AppState& state, const std::string& user_id,
                                               const std::string& organization_id);

// 404 PROJECT_NOT_FOUND when the user is no member of the live project.
ProjectAccess load_project_access(const AppState& state, const std::string& project_id, const std::string& user_id);
// 403 PERMISSION_DENIED "Bu işlem için yetkin yok: <label>." without the key.
ProjectAccess require_project_permission(const AppState& state, const std::string& project_id,
                                         const std::string& user_id, const std::string& key);

}  // namespace kovra
