// Projects and channels.
#pragma once

#include <string>

#include "state.h"

namespace kovra {

// The caller's role in the organization ("OWNER", "ADMIN", "MEMBER"); 404 ORGANIZATION_NOT_FOUND
// "Kuruluş bulunamadı." without an "OrganizationMember" row.
std::string require_organization_role(const AppState& state, const std::string& organization_id,
                                      const std::string& user_id);

}  // namespace kovra
