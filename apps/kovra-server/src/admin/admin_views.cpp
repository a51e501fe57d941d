// The administration views (permission matrix, my permissions, channels, access, members,
// overview) and the invite routes.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "admin/admin_handlers.h"
#include "admin/admin_views_json.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/invite_code.h"
#include "core/query.h"
#include "core/response.h"
#include "http/url.h"
#include "projects/activity.h"
#include "projects/project_store.h"
#include "stream/emit.h"
#include "text/time.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kovra {

namespace {

// Answers the administration requests of one project and lets a caller read their own permissions.
// An administration handler takes the project scope from the frame, has a permission checked
// against it, reads rows in which Postgres has often built the JSON already, and shapes the answer
// here or through the builders of admin_views_json. The permission matrix and the access view are
// written straight into one string, while the other views are built as JSON values. The two
// handlers for the caller's own permissions ask for no administration permission and work out
// access for the calling user alone. The invite handlers are the ones that write to the database.
constexpr std::int64_t DAY_MILLIS = 86400000;

// The {"id", "handle", "name", "color", "memberCount"} of a "UserGroup" row `g`.
constexpr const char* MATRIX_GROUP_JSON_SQL =
    R"(json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'color', g.color,
         'memberCount', (SELECT count(*) FROM "UserGroupMember" gm WHERE gm."groupId" = g.id)))";

// The query string as the framework reads it for a handler that takes it; none when it cannot be
// read as name and value pairs, which the framework refuses before the handler's own steps.
std::optional<QueryMap> framework_query(const http::Request& request) {
  // The parsed form is thrown away: it only tests whether the text can be read, and the map itself
  // comes from query_map. Callers have to test the optional before they use it and answer nullopt
  // with query_refused().
  if (!platform::http::parse_form(request.query)) return std::nullopt;
  return query_map(request);
}

// Plain text with status 400, not a JSON error, to match the refusal that framework_query stands
// in for.
http::Response query_refused() { return http::Response::text(400, "Failed to deserialize query string"); }

// Checks the permission and hands the scope back in one step. The result of the check is not
// looked at, so a refusal has to leave by exception. The reference points into the frame and is
// valid only as long as the frame is.
const ProjectScope& scope_with_permission(Frame& f, const AppState& state, PermKey key) {
  require_scope_permission(f.scope, state, key);
  return f.scope;
}

// --- permission matrix -------------------------------------------------------------------------

void write_strings(json::Writer& out, const std::vector<std::string>& list) {
  // An empty list still gives [], so a client finds an array under the key in every case.
  out.begin_array();
  for (const auto& item : list) out.string(item);
  out.end_array();
}

// The column's text, or null.
void write_text_or_null(json::Writer& out, const pg::Row& row, std::size_t column) {
  if (row.is_null(column)) {
    out.value(nullptr);
  } else {
    out.string(row.text(column));
  }
}

