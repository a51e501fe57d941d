/*
 * Reads a user's role in an organization with a single query and throws a 404 when there is no
 * membership row, so the call doubles as a membership check.
 */
#include "projects.h"

#include "error.h"

namespace kovra {

std::string require_organization_role(const AppState& state, const std::string& organization_id,
                                      const std::string& user_id) {
  auto row = state.db->fetch_optional(
      R"(SELECT role::text FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $2)",
      {organization_id, user_id});
  if (!row) throw api_error(404, "ORGANIZATION_NOT_FOUND", "Kuruluş bulunamadı.");
  return row->str(0);
}

}  // namespace kovra
