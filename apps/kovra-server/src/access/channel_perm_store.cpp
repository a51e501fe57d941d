// The statements of channel permissions: the overrides of channels, a user's access to one
// channel, the channels of a permission map, the viewers of a channel and the channel visibility
// of many users.
#include "access/channel_perm_store.h"

#include "core/sql.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Overrides, one user's access, the permission map

namespace {

constexpr const char* OVERRIDES_OF_USER_SQL =
    R"(SELECT "channelId", "targetType", "targetId", to_json(allow)::text, to_json(deny)::text
       FROM "ChannelPermission"
       WHERE "channelId" IN (SELECT unnest($1::text[]))
         AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" = $2)))";

ChannelOverride override_of(const pg::Row& row) {
  ChannelOverride o;
  o.channel_id = row.str(0);
  o.target_type = row.str(1);
  o.target_id = row.str(2);
  o.allow = parse_json_text_array(row.text(3));
  o.deny = parse_json_text_array(row.text(4));
  return o;
}

}  // namespace

std::vector<ChannelOverride> read_channel_overrides(pg::Session& db, const std::vector<std::string>& channel_ids,
                                                    const std::string& user_id) {
  std::vector<ChannelOverride> out;
  for (const auto& row : sql_all(db, OVERRIDES_OF_USER_SQL, {pg::text_array(channel_ids), user_id})) {
    out.push_back(override_of(row));
  }
  return out;
}

namespace {

constexpr const char* CHANNEL_PROJECT_SQL =
    R"(SELECT c."projectId" FROM "ProjectChannel" ch
       JOIN "ChannelCategory" c ON c.id = ch."categoryId"
       JOIN "Project" p ON p.id = c."projectId"
       WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2 AND p."deletedAt" IS NULL
       LIMIT 1)";

}  // namespace

// The user's access to one channel in one statement, rows tagged by kind: A the channel's project
// and the user's member row there (no row: a missing channel or a non-member), R the user's roles
// there with their place in role order, G the user's groups there, O the channel's overrides of
// roles and groups and the user's own. $1 is the channel, $2 the organization, $3 the user.
const char* const CHANNEL_ACCESS_SQL = R"(WITH a AS MATERIALIZED (
    SELECT c."projectId", pm.role::text AS role, to_json(pm.permissions)::text AS allow,
           to_json(pm."deniedPermissions")::text AS deny
    FROM "ProjectChannel" ch
    JOIN "ChannelCategory" c ON c.id = ch."categoryId"
    JOIN "Project" p ON p.id = c."projectId"
    JOIN "ProjectMember" pm ON pm."projectId" = c."projectId" AND pm."userId" = $3
    WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2 AND p."deletedAt" IS NULL
    LIMIT 1)
  SELECT 'A', "projectId", role, allow, deny, 0::bigint FROM a
  UNION ALL
  SELECT 'R', r.id, r.everyone::text, to_json(r.permissions)::text, NULL,
         row_number() OVER (ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)
    FROM "Role" r
    WHERE r."projectId" = (SELECT "projectId" FROM a)
      AND (r.everyone
           OR EXISTS (SELECT 1 FROM "RoleMember" rm WHERE rm."roleId" = r.id AND rm."userId" = $3)
           OR EXISTS (SELECT 1 FROM "RoleGroup" rg
                      JOIN "UserGroupMember" gm ON gm."groupId" = rg."groupId"
                      WHERE rg."roleId" = r.id AND gm."userId" = $3))
  UNION ALL
  SELECT 'G', gm."groupId", NULL, NULL, NULL, 0 FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
    WHERE gm."userId" = $3 AND g."projectId" = (SELECT "projectId" FROM a)
  UNION ALL
  SELECT 'O', "targetType", "targetId", to_json(allow)::text, to_json(deny)::text, 0 FROM "ChannelPermission"
    WHERE EXISTS (SELECT 1 FROM a) AND "channelId" = $1
      AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" = $3)))";

std::optional<std::string> find_channel_project(const AppState& state, const ChannelId& channel_id,
                                                const OrganizationId& organization_id) {
  auto row = sql_one(state, CHANNEL_PROJECT_SQL, {channel_id.str(), organization_id.str()});
  if (!row) return std::nullopt;
  return row->str(0);
}

std::vector<pg::Row> read_channel_access_rows(const AppState& state, const std::string& channel_id,
                                              const std::string& organization_id, const std::string& user_id) {
  return sql_all(state, CHANNEL_ACCESS_SQL, {channel_id, organization_id, user_id});
}

std::vector<MemberChannel> read_member_channels(pg::Session& db, const std::vector<std::string>& channel_ids,
                                                const std::string& organization_id, const std::string& user_id) {
  // The ids as one index condition on the primary key (one pass over the sorted keys), not a
  // semi-join that looks up each id of the list on its own; with real constants the planner may
  // take the category's channels instead and test them against the list by hash.
  auto rows = sql_all(db,
                      R"(SELECT ch.id, c."projectId" FROM "ProjectChannel" ch
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         JOIN "Project" p ON p.id = c."projectId"
         WHERE ch.id = ANY($1::text[]) AND ch."deletedAt" IS NULL
           AND p."organizationId" = $2 AND p."deletedAt" IS NULL
           AND EXISTS (SELECT 1 FROM "ProjectMember" pm WHERE pm."projectId" = c."projectId" AND pm."userId" = $3))",
                      {pg::text_array(channel_ids), organization_id, user_id});
  std::vector<MemberChannel> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(MemberChannel{row.str(0), row.str(1)});
  return out;
}

