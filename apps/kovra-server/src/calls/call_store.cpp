// The reads a call makes of users, projects, channels and organizations.
#include "calls/call_store.h"

namespace kovra {

std::optional<std::string> read_ring_preference(const AppState& state, const std::string& user_id) {
  // The column may be null, so a missing user and a user without a preference give the same
  // result; ring_preference_for turns both into "reject".
  if (auto row = state.db->fetch_optional(R"(SELECT "statusPreference" FROM "User" WHERE id = $1)", {user_id}))
    return row->opt(0);
  return std::nullopt;
}

std::unordered_map<std::string, std::optional<std::string>> read_call_avatars(
    const AppState& state, const std::vector<std::string>& user_ids) {
  std::unordered_map<std::string, std::optional<std::string>> avatars;
  // One query for the whole list. A user without a row has no entry in the map, while a user whose
  // "avatarUrl" is null has an entry holding none.
  for (const auto& row : state.db->fetch_all(R"(SELECT id, "avatarUrl" FROM "User" WHERE id = ANY($1::text[]))",
                                             {pg::text_array(user_ids)}))
    avatars.emplace(row.str(0), row.opt(1));
  return avatars;
}

std::vector<std::string> read_call_display_names(const AppState& state, const std::vector<std::string>& user_ids) {
  std::vector<std::string> names;
  // Rows come in the database's order and missing users are skipped, so a name cannot be matched
  // to `user_ids` by its position.
  for (const auto& row : state.db->fetch_all(R"(SELECT "displayName" FROM "User" WHERE id = ANY($1::text[]))",
                                             {pg::text_array(user_ids)}))
    names.push_back(row.str(0));
  return names;
}

bool call_project_in_organization(const AppState& state, const std::string& project_id,
                                  const std::string& organization_id) {
  // The id and the organization are tested together, so a project of another organization looks
  // the same as one that does not exist.
  return state.db
      ->fetch_optional(R"(SELECT 1 FROM "Project" WHERE id = $1 AND "organizationId" = $2)",
                       {project_id, organization_id})
      .has_value();
}

bool call_channel_in_organization(const AppState& state, const std::string& channel_id,
                                  const std::string& organization_id) {
  // A channel has no organization of its own here, so it is reached through its category and
  // project. The deletion mark is tested on the channel alone.
  return state.db
      ->fetch_optional(R"(SELECT 1 FROM "ProjectChannel" ch
                                    JOIN "ChannelCategory" c ON c.id = ch."categoryId"
                                    JOIN "Project" p ON p.id = c."projectId"
                                    WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2)",
                       {channel_id, organization_id})
      .has_value();
}

std::vector<std::string> call_organization_member_ids(const AppState& state, const std::string& organization_id) {
  std::vector<std::string> ids;
  // An organization without members, or an unknown one, gives an empty list and not a failure.
  for (const auto& row : state.db->fetch_all(R"(SELECT "userId" FROM "OrganizationMember" WHERE "organizationId" = $1)",
                                             {organization_id}))
    ids.push_back(row.str(0));
  return ids;
}

}  // namespace kovra