// The answer is written as text: its members, roles and groups are rows of their own.
std::string access_matrix(ProjectScope& scope, const AppState& state) {
  // Checked ahead of the queries below, so a caller without the permission is turned away before
  // the members and roles are read.
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  const std::string& project_id = scope.project_id;

  // The writer below reads these columns by position: 0 is the user id, 1 the owner flag, 2 and 3
  // the member's own allow and deny lists, 4 to 6 the profile. A column added in the middle shifts
  // every index after it. The user id breaks ties between equal join times, so the order stays the
  // same from one request to the next.
  const auto members = sql_all(state, R"(SELECT pm."userId", pm.role = 'OWNER', to_json(pm.permissions)::text,
           to_json(pm."deniedPermissions")::text, u.username, u."displayName", u."avatarUrl"
         FROM "ProjectMember" pm JOIN "User" u ON u.id = pm."userId"
         WHERE pm."projectId" = $1
         ORDER BY pm."joinedAt" ASC, u.id ASC)",
                               {project_id});
  std::vector<std::string> member_ids;
  member_ids.reserve(members.size());
  for (const auto& row : members) member_ids.push_back(row.str(0));
  // Every member's access from one read of the project's roles; a member who cannot be resolved
  // fails the whole matrix.
  const std::vector<ProjectAccess> accesses = load_project_accesses(state, project_id, member_ids);

  // Built on the first call and kept. The first piece ends inside json_agg( and the third starts
  // with its closing bracket, so the shared group object lands between them. json_agg over no rows
  // gives NULL, which COALESCE turns into an empty array. Columns 8 and 9 hold the direct holders
  // and the holders through a group; they are kept apart because the answer counts both but lists
  // only the direct ones.
  static const std::string roles_sql = join_sql({R"(SELECT r.id, r.handle, r.name, r.color, r.description, r.everyone,
           r.founder, to_json(r.permissions)::text,
           to_json(ARRAY(SELECT rm."userId" FROM "RoleMember" rm WHERE rm."roleId" = r.id))::text,
           to_json(ARRAY(SELECT ugm."userId" FROM "RoleGroup" rg
                         JOIN "UserGroupMember" ugm ON ugm."groupId" = rg."groupId"
                         WHERE rg."roleId" = r.id))::text,
           COALESCE((SELECT json_agg()",
                                                 MATRIX_GROUP_JSON_SQL, R"() FROM "RoleGroup" rg
                     JOIN "UserGroup" g ON g.id = rg."groupId" WHERE rg."roleId" = r.id), '[]'::json)::text
         FROM "Role" r WHERE r."projectId" = $1
         ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)"});
  const auto roles = sql_all(state, roles_sql, {project_id});
  std::vector<std::string> role_ids;
  role_ids.reserve(roles.size());
  for (const auto& row : roles) role_ids.push_back(row.str(0));

  // Selects the groups of the project, including those tied to no role. Each row is one finished
  // JSON text that the loop below copies without parsing.
  static const std::string groups_sql =
      join_sql({"SELECT ", MATRIX_GROUP_JSON_SQL,
                R"(::text FROM "UserGroup" g WHERE g."projectId" = $1 ORDER BY g.handle ASC)"});
  const auto groups = sql_all(state, groups_sql, {project_id});

  // Direct holders of each role in the order they were added. The arrays in roles_sql carry no
  // order, so they serve for counting, and this map supplies the ids that are shown. One query
  // covers all roles, and a role without direct holders has no entry.
  std::unordered_map<std::string, std::vector<std::string>> holders;
  for (const auto& row : sql_all(state, R"(SELECT "roleId", "userId" FROM "RoleMember"
         WHERE "roleId" = ANY($1::text[]) ORDER BY "addedAt" ASC)",
                                 {pg::text_array(role_ids)})) {
    holders[row.str(0)].push_back(row.str(1));
  }

  std::string body;
  json::Writer out(body);
  out.begin_object().key("projectId").string(project_id);
  out.key("catalog").value(build_permission_catalog_json());
  out.key("members").begin_array();
  // Kept outside the loop and cleared for each member, so its memory is reused.
  std::vector<std::string> held;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const pg::Row& row = members[k];
    const ProjectAccess& access = accesses[k];
    out.begin_object().key("id").string(member_ids[k]).key("username");
    write_text_or_null(out, row, 4);
    out.key("displayName");
    write_text_or_null(out, row, 5);
    out.key("avatarUrl");
    write_text_or_null(out, row, 6);
    out.key("owner").value(row.boolean(1)).key("roleIds");
    held.clear();
    // The everyone role is left out of roleIds, since it applies to each member; its own entry
    // further down lists all members instead.
    for (const auto& role : access.roles) {
      if (!role.everyone) held.push_back(role.id);
    }
    write_strings(out, held);
    out.key("allow");
    // allow and deny are the lists stored on the membership row, passed through
    // normalize_permissions. The effective list written after them is the one
    // load_project_accesses worked out, so the three can differ.
    write_strings(out, normalize_permissions(parse_json_text_array(row.text(2))));
    out.key("deny");
    write_strings(out, normalize_permissions(parse_json_text_array(row.text(3))));
    out.key("effective");
    write_strings(out, access.permissions);
    out.end_object();
  }
  out.end_array().key("groups").begin_array();
  // The column is already JSON text, so it goes through compact; string() would quote the whole
  // object and the client would get text in place of an object.
  for (const auto& row : groups) out.compact(row.text(0));
  out.end_array().key("roles").begin_array();
  for (const auto& row : roles) {
    const bool everyone = row.boolean(5);
    out.begin_object().key("id").string(row.text(0)).key("handle").string(row.text(1)).key("name").string(row.text(2));
    out.key("color");
    write_text_or_null(out, row, 3);
    out.key("description");
    write_text_or_null(out, row, 4);
    out.key("everyone").value(everyone).key("founder").value(row.boolean(6)).key("permissions");
    write_strings(out, normalize_permissions(parse_json_text_array(row.text(7))));
    // Membership of the everyone role is taken from the project's member list and not from
    // "RoleMember" rows, so its count and ids cover all members.
    if (everyone) {
      out.key("memberCount").value(member_ids.size()).key("memberIds");
      write_strings(out, member_ids);
    } else {
      const std::vector<std::string> direct = parse_json_text_array(row.text(8));
      // memberCount counts each person once, whether the role came directly, through a group or
      // both, while memberIds holds the direct holders alone. With direct holders a and b and
      // group holders b and c, the set ends as a, b, c: memberCount is 3 and memberIds is a, b. A
      // reader must not take the count for the length of the list.
      std::unordered_set<std::string> distinct(direct.begin(), direct.end());
      for (auto& id : parse_json_text_array(row.text(9))) distinct.insert(std::move(id));
      out.key("memberCount").value(distinct.size()).key("memberIds");
      // An empty list with a lasting address, so that both branches below yield a reference and no
      // holder list is copied. The lookup uses find because operator[] would add an entry for each
      // role without holders.
      static const std::vector<std::string> none;
      auto it = holders.find(row.str(0));
      write_strings(out, it == holders.end() ? none : it->second);
    }
    out.key("groups").compact(row.text(10));
    out.end_object();
  }
  out.end_array().end_object();
  return body;
}

