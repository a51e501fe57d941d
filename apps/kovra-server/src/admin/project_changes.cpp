// Purging a project from the recycle bin and telling its members.
#include "admin/project_changes.h"

#include "admin/project_store.h"
#include "core/error.h"
#include "core/sql.h"
#include "stream/emit.h"

namespace kovra {

void purge_deleted_project(const AppState& state, const std::string& project_id, const std::string& name,
                           const std::string& slug) {
  const std::vector<std::string> members = sql_transaction(state, [&](pg::Transaction& tx) {
    const std::optional<bool> in_bin = lock_project_in_bin(tx, project_id);
    if (!in_bin) throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
    if (!*in_bin) {
      throw api_error(409, "PROJECT_NOT_DELETED",
                      "Önce projeyi silmelisin; yalnızca geri dönüşümdeki projeler kalıcı silinebilir.");
    }
    // Read before the delete, which takes the member rows with it.
    std::vector<std::string> ids = list_project_member_ids(tx, project_id);
    delete_project_row(tx, project_id);
    return ids;
  });
  emit_to_users(state, members, events::project_purged(project_id, name, slug));
}

}  // namespace kovra
