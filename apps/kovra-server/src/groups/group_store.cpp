// The statements of chat groups and their members: the group JSON, the gate's read, the lists,
// creation, member rows, names and read marks.
#include "groups/group_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

// Both subqueries are built either way, but only `counts` puts them into the statement, so a
// single-group read does not pay for them. The text refers to the alias g and to $1, so a
// statement using it must name its table g, bind the viewer first and number its own parameters
// from $2.
std::string chat_group_json_sql(bool counts) {
  // Null until the viewer has a read mark, and also when he has no member row. The unread count
  // turns that null into '-infinity', since a comparison with null would count nothing. With no
  // mark and five messages, two of them his own, unread is 3.
  const std::string viewer_read = R"((SELECT me."lastReadAt" FROM "ChatGroupMember" me
                                       WHERE me."groupId" = g.id AND me."userId" = $1))";
  // The lower bound keeps the count a range of the ("groupId", "createdAt") index.
  const std::string unread = R"((SELECT count(*) FROM "ChatGroupMessage" x
      WHERE x."groupId" = g.id AND x."createdAt" > coalesce()" +
                             viewer_read + R"(, '-infinity'::timestamp)
        AND x."authorId" <> $1))";
  // A group without messages yields no row here, which makes "lastMessage" null, the same value as
  // with `counts` off.
  const std::string last_message = R"((SELECT json_build_object('id', l.id, 'content', l.content, 'createdAt', )" +
                                   iso_timestamp_sql(R"(l."createdAt")") + R"(, 'authorId', l."authorId")
      FROM "ChatGroupMessage" l WHERE l."groupId" = g.id ORDER BY l."createdAt" DESC LIMIT 1))";
  // json_agg over no rows gives null, so the coalesce keeps "members" an array. The inner join
  // lists only members whose user row exists, while find_chat_group keeps the others too.
  return R"(json_build_object('id', g.id, 'name', g.name, 'channelId', g."channelId", 'projectId', g."projectId",
      'home', g.home, 'createdById', g."createdById", 'updatedAt', )" +
         iso_timestamp_sql(R"(g."updatedAt")") + R"(,
      'members', coalesce((SELECT json_agg(json_build_object('id', u.id, 'username', u.username,
                                                             'displayName', u."displayName", 'status', u.status::text,
                                                             'avatarUrl', u."avatarUrl"))
                           FROM "ChatGroupMember" gm JOIN "User" u ON u.id = gm."userId"
                           WHERE gm."groupId" = g.id), '[]'::json),
      'lastReadAt', )" +
         iso_timestamp_sql(viewer_read) + ", 'unread', " + (counts ? unread : std::string("0")) + ", 'lastMessage', " +
         (counts ? last_message : std::string("null::json")) + ")";
}

std::optional<LoadedGroup> find_chat_group(pg::Session& db, const std::string& group_id,
                                           const std::string& organization_id, const std::string& caller_id) {
  // Id, organization and membership are tested in one statement, so the caller of this function
  // gets the same empty result whichever of them fails.
  auto row = sql_one(db, R"(SELECT g.id, g.name, g."projectId", g."createdById", g.home FROM "ChatGroup" g
                              WHERE g.id = $1 AND g."organizationId" = $2
                                AND EXISTS (SELECT 1 FROM "ChatGroupMember" m
                                            WHERE m."groupId" = g.id AND m."userId" = $3)
                              LIMIT 1)",
                     {group_id, organization_id, caller_id});
  if (!row) return std::nullopt;
  LoadedGroup group;
  group.id = row->str(0);
  group.name = row->str(1);
  group.project_id = row->opt(2);
  group.created_by_id = row->str(3);
  group.home = row->boolean(4);
  // The left join keeps a member whose user row is absent, with no display name, so that
  // member_ids still lists him. Ordering by id after the join time gives a stable order when
  // several members share one "createdAt".
  for (const auto& m : sql_all(db, R"(SELECT m."userId", u."displayName" FROM "ChatGroupMember" m
                                        LEFT JOIN "User" u ON u.id = m."userId"
                                        WHERE m."groupId" = $1 ORDER BY m."createdAt", m.id)",
                               {group.id})) {
    group.members.push_back(LoadedGroupMember{m.str(0), m.opt(1)});
  }
  return group;
}

// Membership is not tested: a viewer without a member row still gets the JSON, with "lastReadAt"
// null. The caller has to pass the gate first.
json::Value chat_group_json(const AppState& state, const std::string& group_id, const std::string& viewer_id) {
  static const std::string sql = "SELECT " + chat_group_json_sql(false) + R"( FROM "ChatGroup" g WHERE g.id = $2)";
  auto row = sql_one(state, sql, {viewer_id, group_id});
  if (!row) throw record_missing_error("ChatGroup");
  return parse_db_json(row->text(0));
}

std::vector<pg::Row> list_chat_group_rows(const AppState& state, GroupListing listing, const std::string& viewer_id,
                                          const std::string& organization_id, const std::string& project_id) {
  // These statics are built once, in this order, and the later ones are put together from `select`
  // and `order`, so those two must stay first. The viewer is $1, as chat_group_json_sql expects.
  static const std::string select = "SELECT " + chat_group_json_sql(true) + R"( FROM "ChatGroup" g
      WHERE g."organizationId" = $2
        AND g.id IN (SELECT mine."groupId" FROM "ChatGroupMember" mine WHERE mine."userId" = $1))";
  static const std::string order = R"( ORDER BY g."updatedAt" DESC)";
  static const std::string home_sql = select + " AND g.home" + order;
  static const std::string all_sql = select + order;
  // The only one of the three statements with a $3. PostgreSQL rejects a call whose parameter
  // count differs from the statement's, so the project id is bound for this one alone. Groups of
  // channel calls in the project are listed too, as nothing filters on "channelId".
  static const std::string project_sql = select + R"( AND g."projectId" = $3)" + order;
  switch (listing) {
    case GroupListing::home: return sql_all(state, home_sql, {viewer_id, organization_id});
    case GroupListing::all: return sql_all(state, all_sql, {viewer_id, organization_id});
    case GroupListing::project: break;
  }
  return sql_all(state, project_sql, {viewer_id, organization_id, project_id});
}

