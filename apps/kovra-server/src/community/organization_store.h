// The statements of organizations and of the projects a member sees: the caller's organizations
// and projects, creating an organization, and the JSON of one organization or project.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// JSON text built by the database, read; the internal error "<what>: veritabanından okunamayan
// JSON" when it is not JSON.
json::Value parse_sql_json(std::string_view text, std::string_view what);

// An organization the user is a member of, with his role there.
struct OrganizationMembership {
  std::string id;
  std::string name;
  std::string slug;
  std::string role;
};
// The user's organizations, earliest joined first.
std::vector<OrganizationMembership> organization_memberships(const AppState& state, const std::string& user_id);
// The organization the user joined first; none when he is in none.
std::optional<std::string> first_organization_id(const AppState& state, const std::string& user_id);
// The MEMBER_PROJECT_JSON_SQL (JSON text, one a row) of the user's live projects of an
// organization, most recently updated first.
std::vector<pg::Row> member_project_rows(const AppState& state, const std::string& user_id);

// Whether an organization has that address.
bool organization_slug_taken(const AppState& state, const std::string& slug);
// Inside the transaction `tx`: the organization with that id, name and address created at `now` (a
// TIMESTAMP(3) text), and the user its 'OWNER'; its {"id", "name", "slug", "createdAt",
// "updatedAt"}. None, with nothing written, when the address has been taken meanwhile.
std::optional<json::Value> insert_organization(pg::Session& tx, const std::string& id, const std::string& name,
                                               const std::string& slug, const std::string& owner_id,
                                               const std::string& now);

// The ProjectJson of a project, deleted or not; none when there is no such row.
std::optional<json::Value> find_project_json(const AppState& state, const std::string& project_id);
// {"id", "name", "slug", "createdAt", "updatedAt", "role"} of an organization as the user sees it
// (role null for a non-member); none when there is no such organization.
std::optional<json::Value> find_organization_json(const AppState& state, const std::string& organization_id,
                                                  const std::string& user_id);

}  // namespace kovra
