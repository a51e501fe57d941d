// The statements of the administration views: the permission matrix, the access view, the member
// list, the overview, the channel list and the channels of projects.
#include "admin/view_store.h"

#include "core/sql.h"
#include "projects/project_store.h"
#include "projects/projects.h"

namespace kovra {

namespace {

// The {"id", "handle", "name", "color", "memberCount"} of a "UserGroup" row `g`.
constexpr const char* MATRIX_GROUP_JSON_SQL =
    R"(json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'color', g.color,
         'memberCount', (SELECT count(*) FROM "UserGroupMember" gm WHERE gm."groupId" = g.id)))";

// The ids of the members of a "Role" row `r`: its own, then those of its groups (repeats kept),
// each list as the text of a JSON array.
constexpr const char* ROLE_MEMBER_IDS_SQL =
    R"(to_json(ARRAY(SELECT rm."userId" FROM "RoleMember" rm WHERE rm."roleId" = r.id))::text,
           to_json(ARRAY(SELECT ugm."userId" FROM "RoleGroup" rg
                         JOIN "UserGroupMember" ugm ON ugm."groupId" = rg."groupId"
                         WHERE rg."roleId" = r.id))::text)";

// One row of fourteen scalar subqueries, read by position in count_project_overview, so a subquery
// added or moved here must be matched there. $1 is the project, $2 the start of the "joined since"
// span, $3 the present moment; the casts let both times be bound as text. Channels and channel
// messages reach the project through their category. The message count has no "deletedAt"
// condition, so messages in deleted channels count too.
constexpr const char* OVERVIEW_COUNTS_SQL = R"(SELECT
    (SELECT count(*) FROM "ProjectMember" WHERE "projectId" = $1),
    (SELECT count(*) FROM "ProjectMember" WHERE "projectId" = $1 AND role = 'OWNER'),
    (SELECT count(*) FROM "ProjectMember" pm JOIN "User" u ON u.id = pm."userId"
      WHERE pm."projectId" = $1 AND u.status <> 'OFFLINE'),
    (SELECT count(*) FROM "ProjectMember" WHERE "projectId" = $1 AND "joinedAt" > $2::timestamp),
    (SELECT count(*) FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
      WHERE c."projectId" = $1 AND ch."deletedAt" IS NULL),
    (SELECT count(*) FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
      WHERE c."projectId" = $1 AND ch."deletedAt" IS NOT NULL),
    (SELECT count(*) FROM "ChatGroup" WHERE "projectId" = $1),
    (SELECT count(*) FROM "ChannelMessage" m JOIN "ProjectChannel" ch ON ch.id = m."channelId"
      JOIN "ChannelCategory" c ON c.id = ch."categoryId" WHERE c."projectId" = $1),
    (SELECT count(*) FROM "ChatGroupMessage" gm JOIN "ChatGroup" g ON g.id = gm."groupId" WHERE g."projectId" = $1),
    (SELECT count(*) FROM "ProjectInvite" WHERE "projectId" = $1 AND NOT revoked),
    (SELECT count(*) FROM "ProjectMember" pm JOIN "User" u ON u.id = pm."userId"
      WHERE pm."projectId" = $1 AND u."twoFactorEnabled"),
    (SELECT count(*) FROM "Role" WHERE "projectId" = $1 AND NOT everyone),
    (SELECT count(*) FROM "Session" s WHERE s."expiresAt" > $3::timestamp
      AND EXISTS (SELECT 1 FROM "ProjectMember" pm WHERE pm."projectId" = $1 AND pm."userId" = s."userId")),
    (SELECT count(*) FROM "ProjectBan" WHERE "projectId" = $1))";

}  // namespace

// Binds the whole id list as one array parameter, so the statement text stays the same for one
// project or fifty. ANY is a test and not a join: a project id given twice does not repeat its
// channels, and an empty array matches no row, which gives an empty result.
std::vector<std::string> list_project_channel_ids(const AppState& state, const std::vector<std::string>& project_ids) {
  std::vector<std::string> out;
  for (const auto& row : sql_all(state, R"(SELECT ch.id FROM "ProjectChannel" ch
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         WHERE c."projectId" = ANY($1::text[]) AND ch."deletedAt" IS NULL)",
                                 {pg::text_array(project_ids)})) {
    out.push_back(row.str(0));
  }
  return out;
}

// --- permission matrix -------------------------------------------------------------------------

