// The project scope of the scoped administration routes, and the caller's role in an organization.
#include "access/scope.h"

#include "access/perm.h"
#include "access/perm_store.h"
#include "accounts/ctx.h"
#include "core/error.h"
#include "core/header_text.h"
#include "http/url.h"
#include "text/utf8.h"

namespace kovra {

namespace {

// The project the request names through its query or header; none when it names none.
std::optional<std::string> requested_project(const platform::http::Request& request) {
  // The last "projectId" in the query wins: "projectId=a&projectId=b" yields b. An empty value
  // still counts as found, so the header is not read, and resolve_project_scope then treats the
  // request as naming no project.
  if (request.has_query) {
    if (auto form = platform::http::parse_form(request.query)) {
      std::optional<std::string> found;
      for (auto& [k, v] : *form) {
        if (k == "projectId") found = v;
      }
      if (found) return found;
    }
  }
  // Reached when the query is absent, cannot be parsed or has no "projectId". A value with other
  // bytes counts as no header at all and is not answered with an error.
  if (auto header = request.headers.get("x-kovra-project")) {
    if (is_visible_ascii_or_tab(*header)) return std::string(*header);
  }
  return std::nullopt;
}

// The result points into `params`, so it is valid only while that vector lives unchanged; null
// means no such parameter.
const std::string* find_param(const PathParams& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

PathParams decoded_params(const platform::http::Request& request) {
  PathParams out;
  out.reserve(request.params.size());
  for (const auto& [name, raw] : request.params) {
    std::string value = platform::http::percent_decode(raw);
    // U+0000 is valid UTF-8, so "%00" passes this check and is put back to its escaped form below.
    if (!platform::text::valid_utf8(value)) throw project_not_found();
    // No stored text holds U+0000: such a parameter keeps its escapes and so names nothing, and
    // the route answers as for any unknown id.
    if (value.find('\0') != std::string::npos) value = raw;
    out.emplace_back(name, std::move(value));
  }
  return out;
}

ProjectScope resolve_project_scope(const AccessClaims& caller, const PathParams& params,
                                   const platform::http::Request& request, const AppState& state) {
  ProjectScope scope;
  scope.user_id = caller.sub;

  // A project in the path settles the scope alone: query and header are not read. An unknown
  // project, one of another organization and one the caller is not a member of all give the same
  // 404.
  if (const std::string* path_project = find_param(params, "projectId")) {
    std::optional<std::string> live_organization = read_live_project_organization(state, *path_project);
    if (!live_organization) throw project_not_found();
    std::string organization = std::move(*live_organization);
    if (const std::string* path_org = find_param(params, "organizationId")) {
      if (*path_org != organization) throw project_not_found();
    }
    if (!is_project_member(state, ProjectId(*path_project), UserId(scope.user_id))) throw project_not_found();
    scope.organization_id = std::move(organization);
    scope.project_id = *path_project;
    return scope;
  }

  const std::string* path_org = find_param(params, "organizationId");
  scope.organization_id = path_org ? *path_org : std::string();
  // The role itself is dropped; the call is made for its throw. It comes before the query and
  // header are read, so a caller without a role gets ORGANIZATION_NOT_FOUND whatever project was
  // requested.
  require_organization_role(state, scope.organization_id, scope.user_id);
  const std::optional<std::string> requested = requested_project(request);
  if (requested && !requested->empty()) {
    // The U+0000 test comes first, so such a value never reaches the membership lookup.
    if (requested->find('\0') != std::string::npos ||
        !is_project_member_in_org(state, ProjectId(*requested), OrganizationId(scope.organization_id),
                                  UserId(scope.user_id))) {
      throw project_not_found();
    }
    scope.project_id = *requested;
    return scope;
  }
  // Only this branch fills `project_ids`, which is how require_scope_permission knows that it may
  // still choose another project.
  scope.project_ids = list_user_project_ids(state, UserId(scope.user_id), OrganizationId(scope.organization_id));
  if (scope.project_ids.empty()) throw project_not_found();
  scope.project_id = scope.project_ids.front();
  return scope;
}

ProjectAccess require_scope_permission(ProjectScope& scope, const AppState& state, PermKey key) {
  // With candidates A and B where only B grants `key`, the scope moves from A to B and B's access
  // is returned. If none grants it, `project_id` is still the oldest and the call below decides on
  // that one.
  if (scope.project_ids.size() >= 2) {
    for (const auto& id : scope.project_ids) {
      ProjectAccess access = load_project_access(state, ProjectId(id), UserId(scope.user_id));
      if (access.has(key)) {
        scope.project_id = id;
        return access;
      }
    }
  }
  return require_project_permission(state, ProjectId(scope.project_id), UserId(scope.user_id), key);
}

ApiError project_not_found() { return api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı."); }

ApiError organization_not_found() { return api_error(404, "ORGANIZATION_NOT_FOUND", "Kuruluş bulunamadı."); }

std::string require_organization_role(const AppState& state, const std::string& organization_id,
                                      const std::string& user_id) {
  std::optional<std::string> role = read_organization_role(state, organization_id, user_id);
  if (!role) throw organization_not_found();
  return std::move(*role);
}

}  // namespace kovra