// --- access view -------------------------------------------------------------------------------

}  // namespace

// Tells for each live channel of the project which members can see it. Members, project and
// channels are read first, then one visibility load covers them all, and at the end each channel's
// viewers are picked out by walking the member rows. The result is finished JSON text and must be
// sent as it is, not encoded again.
std::string build_admin_access_view(const AppState& state, ProjectScope& scope) {
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  const std::string& project_id = scope.project_id;

  std::vector<AccessMemberRow> members;
  // The profile is kept as JSON text and copied into the answer unparsed; the user id is kept
  // beside it for the visibility lookup. This order also decides the order of memberIds and of
  // each channel's visibleUserIds.
  for (const auto& row : sql_all(state, R"(SELECT pm."userId",
           json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName",
                             'avatarUrl', u."avatarUrl", 'owner', pm.role = 'OWNER')::text
         FROM "ProjectMember" pm JOIN "User" u ON u.id = pm."userId"
         WHERE pm."projectId" = $1
         ORDER BY pm."joinedAt" ASC, u.id ASC)",
                                 {project_id})) {
    members.push_back(AccessMemberRow{row.str(0), row.str(1)});
  }
  auto project = sql_one(state, R"(SELECT name, "ownerId" FROM "Project" WHERE id = $1)", {project_id});
  // The name and owner are read from this row while the answer is written, so a project that is
  // gone has to stop the request here.
  if (!project) throw record_missing_error("Project");

  struct ChannelRow {
    std::string id;
    std::string name;
    std::string type;
    std::string category;
  };
  std::vector<ChannelRow> channels;
  std::vector<std::string> channel_ids;
  // A channel is left out when it or its category is marked deleted. Categories come in their own
  // order, and channels by position within them.
  for (const auto& row : sql_all(state, R"(SELECT ch.id, ch.name, ch.type::text, c.name
         FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         WHERE c."projectId" = $1 AND ch."deletedAt" IS NULL AND c."deletedAt" IS NULL
         ORDER BY c.position ASC, ch.position ASC)",
                                 {project_id})) {
    channels.push_back(ChannelRow{row.str(0), row.str(1), row.str(2), row.str(3)});
    // channel_ids and channels must stay in step: the flag at position c of a member's set is read
    // as the answer for channels[c]. Sorting or filtering one without the other would list viewers
    // under the wrong channel.
    channel_ids.push_back(channels.back().id);
  }

  // The channels, roles and overrides are read once for all members; each member's set is then
  // worked out on its own, in member order.
  std::vector<std::string> user_ids;
  user_ids.reserve(members.size());
  for (const auto& member : members) user_ids.push_back(member.user_id);
  const ChannelVisibility visibility = ChannelVisibility::load(state, channel_ids, scope.organization_id, user_ids);
  VisibleChannels visible;
  visible.by_member.reserve(members.size());
  for (const auto& member : members)
    visible.by_member[member.user_id] = visibility.visible_channel_flags(member.user_id);

  // The answer runs to megabytes (every channel lists its viewers): it is written as text, never
  // built as a tree.
  std::string body;
  // Room for the longest answer (every member sees every channel), so that it is never moved.
  std::size_t ids = 0;
  // The 3 is for the two quotes and the comma around each id, so an id of 25 characters counts as
  // 28.
  for (const auto& member : members) ids += member.user_id.size() + 3;
  // 256 is for the fixed outer keys, and ids is added once for the project's own memberIds list.
  // Each channel below adds ids again, for the case that all members see it.
  std::size_t room = 256 + ids;
  for (const auto& member : members) room += member.member.size() + 1;
  // The 96 covers what is not measured here. The keys and punctuation of one channel object, with
  // the comma after it, take 64 characters, which leaves 32 for the channel type. Escaped
  // characters are not counted; if the text outgrows the room the string grows as usual, so a low
  // figure costs time but not correctness.
  for (const auto& channel : channels)
    room += channel.id.size() + channel.name.size() + channel.category.size() + 96 + ids;
  body.reserve(room);
  json::Writer out(body);
  out.begin_object().key("projectId").string(project_id).key("members").begin_array();
  for (const auto& member : members) out.compact(member.member);
  // projects is an array, but it holds exactly one entry, the project of the scope.
  out.end_array().key("projects").begin_array().begin_object();
  out.key("id").string(project_id).key("name").string(project->text(0)).key("ownerId").string(project->text(1));
  out.key("memberIds").begin_array();
  for (const auto& id : user_ids) out.string(id);
  out.end_array().key("channels").begin_array();
  // Looks up each member's set once, so the loop does not repeat a hash lookup for every pair of
  // channel and member. It keeps pointers into visible, which therefore must not change or go away
  // while rows is in use.
  const VisibleRows rows(members, visible);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const ChannelRow& channel = channels[c];
    out.begin_object().key("id").string(channel.id).key("name").string(channel.name);
    out.key("type").string(channel.type).key("category").string(channel.category);
    out.key("visibleUserIds").begin_array();
    // Each channel starts again at the first member. The helper moves the cursor past the row it
    // returns, so the loop visits each member once per channel and ends at nullopt.
    std::size_t cursor = 0;
    while (auto id = next_visible_user_id(members, cursor, rows, c)) out.string(*id);
    out.end_array().end_object();
  }
  out.end_array().end_object().end_array().end_object();
  return body;
}

