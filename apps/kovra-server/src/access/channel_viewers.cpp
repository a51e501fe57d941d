// The viewers of a channel among a list of users, worked out by the database in one statement.
#include "access/blocks.h"
#include "access/perm.h"
#include "access/perm_internal.h"
#include "text/time.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace kovra {

namespace {

// The channel.view verdicts of a project's members, worked out by the database, which answers only
// the ids of the members who hold it, in member-row order, as one text of ids each after its length
// in bytes and a colon ("3:abc2:de"; NULL for none): one row to read whatever their number. Every
// key of a permission list passes the tiers on its own, so the verdict needs each list's
// channel.view alone: o the channel's
// overrides that allow or deny it; r the project's roles (everyone, grants it); t those overrides
// by tier (E everyone roles, R the project's other roles, G the project's groups, U users; an
// override of a role or group of another project, or of another kind, counts nowhere); f, once
// for all members, whether an everyone role grants it, whether another role does and which tiers
// allow or deny it; m the member rows (owner, personal allow, personal deny). The verdict is that
// of apply_channel_overrides on the member's access: owner, else the roles and the allow list
// less the deny list, then each tier in turn takes it away where one of its lists denies it and
// gives it where one allows it. The CASEs look a member's roles or groups up only where a tier of
// the channel can change the verdict reached so far. {project} stands for the project's id, $2 is
// the channel; {members} narrows the member rows (to the list $3, or not at all).
constexpr std::string_view CHANNEL_VIEWERS_SQL = R"(WITH o AS MATERIALIZED (
    SELECT "targetType" AS type, "targetId" AS target, 'channel.view' = ANY(allow) AS allow,
           'channel.view' = ANY(deny) AS deny
    FROM "ChannelPermission" WHERE "channelId" = $2 AND 'channel.view' = ANY(allow || deny)),
  r AS MATERIALIZED (
    SELECT id, everyone, 'channel.view' = ANY(permissions) AS view FROM "Role" WHERE "projectId" = {project}),
  t AS MATERIALIZED (
    SELECT CASE o.type WHEN 'ROLE' THEN CASE WHEN r.everyone THEN 'E' ELSE 'R' END WHEN 'GROUP' THEN 'G' ELSE 'U' END
             AS tier, o.target, o.allow, o.deny
    FROM o LEFT JOIN r ON o.type = 'ROLE' AND r.id = o.target
    WHERE o.type = 'USER' OR (o.type = 'ROLE' AND r.id IS NOT NULL)
       OR (o.type = 'GROUP' AND o.target IN (SELECT id FROM "UserGroup" WHERE "projectId" = {project}))),
  f AS MATERIALIZED (
    SELECT EXISTS (SELECT 1 FROM r WHERE everyone AND view) AS everyone_view,
           EXISTS (SELECT 1 FROM r WHERE NOT everyone AND view) AS role_view,
           EXISTS (SELECT 1 FROM t WHERE tier = 'E' AND allow) AS e_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'E' AND deny) AS e_deny,
           EXISTS (SELECT 1 FROM t WHERE tier = 'R' AND allow) AS r_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'R' AND deny) AS r_deny,
           EXISTS (SELECT 1 FROM t WHERE tier = 'G' AND allow) AS g_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'G' AND deny) AS g_deny,
           EXISTS (SELECT 1 FROM t WHERE tier = 'U' AND allow) AS u_allow,
           EXISTS (SELECT 1 FROM t WHERE tier = 'U' AND deny) AS u_deny),
  m AS MATERIALIZED (
    SELECT pm."userId", pm.role::text = 'OWNER' AS owner, 'channel.view' = ANY(pm.permissions) AS allow,
           'channel.view' = ANY(pm."deniedPermissions") AS deny
    FROM "ProjectMember" pm
    WHERE pm."projectId" = {project} {members})
  SELECT string_agg(octet_length(m."userId") || ':' || m."userId", '') FROM m WHERE m.owner OR {verdict})";

// The member rows and roles before the overrides: the personal deny list wins, then an everyone
// role or the personal allow list gives it, else one of the member's other roles that grants it.
constexpr std::string_view BASE_VIEW = R"(CASE WHEN m.deny THEN false
      WHEN (SELECT everyone_view FROM f) OR m.allow THEN true
      WHEN (SELECT role_view FROM f) THEN {holds_role}
      ELSE false END)";