// ---------------------------------------------------------------------------------------------
// The viewers of a channel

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
// the channel; {members} narrows the member rows (to the list $3, or not at all). m is read where
// the verdict takes it, not stored first (a stored copy of a thousand member rows cost a third of
// the statement), and the role is compared as the enum it is, without making text of each.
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
  m AS (
    SELECT pm."userId", pm.role = 'OWNER' AS owner, 'channel.view' = ANY(pm.permissions) AS allow,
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

}  // namespace

void read_channel_viewers(const AppState& state, ViewerProject project, bool listed, const std::string& first,
                          const std::string& channel_id, const std::vector<std::string>& user_ids,
                          const std::function<void(std::string_view)>& take) {
  const bool given = project == ViewerProject::given;
  std::optional<pg::Row> row;
  if (listed) {
    static const std::string of_project = channel_viewers_sql(GIVEN_PROJECT, true);
    static const std::string of_channel = channel_viewers_sql(CHANNEL_PROJECT, true);
    row = sql_one(state, given ? of_project : of_channel, {first, channel_id, pg::text_array(user_ids)});
  } else {
    static const std::string of_project = channel_viewers_sql(GIVEN_PROJECT, false);
    static const std::string of_channel = channel_viewers_sql(CHANNEL_PROJECT, false);
    row = sql_one(state, given ? of_project : of_channel, {first, channel_id});
  }
  if (row) each_viewer_id(row->text(0), take);
}

// ---------------------------------------------------------------------------------------------
// Channel visibility of many users

namespace {

// Rows tagged by kind; $1 the channel ids, $2 the organization, $3 the user ids. C the channels
// that the channel map would consider (live, of a live project of the organization) with their
// project; M the listed users' member rows in those projects (owner, personal allow and deny of
// channel.view); P the roles of those projects (everyone, grants channel.view); R the roles other
// than everyone roles of those projects that a listed member holds, directly or through a group
// (repeats possible); G the groups that hold a listed member and that an override names, with
// their project; O the overrides
// of those channels that allow or deny channel.view: every role and group one, and the listed
// users' own. R and G rows are matched to a member row by their user alone and to its project in
// memory: a join on the project as well would pair every member with every role of a project
// (nothing tells the planner that the pairs are few).
constexpr const char* CHANNEL_VISIBILITY_SQL = R"(WITH ch AS MATERIALIZED (
    SELECT ch.id, c."projectId" FROM "ProjectChannel" ch
    JOIN "ChannelCategory" c ON c.id = ch."categoryId"
    JOIN "Project" p ON p.id = c."projectId"
    WHERE ch.id IN (SELECT unnest($1::text[])) AND ch."deletedAt" IS NULL
      AND p."organizationId" = $2 AND p."deletedAt" IS NULL),
  m AS MATERIALIZED (
    SELECT pm."projectId", pm."userId", pm.role::text = 'OWNER' AS owner,
           'channel.view' = ANY(pm.permissions) AS allow, 'channel.view' = ANY(pm."deniedPermissions") AS deny
    FROM "ProjectMember" pm
    WHERE pm."projectId" IN (SELECT "projectId" FROM ch) AND pm."userId" IN (SELECT unnest($3::text[]))),
  r AS MATERIALIZED (
    SELECT id, "projectId", everyone, 'channel.view' = ANY(permissions) AS view FROM "Role"
    WHERE "projectId" IN (SELECT "projectId" FROM ch)),
  o AS MATERIALIZED (
    SELECT "channelId", "targetType" AS type, "targetId" AS target, 'channel.view' = ANY(allow) AS allow,
           'channel.view' = ANY(deny) AS deny
    FROM "ChannelPermission"
    WHERE "channelId" IN (SELECT id FROM ch)
      AND ('channel.view' = ANY(allow) OR 'channel.view' = ANY(deny))
      AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" IN (SELECT "userId" FROM m))))
  SELECT 'C', id, "projectId", NULL, NULL, NULL FROM ch
  UNION ALL
  SELECT 'M', "projectId", "userId", owner::text, allow::text, deny::text FROM m
  UNION ALL
  SELECT 'P', id, "projectId", everyone::text, view::text, NULL FROM r
  UNION ALL
  SELECT 'R', r.id, rm."userId", NULL, NULL, NULL FROM "RoleMember" rm
    JOIN r ON r.id = rm."roleId" AND NOT r.everyone
    WHERE rm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'R', r.id, gm."userId", NULL, NULL, NULL FROM "UserGroupMember" gm
    JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId"
    JOIN r ON r.id = rg."roleId" AND NOT r.everyone
    WHERE gm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'G', g.id, gm."userId", g."projectId", NULL, NULL FROM "UserGroupMember" gm
    JOIN "UserGroup" g ON g.id = gm."groupId"
    WHERE gm."userId" IN (SELECT "userId" FROM m) AND g.id IN (SELECT target FROM o WHERE type = 'GROUP')
  UNION ALL
  SELECT 'O', "channelId", type, target, allow::text, deny::text FROM o)";

}  // namespace

std::vector<pg::Row> read_channel_visibility_rows(const AppState& state, const std::vector<std::string>& channel_ids,
                                                  const std::string& organization_id,
                                                  const std::vector<std::string>& user_ids) {
  return sql_all(state, CHANNEL_VISIBILITY_SQL,
                 {pg::text_array(channel_ids), organization_id, pg::text_array(user_ids)});
}

}  // namespace kovra
