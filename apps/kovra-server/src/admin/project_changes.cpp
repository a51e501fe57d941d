// Purging a project from the recycle bin and telling its members.
#include "admin/project_changes.h"

#include "admin/project_store.h"
#include "stream/emit.h"

namespace kovra {

void purge_deleted_project(const AppState& state, const std::string& project_id, const std::string& name,
                           const std::string& slug) {
  // Read before the delete, which takes the member rows with it.
  const std::vector<std::string> members = list_project_member_ids(state, project_id);
  delete_project_row(state, project_id);
  emit_to_users(state, members, events::project_purged(project_id, name, slug));
}

}  // namespace kovra