// One override tier {x} on the verdict {view} reached so far: where it holds, only a deny list of
// the tier the member falls under can take it away (and an allow list give it back); where not,
// only an allow list can give it.
constexpr std::string_view OVERRIDE_TIER = R"(CASE WHEN {view}
      THEN CASE WHEN NOT (SELECT {x}_deny FROM f) THEN true WHEN NOT {in_deny} THEN true
                WHEN NOT (SELECT {x}_allow FROM f) THEN false ELSE {in_allow} END
      ELSE CASE WHEN NOT (SELECT {x}_allow FROM f) THEN false ELSE {in_allow} END END)";

// Whether the member holds one of the roles {set} (a subquery of role ids), directly or through a
// group; whether they are in one of the groups {set}. Looked up per member (few members) or as
// one set each, hashed once where a member first needs it (many members): one read of the
// assignments of those roles or groups, never one per member. (Per-member look-ups over many
// members would also be costed per member, which takes the estimate past the planner's JIT
// threshold.)
constexpr std::string_view HOLDS_ROLE_PROBED = R"((EXISTS (SELECT 1 FROM "RoleMember" rm
                 WHERE rm."userId" = m."userId" AND rm."roleId" IN {set})
        OR EXISTS (SELECT 1 FROM "UserGroupMember" gm JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId"
                   WHERE gm."userId" = m."userId" AND rg."roleId" IN {set})))";
constexpr std::string_view HOLDS_ROLE_HASHED = R"((
        m."userId" IN (SELECT "userId" FROM "RoleMember" WHERE "roleId" IN {set})
        OR m."userId" IN (SELECT gm."userId" FROM "UserGroupMember" gm
                          JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId" WHERE rg."roleId" IN {set})))";
constexpr std::string_view IN_GROUP_PROBED =
    R"(EXISTS (SELECT 1 FROM "UserGroupMember" gm WHERE gm."userId" = m."userId" AND gm."groupId" IN {set}))";
constexpr std::string_view IN_GROUP_HASHED =
    R"(m."userId" IN (SELECT "userId" FROM "UserGroupMember" WHERE "groupId" IN {set}))";

// Up to this many listed users, their member rows are looked up by id and their roles and groups
// probed one by one; beyond it the project's member rows are read in one range, matched to the
// list in memory, and the assignments read as one set each; so that the cost follows the project's
// members and the list, never their product, whatever plan the database caches for the statement.
constexpr std::size_t LISTED_MEMBER_LOOKUPS = 64;

// The project as $1, or as the project of the channel $2 when that is a live channel of a live
// project of the organization $1.
constexpr std::string_view GIVEN_PROJECT = "$1";
constexpr std::string_view CHANNEL_PROJECT = R"((SELECT c."projectId" FROM "ProjectChannel" ch
      JOIN "ChannelCategory" c ON c.id = ch."categoryId" JOIN "Project" p ON p.id = c."projectId"
      WHERE ch.id = $2 AND ch."deletedAt" IS NULL AND p."organizationId" = $1 AND p."deletedAt" IS NULL
      LIMIT 1))";
constexpr std::string_view LISTED_MEMBERS = R"(AND pm."userId" IN (SELECT unnest($3::text[])))";

// The statement for that project and member filter; the listed form probes each member's roles
// and groups, the other reads them as sets.
std::string channel_viewers_sql(std::string_view project, bool listed) {
  const std::string_view holds_role = listed ? HOLDS_ROLE_PROBED : HOLDS_ROLE_HASHED;
  const std::string_view in_group = listed ? IN_GROUP_PROBED : IN_GROUP_HASHED;
  const auto tier_set = [](std::string_view tier, std::string_view list) {
    return "(SELECT target FROM t WHERE tier = '" + std::string(tier) + "' AND " + std::string(list) + ")";
  };
  const auto tier = [&](const std::string& view, std::string_view x, std::string_view holds, std::string_view letter) {
    return fill_sql(OVERRIDE_TIER, {{"{view}", view},
                                    {"{x}", x},
                                    {"{in_deny}", fill_sql(holds, {{"{set}", tier_set(letter, "deny")}})},
                                    {"{in_allow}", fill_sql(holds, {{"{set}", tier_set(letter, "allow")}})}});
  };
  const std::string other_viewing_roles = "(SELECT id FROM r WHERE NOT everyone AND view)";
  std::string view = fill_sql(BASE_VIEW, {{"{holds_role}", fill_sql(holds_role, {{"{set}", other_viewing_roles}})}});
  view = fill_sql(R"(CASE WHEN {view} THEN NOT (SELECT e_deny FROM f) OR (SELECT e_allow FROM f)
      ELSE (SELECT e_allow FROM f) END)",
                  {{"{view}", view}});
  view = tier(view, "r", holds_role, "R");
  view = tier(view, "g", in_group, "G");
  view = tier(view, "u", R"(m."userId" IN {set})", "U");
  return fill_sql(CHANNEL_VIEWERS_SQL,
                  {{"{project}", project}, {"{members}", listed ? LISTED_MEMBERS : ""}, {"{verdict}", view}});
}