std::vector<MatrixMemberRow> list_matrix_members(const AppState& state, const std::string& project_id) {
  std::vector<MatrixMemberRow> out;
  // The permission arrays travel as JSON text and are turned into vectors by
  // parse_json_text_array. The owner flag is worked out in SQL, so the role's name is compared in
  // one place. The second sort key keeps the order stable between calls for members with the same
  // "joinedAt".
  for (const auto& row : sql_all(state, R"(SELECT pm."userId", pm.role = 'OWNER', to_json(pm.permissions)::text,
           to_json(pm."deniedPermissions")::text, u.username, u."displayName", u."avatarUrl"
         FROM "ProjectMember" pm JOIN "User" u ON u.id = pm."userId"
         WHERE pm."projectId" = $1
         ORDER BY pm."joinedAt" ASC, u.id ASC)",
                                 {project_id})) {
    // Filled by position: the select list and the fields of MatrixMemberRow must keep the same
    // order. Columns 4 to 6 are read with opt because these user fields may be null.
    out.push_back(MatrixMemberRow{row.str(0), row.boolean(1), parse_json_text_array(row.text(2)),
                                  parse_json_text_array(row.text(3)), row.opt(4), row.opt(5), row.opt(6)});
  }
  return out;
}

// Loads each role together with its members and groups in one statement, so there is no further
// query per role. Direct and group members stay in separate lists, which lets a caller tell how a
// user came by the role; a user who has it both ways is in both.
std::vector<MatrixRoleRow> list_matrix_roles(const AppState& state, const std::string& project_id) {
  // Joined once, on the first call, then reused; only $1 changes. The fragments expect the aliases
  // r and g. ROLE_MEMBER_IDS_SQL stands for two columns, so after permissions at 7 come the direct
  // members at 8, the group members at 9 and the groups at 10. The literals around
  // MATRIX_GROUP_JSON_SQL hold the opening and closing parenthesis of json_agg. Over no rows
  // json_agg gives NULL, hence the COALESCE to an empty array. DESC puts true before false, which
  // brings the founder role to the top.
  static const std::string roles_sql = join_sql({R"(SELECT r.id, r.handle, r.name, r.color, r.description, r.everyone,
           r.founder, to_json(r.permissions)::text,
           )",
                                                 ROLE_MEMBER_IDS_SQL, R"(,
           COALESCE((SELECT json_agg()",
                                                 MATRIX_GROUP_JSON_SQL, R"() FROM "RoleGroup" rg
                     JOIN "UserGroup" g ON g.id = rg."groupId" WHERE rg."roleId" = r.id), '[]'::json)::text
         FROM "Role" r WHERE r."projectId" = $1
         ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)"});
  std::vector<MatrixRoleRow> out;
  for (const auto& row : sql_all(state, roles_sql, {project_id})) {
    out.push_back(MatrixRoleRow{row.str(0), row.str(1), row.str(2), row.opt(3), row.opt(4), row.boolean(5),
                                row.boolean(6), parse_json_text_array(row.text(7)), parse_json_text_array(row.text(8)),
                                parse_json_text_array(row.text(9)), row.str(10)});
  }
  return out;
}

std::vector<std::string> list_matrix_groups(const AppState& state, const std::string& project_id) {
  // The cast to text applies to the whole object that the fragment builds, and the text is handed
  // on unparsed. A group without members still appears, with memberCount 0, because the count is a
  // subquery and not a join.
  static const std::string groups_sql =
      join_sql({"SELECT ", MATRIX_GROUP_JSON_SQL,
                R"(::text FROM "UserGroup" g WHERE g."projectId" = $1 ORDER BY g.handle ASC)"});
  std::vector<std::string> out;
  for (const auto& row : sql_all(state, groups_sql, {project_id})) out.push_back(row.str(0));
  return out;
}

// A role without direct holders gets no entry, so look it up with find and take a missing key as
// "nobody". Users who have the role through a group are not in this map.
std::unordered_map<std::string, std::vector<std::string>> list_role_holders(const AppState& state,
                                                                            const std::vector<std::string>& role_ids) {
  std::unordered_map<std::string, std::vector<std::string>> holders;
  for (const auto& row : sql_all(state, R"(SELECT "roleId", "userId" FROM "RoleMember"
         WHERE "roleId" = ANY($1::text[]) ORDER BY "addedAt" ASC)",
                                 {pg::text_array(role_ids)})) {
    // One sort over all roles is enough, since appending keeps the order within each role: the
    // rows (A, u1), (B, u2), (A, u3) give A the list u1, u3 and B the list u2.
    holders[row.str(0)].push_back(row.str(1));
  }
  return holders;
}

// --- access view -------------------------------------------------------------------------------

