// The routes that roles and user groups share: the listing, creation, update and deletion of the
// labelled sets of a project (a handle, a name, a description and a colour) over the statements
// of roles/role_store.h, with what the two kinds differ in given by their LabelledRoutes.
#pragma once

#include "access/perm_key.h"
#include "access/scope.h"
#include "core/error.h"
#include "core/state.h"
#include "http/types.h"
#include "json/json.h"
#include "roles/role_store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

class Frame;  // access/route_table.h

// What the routes of roles and of user groups differ in.
struct LabelledRoutes {
  Labelled kind;
  std::string_view id_param;        // the path parameter that names one: "roleId" or "groupId"
  std::string_view handle_message;  // the validation message of a malformed handle
  PermKey permission;               // the key that every route but the listing checks
  std::string_view not_found_code;  // the 404 of one that is not the project's
  std::string_view not_found_message;
  std::string_view handle_taken_message;  // the 409 HANDLE_TAKEN of a handle held already
  // An update writes the handle the body gives also when it is the one held already.
  bool rewrites_same_handle = false;
  std::optional<LoadedLabelled> (*find)(const AppState&, const std::string& project_id, const std::string& id);
  json::Value (*list)(const AppState&, const std::string& project_id);
  // False, with nothing written, when one of the project holds the handle already.
  bool (*insert)(const AppState&, const NewLabelled&);
  // The checks of a creation's handle beyond its being free; none: no more.
  void (*check_new_handle)(const AppState&, const std::string& project_id, const std::string& handle) = nullptr;
  // The notice of one created or updated, with its JSON.
  void (*changed)(const AppState&, const ProjectScope&, const json::Value& json);
  // Who holds what one gives, read before its deletion; none: nobody.
  std::vector<std::string> (*holders)(const AppState&, const std::string& project_id, const std::string& id) = nullptr;
  // The notices of one deleted, with its holders of before.
  void (*removed)(const AppState&, const ProjectScope&, const std::string& id, const std::vector<std::string>& holders);
};

// 409 HANDLE_TAKEN with the kind's message, on the field "handle".
ApiError labelled_handle_taken(const LabelledRoutes& routes);
// The kind's 404 unless the one named belongs to the project.
LoadedLabelled load_labelled(const AppState& state, const LabelledRoutes& routes, const std::string& project_id,
                             const std::string& id);

namespace label_routes {

// GET: the project's list.
http::Response list(Frame& f, AppState& state, const LabelledRoutes& routes);
// POST {"handle", "name", "description", "color"}: 201 with the new one.
http::Response create(Frame& f, AppState& state, const LabelledRoutes& routes);
// PATCH .../{id}: the labels the body gives; 200 with the one updated. The built-in roles keep
// their handles.
http::Response update(Frame& f, AppState& state, const LabelledRoutes& routes);
// DELETE .../{id}: 200 {"id", "removed": true}. The built-in roles stay.
http::Response remove(Frame& f, AppState& state, const LabelledRoutes& routes);

}  // namespace label_routes

}  // namespace kovra
