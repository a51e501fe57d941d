// The routes that roles and user groups share: listing, creating, updating and deleting one of a
// project, parameterised by the kind's LabelledRoutes.
#include "roles/labelled_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/ids.h"
#include "core/response.h"
#include "ops/text.h"
#include "roles/role_rules.h"

namespace kovra {

namespace {

// Shared by the lookup and by a deletion that comes too late, so both give the same answer.
ApiError labelled_not_found(const LabelledRoutes& routes) {
  return api_error(404, routes.not_found_code, routes.not_found_message);
}

}  // namespace

ApiError labelled_handle_taken(const LabelledRoutes& routes) {
  return with_field(api_error(409, "HANDLE_TAKEN", routes.handle_taken_message), "handle");
}

LoadedLabelled load_labelled(const AppState& state, const LabelledRoutes& routes, const std::string& project_id,
                             const std::string& id) {
  // The search takes the project id with the row's id, so an id that belongs to another project
  // gets the 404 too.
  std::optional<LoadedLabelled> found = routes.find(state, project_id, id);
  if (!found) throw labelled_not_found(routes);
  return std::move(*found);
}

namespace label_routes {

// The one route here that asks for no permission key of the kind.
http::Response list(Frame& f, AppState& state, const LabelledRoutes& routes) {
  ProjectScope& scope = f.scope;
  return json_response(200, routes.list(state, scope.project_id));
}

http::Response create(Frame& f, AppState& state, const LabelledRoutes& routes) {
  ProjectScope& scope = f.scope;
  // The body is read before the permission is checked, so a body that is refused is answered ahead
  // of a missing right.
  const auto in = LabelledCreation::read(f.body, routes.handle_message);
  require_scope_permission(scope, state, routes.permission);

  const std::string& handle = in.handle;
  // Answers the usual conflict early, before the kind's own handle check runs. It reserves
  // nothing; the insert below has the final word.
  if (is_handle_taken(state, routes.kind, scope.project_id, handle)) throw labelled_handle_taken(routes);
  if (routes.check_new_handle) routes.check_new_handle(state, scope.project_id, handle);
  std::string id = random_uuid_v4();
  // A creation that another one beat to the handle answers as it would a moment later.
  if (!routes.insert(state, NewLabelled{id, scope.organization_id, scope.project_id, handle, in.name, in.description,
                                        in.color, scope.user_id})) {
    throw labelled_handle_taken(routes);
  }
  // The row is read back after the insert, so the notice and the response carry the same stored
  // JSON.
  LoadedLabelled created = load_labelled(state, routes, scope.project_id, id);
  routes.changed(state, scope, created.json);
  return json_response(201, created.json);
}

http::Response update(Frame& f, AppState& state, const LabelledRoutes& routes) {
  ProjectScope& scope = f.scope;
  const LabelledPatch patch = LabelledPatch::read(f.body, routes.handle_message);
  require_scope_permission(scope, state, routes.permission);
  std::string id = f.param(routes.id_param);
  LoadedLabelled current = load_labelled(state, routes, scope.project_id, id);

  patch.refuse_cleared_handle();
  std::optional<std::string> new_handle;
  if (patch.handle) {
    const std::string& handle = *patch.handle;
    // Only a real change is checked. If "mods" is sent for a set already called "mods", the taken
    // check would meet the set's own row, so it is skipped, and a built-in role may repeat its
    // handle without being refused.
    if (handle != current.handle) {
      ensure_role_editable(current.everyone, current.founder, "yeniden adlandırılamaz");
      if (is_handle_taken(state, routes.kind, scope.project_id, handle)) throw labelled_handle_taken(routes);
      new_handle = handle;
    } else if (routes.rewrites_same_handle) {
      new_handle = handle;
    }
  }
  // Runs after the handle checks, so a taken handle is answered before a cleared label.
  patch.refuse_cleared_labels();
  LabelEdit edit = patch.edit;
  // Replaces the handle of the copied edit with the one decided above; it is empty when the body
  // gave none, or gave the held one and the kind does not rewrite it.
  edit.handle = std::move(new_handle);
  // The handle may have been taken since the check above, so a refused write gets the same 409.
  if (!update_labels(state, routes.kind, id, edit)) throw labelled_handle_taken(routes);
  LoadedLabelled updated = load_labelled(state, routes, scope.project_id, id);
  routes.changed(state, scope, updated.json);
  return json_response(200, updated.json);
}

http::Response remove(Frame& f, AppState& state, const LabelledRoutes& routes) {
  ProjectScope& scope = f.scope;
  require_scope_permission(scope, state, routes.permission);
  std::string id = f.param(routes.id_param);
  LoadedLabelled current = load_labelled(state, routes, scope.project_id, id);
  // Stops a built-in role before its holders are read or anything is deleted.
  ensure_role_editable(current.everyone, current.founder, "silinemez");
  // Read while the row still exists, because the notices after the deletion need to know who held
  // it. A kind without this function passes an empty list.
  const std::vector<std::string> holders =
      routes.holders ? routes.holders(state, scope.project_id, id) : std::vector<std::string>{};
  // Of two deletions at once, the one that finds the row gone answers as it would a moment later.
  if (!delete_labelled(state, routes.kind, id)) throw labelled_not_found(routes);
  routes.removed(state, scope, id, holders);
  return json_response(200, json_object({{"id", id}, {"removed", true}}));
}

}  // namespace label_routes

}  // namespace kovra