namespace {

// --- member list -------------------------------------------------------------------------------

json::Value admin_member_list(const AppState& state, ProjectScope& scope) {
  // The list is put together from four reads: the members, their message counts, their roles and
  // their groups. The last three are keyed by user id and joined to the member rows in
  // build_admin_member_json, so no query runs per member.
  require_scope_permission(scope, state, perm::ADMIN_PANEL);
  const std::string& project_id = scope.project_id;

  std::vector<AdminMemberRow> rows;
  // The owner flag and primaryOwner are different things: the flag comes from the membership role,
  // which several members may hold, while primaryOwner is true for the one user named in the
  // project's ownerId. The ids, flag and join time are separate columns, and the rest of the
  // member arrives as one JSON object.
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

  // Counts messages by author over all channels of the project, those marked deleted included.
  // Authors who have left the project are counted too, but no member row asks for them. A member
  // who never wrote has no entry, and the builder shows 0.
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& row : sql_all(state, R"(SELECT m."authorId", count(*) FROM "ChannelMessage" m
         JOIN "ProjectChannel" ch ON ch.id = m."channelId"
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         WHERE c."projectId" = $1
         GROUP BY m."authorId")",
                                 {project_id})) {
    counts[row.str(0)] = row.i64(1);
  }

  std::unordered_map<std::string, json::Value> roles_by_user;
  // The everyone role is excluded here. Roles are handed out in row order, so each member's list
  // comes out with founder roles first and the others by handle.
  for (const auto& row : sql_all(state, R"(SELECT r.id, r.handle, r.name, r.color, r.founder,
           to_json(ARRAY(SELECT rm."userId" FROM "RoleMember" rm WHERE rm."roleId" = r.id))::text,
           to_json(ARRAY(SELECT ugm."userId" FROM "RoleGroup" rg
                         JOIN "UserGroupMember" ugm ON ugm."groupId" = rg."groupId"
                         WHERE rg."roleId" = r.id))::text
         FROM "Role" r WHERE r."projectId" = $1 AND NOT r.everyone
         ORDER BY r.founder DESC, r.handle ASC)",
                                 {project_id})) {
    const std::vector<std::string> direct = parse_json_text_array(row.text(5));
    const std::unordered_set<std::string> direct_set(direct.begin(), direct.end());
    std::unordered_set<std::string> seen;
    // Gives the current role to a user at most once. seen is made anew for each role, since a user
    // may hold several roles. With direct holder a and group holders a, b, b, user a gets the role
    // once with viaGroup false, and b gets it once with viaGroup true. A direct grant therefore
    // wins over one through a group.
    auto give = [&](const std::string& user_id) {
      if (!seen.insert(user_id).second) return;
      json::Value& list = roles_by_user[user_id];
      // operator[] has just made a null value for a user met for the first time; it becomes an
      // array before the first push.
      if (list.is_null()) list = json::Value::array();
      list.push_back(json_object({{"id", row.str(0)},
                                  {"handle", row.str(1)},
                                  {"name", row.str(2)},
                                  {"color", text_or_null(row.opt(3))},
                                  {"founder", row.boolean(4)},
                                  {"viaGroup", !direct_set.contains(user_id)}}));
    };
    for (const auto& user_id : direct) give(user_id);
    for (const auto& user_id : parse_json_text_array(row.text(6))) give(user_id);
  }

  std::unordered_map<std::string, json::Value> groups_by_user;
  for (const auto& row : sql_all(state, R"(SELECT gm."userId",
           json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'color', g.color)::text
         FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
         WHERE g."projectId" = $1
         ORDER BY g.handle ASC)",
                                 {project_id})) {
    // A member in no group of this project gets no entry here; the builder fills in an empty
    // array.
    json::Value& list = groups_by_user[row.str(0)];
    if (list.is_null()) list = json::Value::array();
    list.push_back(parse_db_json(row.text(1)));
  }

  // The rows and the two maps of lists are given away, because the builder moves the JSON out of
  // them. The counts are only read.
  return build_admin_member_json(std::move(rows), std::move(roles_by_user), std::move(groups_by_user), counts);
}

