// The end of a project membership, shared by leaving, removal, the access switch and banning.
#include "community/membership.h"

#include "calls/calls.h"
#include "community/membership_store.h"
#include "core/sql.h"
#include "stream/emit.h"

namespace kovra {

void remove_project_member(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, bool banned) {
  const std::vector<std::string> group_ids = member_group_ids(state, project_id, user_id);

  sql_transaction(state, [&](pg::Transaction& tx) { delete_project_membership(tx, project_id, user_id); });

  for (const auto& group_id : group_ids) {
    remove_user_from_group_call(state, group_id, user_id);
    emit_to_users(state, {user_id}, events::group_left(group_id));
    // The group as the remaining members see it after the removal, or none when it is gone. Read
    // with the removed user as the viewer, who has no read mark left: "lastReadAt" comes out null.
    if (auto rest = group_with_members(state, group_id, user_id)) {
      rest->group.erase("home");
      emit_to_users(state, rest->member_ids, events::group_updated(std::move(rest->group)));
    }
  }

  emit_to_users(state, {user_id}, events::project_removed(organization_id, project_id, banned));
  emit_to_users(state, {user_id}, events::project_permissions(organization_id, project_id, false));
  emit_to_project(state, organization_id, project_id,
                  events::project_member_removed(organization_id, project_id, user_id, banned));
  emit_to_project(state, organization_id, project_id,
                  events::organization_member_removed(organization_id, project_id, user_id, banned));
  emit_to_project(state, organization_id, project_id, events::project_members(project_id));
}

}  // namespace kovra
