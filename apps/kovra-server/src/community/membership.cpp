// The end of a project membership, shared by leaving, removal, the access switch and banning.
#include "community/membership.h"

#include "calls/calls.h"
#include "community/membership_store.h"
#include "core/sql.h"
#include "stream/emit.h"

namespace kovra {

bool remove_project_member(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, bool banned,
                           const std::function<void(platform::pg::Session&)>& first) {
  const std::vector<std::string> group_ids = member_group_ids(state, project_id, user_id);

  const bool removed = sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_membership(tx, project_id, user_id);
    if (first) first(tx);
    return delete_project_membership(tx, project_id, user_id);
  });
  if (!removed) return false;

  for (const auto& group_id : group_ids) {
    remove_user_from_group_call(state, group_id, user_id);
    emit_to_users(state, {user_id}, events::group_left(group_id));
    // The group after the removal, or none when it is gone; each remaining member gets it with
    // his own read mark.
    if (auto rest = group_with_members(state, group_id, user_id)) {
      rest->group.erase("home");
      emit_chat_group(state, rest->member_ids, group_id, rest->group, false);
    }
  }

  emit_to_users(state, {user_id}, events::project_removed(organization_id, project_id, banned));
  emit_to_users(state, {user_id}, events::project_permissions(organization_id, project_id, false));
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::project_member_removed(organization_id, project_id, user_id, banned));
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::organization_member_removed(organization_id, project_id, user_id, banned));
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id), events::project_members(project_id));
  return true;
}

}  // namespace kovra