// --- overview ----------------------------------------------------------------------------------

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

// Gathers the organization, the project and a row of counts, then adds the size of the uploads
// folder as the last step. A missing organization or project row ends the request before the
// counts are run.
http::Response admin_overview(const AppState& state, ProjectScope& scope) {
  require_scope_permission(scope, state, perm::ADMIN_PANEL);
  auto organization = sql_one(state, R"(SELECT json_build_object('id', id, 'name', name, 'slug', slug,
           'createdAt', to_char("createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))::text
         FROM "Organization" WHERE id = $1)",
                              {scope.organization_id});
  if (!organization) throw internal_error("Organization bulunamadı");
  json::Value organization_json = parse_db_json(organization->text(0));
  static const std::string project_sql =
      join_sql({"SELECT ", PROJECT_JSON_SQL, R"(::text FROM "Project" p WHERE p.id = $1)"});
  auto project = sql_one(state, project_sql, {scope.project_id});
  if (!project) throw record_missing_error("Project");
  json::Value project_json = parse_db_json(project->text(0));

  // The clock is read once, so the start of the week and the test for live sessions refer to the
  // same instant. The week is 7 * 86400000 = 604800000 milliseconds back from it.
  const std::int64_t reference = now_millis();
  auto counts_row = sql_one(state, OVERVIEW_COUNTS_SQL,
                            {scope.project_id, platform::text::utc_sql_millis(reference - 7 * DAY_MILLIS),
                             platform::text::utc_sql_millis(reference)});
  if (!counts_row) throw record_missing_error("overview");
  // Position i holds the i-th subselect of OVERVIEW_COUNTS_SQL, and the names in the enum below
  // follow the same order. A new count has to be added at the same place in the query and the
  // enum, and the size and the loop bound must grow with it; otherwise later figures appear under
  // the wrong names.
  std::int64_t c[14];
  for (std::size_t i = 0; i < 14; ++i) c[i] = counts_row->i64(i);
  enum {
    TOTAL,
    OWNERS,
    ONLINE,
    JOINED,
    CHANNELS,
    DELETED,
    GROUPS,
    CHANNEL_MSGS,
    GROUP_MSGS,
    INVITES,
    TWO_FACTOR,
    ROLES,
    SESSIONS,
    BANNED
  };
  json::Value members = json_object({{"total", c[TOTAL]},
                                     {"owners", c[OWNERS]},
                                     {"roles", c[ROLES]},
                                     {"online", c[ONLINE]},
                                     {"joinedThisWeek", c[JOINED]},
                                     {"twoFactor", c[TWO_FACTOR]},
                                     {"banned", c[BANNED]}});
  // projects is fixed at 1 because the view covers one project, and directMessages is fixed at 0.
  // messages is the sum of the two counted kinds: 120 channel messages and 30 group messages give
  // 150.
  json::Value content = json_object({{"projects", 1},
                                     {"channels", c[CHANNELS]},
                                     {"deletedChannels", c[DELETED]},
                                     {"groups", c[GROUPS]},
                                     {"channelMessages", c[CHANNEL_MSGS]},
                                     {"directMessages", 0},
                                     {"groupMessages", c[GROUP_MSGS]},
                                     {"messages", c[CHANNEL_MSGS] + c[GROUP_MSGS]}});
  const std::string& version = state.config->version;
  json::Value answer = json_object({{"organization", std::move(organization_json)},
                                    {"project", std::move(project_json)},
                                    {"server", json_object({{"version", version.empty() ? "dev" : version}})},
                                    {"members", std::move(members)},
                                    {"content", std::move(content)},
                                    {"invites", c[INVITES]},
                                    {"sessions", c[SESSIONS]}});
  // Measuring the folder walks the disk, so it is handed over as blocking work, and the second
  // function finishes the answer with its result. Both own what they use: state is captured by
  // value and answer is moved in, so neither relies on the locals of this function. The lambda is
  // mutable because it appends to its own copy of answer.
  return answer_after_blocking<json::Value>([state] { return measure_upload_usage(state); },
                                            [answer = std::move(answer)](json::Value storage) mutable {
                                              json::append_member(answer, "storage", std::move(storage));
                                              return json_ok(answer);
                                            });
}

