// The guards that every route taking a member out of a project runs before it changes anything.
#pragma once

#include "access/scope.h"
#include "admin/member_store.h"
#include "core/error.h"
#include "core/state.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// The guards, in this order: the caller himself (409 SELF_REMOVE "Kendini <action>.", before any
// read); no member row (none: the caller decides); the primary owner (409 OWNER_PROTECTED); a
// co-owner whom only the primary owner may take out (403 ADMIN_PROTECTED). The project is the
// scope's project in force.
std::optional<MemberRole> ensure_member_removable(const AppState& state, const ProjectScope& scope,
                                                  const std::string& target_id, std::string_view action);

// 404 MEMBER_NOT_FOUND "Üye bulunamadı.".
ApiError member_not_found();

}  // namespace kovra