std::vector<AccessMemberRow> list_access_members(const AppState& state, const std::string& project_id) {
  std::vector<AccessMemberRow> members;
  // The user id is selected beside the object that also contains it, so that callers can match
  // members by id without parsing the JSON text.
  for (const auto& row : sql_all(state, R"(SELECT pm."userId",
           json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName",
                             'avatarUrl', u."avatarUrl", 'owner', pm.role = 'OWNER')::text
         FROM "ProjectMember" pm JOIN "User" u ON u.id = pm."userId"
         WHERE pm."projectId" = $1
         ORDER BY pm."joinedAt" ASC, u.id ASC)",
                                 {project_id})) {
    members.push_back(AccessMemberRow{row.str(0), row.str(1)});
  }
  return members;
}

std::optional<ProjectNameOwner> find_project_name_owner(const AppState& state, const std::string& project_id) {
  auto project = sql_one(state, R"(SELECT name, "ownerId" FROM "Project" WHERE id = $1)", {project_id});
  // No row has this id. The statement sets no other condition, so nothing else about the project
  // leads to an empty result.
  if (!project) return std::nullopt;
  return ProjectNameOwner{project->str(0), project->str(1)};
}

std::vector<AccessChannelRow> list_access_channels(const AppState& state, const std::string& project_id) {
  std::vector<AccessChannelRow> channels;
  // Both the channel and its category must be live. This is stricter than
  // list_project_channel_ids, which still returns a live channel whose category is deleted; the
  // two lists can therefore differ for the same project.
  for (const auto& row : sql_all(state, R"(SELECT ch.id, ch.name, ch.type::text, c.name
         FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         WHERE c."projectId" = $1 AND ch."deletedAt" IS NULL AND c."deletedAt" IS NULL
         ORDER BY c.position ASC, ch.position ASC)",
                                 {project_id})) {
    channels.push_back(AccessChannelRow{row.str(0), row.str(1), row.str(2), row.str(3)});
  }
  return channels;
}

// --- member list -------------------------------------------------------------------------------

std::vector<AdminMemberRow> list_admin_members(const AppState& state, const std::string& project_id) {
  std::vector<AdminMemberRow> rows;
  // to_char writes the stored value as it is and the quoted Z is literal text, with no zone
  // conversion: 2024-03-05 14:07:09.5 becomes 2024-03-05T14:07:09.500Z. A null time stays null in
  // the object. "Project" is joined for primaryOwner, which compares with the project's "ownerId"
  // and is separate from the OWNER member role. The join time is a column of its own and not a key
  // of the object.
  for (const auto& row : sql_all(state, R"(SELECT pm."userId", pm.role = 'OWNER',
           to_char(pm."joinedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
           json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName", 'email', u.email,
             'title', u.title, 'avatarUrl', u."avatarUrl", 'status', u.status,
             'twoFactorEnabled', u."twoFactorEnabled",
             'createdAt', to_char(u."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
             'lastClientVersion', u."lastClientVersion",
             'lastClientSeenAt', to_char(u."lastClientSeenAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
             'role', pm.role, 'primaryOwner', p."ownerId" = u.id)::text
         FROM "ProjectMember" pm JOIN "User" u ON u.id = pm."userId" JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."projectId" = $1
         ORDER BY pm."joinedAt" ASC, u.id ASC)",
                                 {project_id})) {
    rows.push_back(AdminMemberRow{row.str(0), row.boolean(1), row.str(2), parse_db_json(row.text(3))});
  }
  return rows;
}

// Counts by author without looking at "ProjectMember", so people who have left the project can be
// in the map. An author without messages is missing from it, which a caller should read as zero.
std::unordered_map<std::string, std::int64_t> count_channel_messages_by_author(const AppState& state,
                                                                               const std::string& project_id) {
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& row : sql_all(state, R"(SELECT m."authorId", count(*) FROM "ChannelMessage" m
         JOIN "ProjectChannel" ch ON ch.id = m."channelId"
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         WHERE c."projectId" = $1
         GROUP BY m."authorId")",
                                 {project_id})) {
    // GROUP BY gives one row per author, so a plain assignment cannot overwrite an earlier count.
    counts[row.str(0)] = row.i64(1);
  }
  return counts;
}

std::vector<MemberListRoleRow> list_member_list_roles(const AppState& state, const std::string& project_id) {
  // Uses the same two-column fragment as list_matrix_roles, but here it follows five columns, so
  // the member lists are at 5 and 6. A column added before the fragment shifts both.
  static const std::string sql = join_sql({R"(SELECT r.id, r.handle, r.name, r.color, r.founder,
           )",
                                           ROLE_MEMBER_IDS_SQL, R"(
         FROM "Role" r WHERE r."projectId" = $1 AND NOT r.everyone
         ORDER BY r.founder DESC, r.handle ASC)"});
  std::vector<MemberListRoleRow> out;
  for (const auto& row : sql_all(state, sql, {project_id})) {
    out.push_back(MemberListRoleRow{row.str(0), row.str(1), row.str(2), row.opt(3), row.boolean(4),
                                    parse_json_text_array(row.text(5)), parse_json_text_array(row.text(6))});
  }
  return out;
}