// --- invites -----------------------------------------------------------------------------------

// Absent, null, or a number without a fractional part within minimum..maximum.
bool whole_number_in(const json::Value& body, std::string_view key, double minimum, double maximum) {
  // A missing or null field passes, since both limits are optional; whole_number then reads it as
  // no limit.
  const json::Value* value = find_member(body, key);
  if (!value || value->is_null()) return true;
  if (!value->is_number()) return false;
  const double number = value->get<double>();
  // Numbers are compared as doubles, so 7.0 passes as 7, while 7.5 fails because its floor is 7.
  // Values that are not finite are refused before the range is tested.
  return std::isfinite(number) && std::floor(number) == number && number >= minimum && number <= maximum;
}

// Call it only after whole_number_in has accepted the same field. The cast drops a fraction
// without notice, and converting a double outside the range of the integer type is undefined in
// C++.
std::optional<std::int64_t> whole_number(const json::Value& body, std::string_view key) {
  const json::Value* value = find_member(body, key);
  if (!value || value->is_null()) return std::nullopt;
  return static_cast<std::int64_t>(value->get<double>());
}

}  // namespace

// Answers in one of two forms. With a projectId it gives the caller's access in that project;
// without one it gives a summary over all the caller's projects in the organization. The caller's
// role in the organization is required for both.
http::Response get_my_organization_permissions(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::optional<QueryMap> query = framework_query(f.request());
  if (!query) return query_refused();
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, caller.sub);

  const std::string* project_id = query_value(*query, "projectId");
  // An empty projectId counts as absent and leads to the summary over all projects.
  if (project_id && !project_id->empty()) {
    require_project_member(state, *project_id, organization_id, caller.sub);
    const ProjectAccess access = load_project_access(state, *project_id, caller.sub);
    ChannelPermissionMap channels =
        compute_channel_permission_map(state, list_project_channel_ids(state, {*project_id}), organization_id,
                                       caller.sub);
    return json_ok(build_my_permissions_json(access, *project_id, std::move(channels)));
  }

  const std::vector<std::string> project_ids = list_user_project_ids(state, caller.sub, organization_id);
  // owner becomes true when the caller owns at least one of the projects, and keys is the union of
  // their permissions in order of first appearance. A project with keys A, B and another with B, C
  // give A, B, C. The union does not say where a key applies; the entries under projects do.
  bool owner = false;
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  json::Value projects = json::Value::object();
  for (const auto& id : project_ids) {
    const ProjectAccess access = load_project_access(state, id, caller.sub);
    owner = owner || access.owner;
    for (const auto& key : access.permissions) {
      if (seen.insert(key).second) keys.push_back(key);
    }
    json::append_member(projects, id,
                        json_object({{"owner", access.owner}, {"permissions", json::Value(access.permissions)}}));
  }
  // One call covers the channels of all these projects, so the map mixes them, keyed by channel
  // id.
  ChannelPermissionMap channels =
      compute_channel_permission_map(state, list_project_channel_ids(state, project_ids), organization_id, caller.sub);
  // Carries the same keys as build_my_permissions_json, so a client can read both forms alike.
  // What belongs to a single project is null or an empty array here, and projects is the one key
  // added.
  json::Value answer = json::Value::object();
  json::append_member(answer, "projectId", nullptr);
  json::append_member(answer, "owner", owner);
  json::append_member(answer, "permissions", json::Value(keys));
  json::append_member(answer, "roles", json::Value::array());
  json::append_member(answer, "allow", json::Value::array());
  json::append_member(answer, "deny", json::Value::array());
  json::append_member(answer, "channels", build_channel_permissions_json(std::move(channels)));
  json::append_member(answer, "projects", std::move(projects));
  return json_ok(answer);
}