// Looks at the id alone, without organization or membership, so a true result says nothing about
// who may open the group.
bool chat_group_exists(const AppState& state, const std::string& group_id) {
  return sql_one(state, R"(SELECT id FROM "ChatGroup" WHERE id = $1)", {group_id}).has_value();
}

// Unknown ids drop out and a repeated id gives one name, so the result can be shorter than
// `user_ids` and must not be paired with it by position.
std::vector<std::string> user_display_names(const AppState& state, const std::vector<std::string>& user_ids) {
  std::vector<std::string> out;
  for (const auto& row :
       sql_all(state, R"(SELECT "displayName" FROM "User" WHERE id = ANY($1::text[]))", {pg::text_array(user_ids)})) {
    out.push_back(row.str(0));
  }
  return out;
}

void insert_chat_group(pg::Session& tx, const std::string& group_id, const std::string& organization_id,
                       const std::string& name, const std::string& creator_id,
                       const std::optional<std::string>& project_id, const std::string& now) {
  // $7 is used twice, so "createdAt" and "updatedAt" start out equal. The home flag is derived
  // from the missing project here, which keeps the two columns from contradicting each other.
  sql_exec(tx, R"(INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", "projectId", home,
                                              "createdAt", "updatedAt")
                    VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp, $7::timestamp))",
           {group_id, organization_id, name, creator_id, project_id, !project_id.has_value(), now});
}

// There is no conflict clause, unlike in add_chat_group_member, so the caller must pass each user
// once. Members inserted with the same `now` tie on "createdAt", and find_chat_group then orders
// them by their random id.
void insert_chat_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id,
                              const std::string& now) {
  sql_exec(tx, R"(INSERT INTO "ChatGroupMember" (id, "groupId", "userId", "createdAt")
                      VALUES ($1, $2, $3, $4::timestamp))",
           {random_uuid_v4(), group_id, user_id, now});
}

void add_chat_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id) {
  // On a conflict the existing row stays as it is, with its join time and read mark, so adding a
  // member twice does not reset his unread count.
  sql_exec(tx, R"(INSERT INTO "ChatGroupMember" (id, "groupId", "userId", "createdAt")
                         VALUES ($1, $2, $3, $4::timestamp) ON CONFLICT DO NOTHING)",
           {random_uuid_v4(), group_id, user_id, utc_now_millis_text()});
}

// Reads the rows afresh, so it shows joins and departures that a LoadedGroup fetched earlier does
// not.
std::vector<std::string> chat_group_member_ids(const AppState& state, const std::string& group_id) {
  std::vector<std::string> out;
  for (const auto& row : sql_all(state, R"(SELECT "userId" FROM "ChatGroupMember" WHERE "groupId" = $1)", {group_id})) {
    out.push_back(row.str(0));
  }
  return out;
}

// No error when the user has no row. The group itself stays even if this was its last member;
// delete_chat_group_if_empty has to run afterwards to remove it.
void delete_chat_group_member(const AppState& state, const std::string& group_id, const std::string& user_id) {
  sql_exec(state, R"(DELETE FROM "ChatGroupMember" WHERE "groupId" = $1 AND "userId" = $2)", {group_id, user_id});
}

// The emptiness test and the deletion are one statement, and the returned id tells whether a row
// went. False means either that members remain or that no such group exists.
bool delete_chat_group_if_empty(const AppState& state, const std::string& group_id) {
  return sql_one(state, R"(DELETE FROM "ChatGroup" g WHERE g.id = $1
                                           AND NOT EXISTS (SELECT 1 FROM "ChatGroupMember" m WHERE m."groupId" = g.id)
                                         RETURNING g.id)",
                 {group_id})
      .has_value();
}

// The lists sort by "updatedAt", so this moves the group to the top for all its members.
void touch_chat_group(const AppState& state, const std::string& group_id) {
  sql_exec(state, R"(UPDATE "ChatGroup" SET "updatedAt" = $2::timestamp WHERE id = $1)",
           {group_id, utc_now_millis_text()});
}

void set_chat_group_name(const AppState& state, const std::string& group_id, const std::string& name) {
  // One connection is leased for the single statement and handed to the overload below, so both
  // forms run the same SQL.
  pg::Lease lease = sql_lease(state);
  set_chat_group_name(lease, group_id, name);
}

void set_chat_group_name(pg::Session& tx, const std::string& group_id, const std::string& name) {
  // A rename counts as activity and also moves the group up in the lists. An unknown id changes
  // nothing and raises no error.
  sql_exec(tx, R"(UPDATE "ChatGroup" SET name = $2, "updatedAt" = $3::timestamp WHERE id = $1)",
           {group_id, name, utc_now_millis_text()});
}

void record_group_read_mark(const AppState& state, const std::string& group_id, const std::string& user_id) {
  // The unread count takes messages strictly later than this time. With a mark at 12:00:00.500, a
  // message created at .500 counts as read and one at .501 as unread.
  sql_exec(state, R"(UPDATE "ChatGroupMember" SET "lastReadAt" = $3::timestamp WHERE "groupId" = $1 AND "userId" = $2)",
           {group_id, user_id, utc_now_millis_text()});
}

}  // namespace kovra