std::vector<MemberGroupRow> list_member_groups(const AppState& state, const std::string& project_id) {
  std::vector<MemberGroupRow> out;
  // One row per pair of user and group: a user in three groups comes back three times, each time
  // with that group's object. Because the sort is by handle over all rows, collecting the rows by
  // user keeps each user's groups in handle order.
  for (const auto& row : sql_all(state, R"(SELECT gm."userId",
           json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'color', g.color)::text
         FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
         WHERE g."projectId" = $1
         ORDER BY g.handle ASC)",
                                 {project_id})) {
    out.push_back(MemberGroupRow{row.str(0), parse_db_json(row.text(1))});
  }
  return out;
}

// --- overview ----------------------------------------------------------------------------------

std::optional<json::Value> find_overview_organization(const AppState& state, const std::string& organization_id) {
  // The object is built in SQL and parsed here, so its keys are set by the statement alone.
  auto organization = sql_one(state, R"(SELECT json_build_object('id', id, 'name', name, 'slug', slug,
           'createdAt', to_char("createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))::text
         FROM "Organization" WHERE id = $1)",
                              {organization_id});
  if (!organization) return std::nullopt;
  return parse_db_json(organization->text(0));
}

std::optional<json::Value> admin_project_json(const AppState& state, const std::string& project_id) {
  // Takes the project object from the shared PROJECT_JSON_SQL, so a change to that fragment
  // changes this answer too.
  static const std::string project_sql =
      join_sql({"SELECT ", PROJECT_JSON_SQL, R"(::text FROM "Project" p WHERE p.id = $1)"});
  auto project = sql_one(state, project_sql, {project_id});
  if (!project) return std::nullopt;
  return parse_db_json(project->text(0));
}

std::optional<ProjectOverviewCounts> count_project_overview(const AppState& state, const std::string& project_id,
                                                            const std::string& since, const std::string& now) {
  // The statement has no outer FROM and so yields one row whatever the id: an unknown project
  // gives fourteen zeros, not an empty optional. Callers that must tell the two apart have to
  // check the project separately.
  auto row = sql_one(state, OVERVIEW_COUNTS_SQL, {project_id, since, now});
  if (!row) return std::nullopt;
  ProjectOverviewCounts c;
  // The indexes follow the order of the subqueries in OVERVIEW_COUNTS_SQL. All the columns are
  // counts, so a swapped pair would still read without an error and show wrong figures.
  c.members = row->i64(0);
  c.owners = row->i64(1);
  c.online = row->i64(2);
  c.joined_since = row->i64(3);
  c.channels = row->i64(4);
  c.deleted_channels = row->i64(5);
  c.groups = row->i64(6);
  c.channel_messages = row->i64(7);
  c.group_messages = row->i64(8);
  c.invites = row->i64(9);
  c.two_factor = row->i64(10);
  c.roles = row->i64(11);
  c.sessions = row->i64(12);
  c.banned = row->i64(13);
  return c;
}

// --- channel list ------------------------------------------------------------------------------

json::Value list_admin_channels(const AppState& state, const std::string& project_id) {
  // PostgreSQL sorts nulls last in ascending order, which is what puts the live channels after the
  // deleted ones. Live channels all tie on that null, so position decides among them; the category
  // is not a sort key, so channels of different categories can alternate. The message count is a
  // subquery, which keeps channels without messages in the list with 0.
  return parse_db_json_rows(sql_all(state, R"(SELECT json_build_object('id', ch.id, 'name', ch.name,
           'topic', ch.topic, 'type', ch.type,
           'deletedAt', to_char(ch."deletedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
           'purgeAt', to_char(ch."purgeAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
           'createdAt', to_char(ch."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
           'messages', (SELECT count(*) FROM "ChannelMessage" m WHERE m."channelId" = ch.id),
           'category', c.name, 'project', p.name, 'projectId', p.id)::text
         FROM "ProjectChannel" ch
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         JOIN "Project" p ON p.id = c."projectId"
         WHERE p.id = $1
         ORDER BY ch."deletedAt" ASC, ch.position ASC)",
                                    {project_id}));
}

}  // namespace kovra