// Gives the same answer as the single-project form above, but takes the project, organization and
// user from the scope in place of the query string.
http::Response get_my_project_permissions(Frame& f, AppState& state) {
  const ProjectScope& scope = f.scope;
  const ProjectAccess access = load_project_access(state, scope.project_id, scope.user_id);
  ChannelPermissionMap channels =
      compute_channel_permission_map(state, list_project_channel_ids(state, {scope.project_id}), scope.organization_id,
                                     scope.user_id);
  return json_ok(build_my_permissions_json(access, scope.project_id, std::move(channels)));
}

// The builder checks the permission itself and returns finished JSON text, so json_text_response
// is used; json_ok takes a JSON value.
http::Response admin_get_access(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  return json_text_response(200, build_admin_access_view(state, scope));
}

http::Response admin_get_overview(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  return admin_overview(state, scope);
}

http::Response admin_list_members(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  return json_ok(admin_member_list(state, scope));
}

// As with the access view, both the permission check and the JSON text come from the function
// called here.
http::Response admin_get_permission_matrix(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  return json_text_response(200, access_matrix(scope, state));
}

http::Response admin_list_invites(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  const std::optional<QueryMap> query = framework_query(f.request());
  // The query is judged before the permission, so an unreadable one gets its 400 even when the
  // caller may not manage invites.
  if (!query) return query_refused();
  require_scope_permission(scope, state, perm::MEMBER_INVITE);
  const std::string* flag = query_value(*query, "includeRevoked");
  // Only the exact texts true and 1 switch it on. Anything else, such as TRUE or yes, leaves
  // revoked invites out and is not an error.
  const bool include_revoked = flag && (*flag == "true" || *flag == "1");
  // When $2 is true the condition on revoked no longer matters and all invites of the project are
  // returned, newest first.
  static const std::string sql = join_sql({"SELECT ", PROJECT_INVITE_JSON_SQL, R"(::text FROM "ProjectInvite" i
         WHERE i."projectId" = $1 AND ($2::boolean OR NOT i.revoked)
         ORDER BY i."createdAt" DESC)"});
  return json_ok(parse_db_json_rows(sql_all(state, sql, {scope.project_id, include_revoked})));
}

http::Response admin_create_invite(Frame& f, AppState& state) {
  ProjectScope& scope = f.scope;
  const json::Value& body = f.body;
  FieldErrors errors;
  // Both fields are checked before check_fields runs, so a body with two bad values reports both
  // at once. This also comes before the permission check, so a bad body is refused first.
  push_field_error(errors, "maxUses", {{whole_number_in(body, "maxUses", 1, 1000), std::nullopt}});
  push_field_error(errors, "expiresInDays", {{whole_number_in(body, "expiresInDays", 1, 365), std::nullopt}});
  check_fields(std::move(errors));
  require_scope_permission(scope, state, perm::MEMBER_INVITE);

  std::optional<std::int32_t> max_uses;
  // The field check has limited the value to 1000, so it fits 32 bits.
  if (auto n = whole_number(body, "maxUses")) max_uses = static_cast<std::int32_t>(*n);
  std::optional<std::int64_t> expires_at;
  // Seven days add 604800000 milliseconds to the current time. The longest term, 365 days, is
  // 31536000000 milliseconds, more than 32 bits can hold, so the sum is done in 64 bits.
  if (auto days = whole_number(body, "expiresInDays")) expires_at = now_millis() + *days * DAY_MILLIS;
  // Earlier invites are left as they are. The transaction returns only the new id, and the answer
  // is then read back from the stored row.
  const std::string id = sql_transaction(state, [&](pg::Transaction& tx) {
    return create_project_invite(tx, generate_invite_code(), scope.project_id, scope.user_id, expires_at, max_uses);
  });
  return json_response(201, load_invite_json(state, id));
}

http::Response admin_rotate_invite(Frame& f, AppState& state) {
  const ProjectScope& scope = scope_with_permission(f, state, perm::MEMBER_INVITE);
  const std::string code = generate_invite_code();
  // Revoking and creating share one transaction, so a failure while creating does not leave the
  // project without its standing invite. Only invites with neither a use limit nor an expiry are
  // revoked; limited ones stay valid. The new invite has neither limit, so the next rotation
  // replaces it in turn.
  const std::string id = sql_transaction(state, [&](pg::Transaction& tx) {
    tx.exec(R"(UPDATE "ProjectInvite" SET revoked = true, "revokedAt" = $2::timestamp
               WHERE "projectId" = $1 AND NOT revoked AND "maxUses" IS NULL AND "expiresAt" IS NULL)",
            {scope.project_id, utc_now_millis_text()});
    return create_project_invite(tx, code, scope.project_id, scope.user_id, std::nullopt, std::nullopt);
  });
  // Sent after the transaction has returned, so that a failed rotation announces nothing and a
  // client that reads again on the event finds the new invite.
  emit_to_project(state, scope.organization_id, scope.project_id,
                  events::project_invite(scope.organization_id, scope.project_id));
  return json_response(201, load_invite_json(state, id));
}

