// The guards that run before a member is taken out of a project.
#include "admin/member_guard.h"

#include "access/perm.h"
#include "core/error.h"

namespace kovra {

ApiError member_not_found() { return api_error(404, "MEMBER_NOT_FOUND", "Üye bulunamadı."); }

std::optional<MemberRole> ensure_member_removable(const AppState& state, const ProjectScope& scope,
                                                  const std::string& target_id, std::string_view action) {
  // Compares ids alone, so the caller gets SELF_REMOVE even when he has no member row in the
  // project.
  if (target_id == scope.user_id) {
    throw api_error(409, "SELF_REMOVE", "Kendini " + std::string(action) + ".");
  }
  std::optional<MemberRole> target = load_member_role(state, scope.project_id, target_id);
  // An empty result is not a refusal: the removal route turns it into a 404, while the ban route
  // may go on.
  if (!target) return std::nullopt;
  if (target->is_primary_owner) {
    throw api_error(409, "OWNER_PROTECTED", "Projenin sahibi çıkarılamaz ya da yasaklanamaz.");
  }
  // Only a target with the role OWNER needs the second read, that of the caller's own row. A
  // caller without a row is refused like a co-owner.
  if (target->role != "OWNER") return target;
  std::optional<MemberRole> caller = load_member_role(state, scope.project_id, scope.user_id);
  if (caller && caller->is_primary_owner) return target;
  throw api_error(403, "ADMIN_PROTECTED", "Bir sahibi yalnızca projenin birincil sahibi çıkarabilir.");
}

}  // namespace kovra