// The ids of that answer, in its order, each passed to `take`.
template <class Take>
void each_viewer_id(std::string_view text, Take&& take) {
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    std::size_t length = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + std::min(colon, text.size()), length);
    if (colon == std::string_view::npos || parsed.ec != std::errc() || parsed.ptr != text.data() + colon ||
        length > text.size() - colon - 1)
      throw std::runtime_error("the database answered a malformed list of viewers");
    take(text.substr(colon + 1, length));
    text.remove_prefix(colon + 1 + length);
  }
}

// `project` is GIVEN_PROJECT (`first` the project) or CHANNEL_PROJECT (`first` the organization).
// The viewers as views into `user_ids`; `given_set`, when given, indexes exactly `user_ids`.
std::vector<std::string_view> channel_viewers(const AppState& state, std::string_view project, const std::string& first,
                                              const std::string& channel_id, const std::vector<std::string>& user_ids,
                                              const std::unordered_set<std::string_view>* given_set) {
  if (user_ids.empty()) return {};
  const bool given = project == GIVEN_PROJECT;
  std::vector<std::string_view> out;
  if (user_ids.size() <= LISTED_MEMBER_LOOKUPS) {
    static const std::string of_project = channel_viewers_sql(GIVEN_PROJECT, true);
    static const std::string of_channel = channel_viewers_sql(CHANNEL_PROJECT, true);
    const auto row = sql_one(state, given ? of_project : of_channel, {first, channel_id, pg::text_array(user_ids)});
    if (!row) return out;
    each_viewer_id(row->text(0), [&](std::string_view id) {
      if (given_set) {
        if (auto it = given_set->find(id); it != given_set->end()) out.push_back(*it);
      } else if (auto it = std::find(user_ids.begin(), user_ids.end(), id); it != user_ids.end()) {
        out.emplace_back(*it);
      }
    });
    return out;
  }
  static const std::string of_project = channel_viewers_sql(GIVEN_PROJECT, false);
  static const std::string of_channel = channel_viewers_sql(CHANNEL_PROJECT, false);
  std::unordered_set<std::string_view> own_set;
  if (!given_set) own_set = std::unordered_set<std::string_view>(user_ids.begin(), user_ids.end());
  const auto& listed = given_set ? *given_set : own_set;
  const auto row = sql_one(state, given ? of_project : of_channel, {first, channel_id});
  if (!row) return out;
  out.reserve(listed.size());
  each_viewer_id(row->text(0), [&](std::string_view id) {
    if (auto it = listed.find(id); it != listed.end()) out.push_back(*it);
  });
  return out;
}

std::vector<std::string> as_strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

}  // namespace

std::vector<std::string> filter_channel_viewers(const AppState& state, const std::string& channel_id,
                                                const std::string& organization_id,
                                                const std::vector<std::string>& user_ids) {
  return as_strings(channel_viewers(state, CHANNEL_PROJECT, organization_id, channel_id, user_ids, nullptr));
}

std::vector<std::string> filter_project_channel_viewers(const AppState& state, const std::string& project_id,
                                                        const std::string& channel_id,
                                                        const std::vector<std::string>& user_ids) {
  return as_strings(channel_viewers(state, GIVEN_PROJECT, project_id, channel_id, user_ids, nullptr));
}

std::vector<std::string_view> channel_viewer_views(const AppState& state, const std::string& channel_id,
                                                   const std::string& organization_id,
                                                   const std::vector<std::string>& user_ids,
                                                   const std::unordered_set<std::string_view>* listed) {
  return channel_viewers(state, CHANNEL_PROJECT, organization_id, channel_id, user_ids, listed);
}

std::vector<std::string_view> project_channel_viewer_views(const AppState& state, const std::string& project_id,
                                                           const std::string& channel_id,
                                                           const std::vector<std::string>& user_ids,
                                                           const std::unordered_set<std::string_view>* listed) {
  return channel_viewers(state, GIVEN_PROJECT, project_id, channel_id, user_ids, listed);
}

}  // namespace kovra