http::Response admin_revoke_invite(Frame& f, AppState& state) {
  const ProjectScope& scope = scope_with_permission(f, state, perm::MEMBER_INVITE);
  const std::string invite_id = f.param("inviteId");
  // Revoking twice gives the same answer: COALESCE keeps the first revocation time, and the row
  // still counts as affected. The project id in the condition keeps an invite of another project
  // out of reach.
  const pg::Result changed =
      sql_exec(state, R"(UPDATE "ProjectInvite" SET revoked = true, "revokedAt" = COALESCE("revokedAt", $3::timestamp)
                         WHERE id = $1 AND "projectId" = $2)",
               {invite_id, scope.project_id, utc_now_millis_text()});
  // Reached when the id is unknown or belongs to another project; an invite that was already
  // revoked does not end here.
  if (changed.affected() == 0) throw api_error(404, "INVITE_NOT_FOUND", "Davet bulunamadı.");
  return json_ok(json_object({{"id", invite_id}, {"revoked", true}}));
}

http::Response admin_list_channels(Frame& f, AppState& state) {
  const ProjectScope& scope = scope_with_permission(f, state, perm::ADMIN_PANEL);
  // Deleted channels are included, unlike in the access view, with their deletion and purge times.
  // Postgres sorts nulls last in ascending order, so deleted channels come first, the earliest
  // deletion leading, and live ones follow by position. A time that is not set comes out as null.
  return json_ok(parse_db_json_rows(sql_all(state, R"(SELECT json_build_object('id', ch.id, 'name', ch.name,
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
                                            {scope.project_id})));
}

}  // namespace kovra
