// Project scope of the scoped administration routes, and the caller's role in an organization.
#pragma once

#include "access/perm_key.h"
#include "accounts/tokens.h"
#include "core/error.h"
#include "core/response.h"
#include "core/state.h"
#include "http/types.h"

#include <string>
#include <utility>
#include <vector>

namespace kovra {

struct ProjectAccess;  // perm.h

using PathParams = std::vector<std::pair<std::string, std::string>>;

struct ProjectScope {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::vector<std::string> project_ids;  // only when the request named no project; oldest first
};

// The project the request names (path, query "projectId", header x-kovra-project, else the
// caller's oldest project in the organization), with the caller's membership checked; `caller`
// passed the bearer check and `params` are the request's decoded path parameters.
ProjectScope resolve_project_scope(const AccessClaims& caller, const PathParams& params,
                                   const platform::http::Request& request, const AppState& state);

// With two or more candidate projects, the oldest one that grants `key` becomes the scope's
// project; otherwise the scope's project must grant it.
ProjectAccess require_scope_permission(ProjectScope& scope, const AppState& state, PermKey key);

// Percent-decoded path parameters of a matched request; throws 404 PROJECT_NOT_FOUND when one is
// not UTF-8 once decoded. One that would decode to U+0000 stays as sent (it names nothing).
PathParams decoded_params(const platform::http::Request& request);

// 404 PROJECT_NOT_FOUND "Proje bulunamadı.".
ApiError project_not_found();
// 404 ORGANIZATION_NOT_FOUND "Kuruluş bulunamadı.".
ApiError organization_not_found();
// The caller's role in the organization ('OWNER', 'ADMIN' or 'MEMBER'); organization_not_found()
// without an "OrganizationMember" row.
std::string require_organization_role(const AppState& state, const std::string& organization_id,
                                      const std::string& user_id);

}  // namespace kovra
