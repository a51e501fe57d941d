// The statements of chat group messages: the message JSON, the page, the threads, the writes and
// the lookups of the message routes.
#include "groups/group_message_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

// The text refers to the row as m, so each statement that uses it must name "ChatGroupMessage" m
// in its FROM. The page, the threads and the single message share it, which keeps their JSON the
// same shape.
const std::string& group_message_json_sql() {
  // Built once, on the first call. '_count' counts all replies, while 'replies' holds only the
  // newest three, with id, time and author: five replies give a count of 5 and three entries,
  // newest first. The inner ORDER BY and LIMIT choose the three; the one in json_agg fixes their
  // order in the array. json_agg over no rows is NULL, so coalesce turns that into an empty array.
  static const std::string sql = join_sql({
      "json_build_object('id', m.id, 'content', m.content, 'kind', m.kind, 'createdAt', ",
      iso_timestamp_sql(R"(m."createdAt")"),
      ", 'editedAt', ",
      iso_timestamp_sql(R"(m."editedAt")"),
      ", 'author', ",
      message_author_json_sql(R"(m."authorId")"),
      ", 'quotedMessage', ",
      quoted_message_json_sql(R"("ChatGroupMessage")", R"(m."quotedMessageId")"),
      ", 'reactions', ",
      reaction_list_json_sql(R"("ChatReaction")", R"("groupMessageId")", "m.id"),
      R"(, 'parentId', m."parentId",
         '_count', json_build_object('replies', (SELECT count(*) FROM "ChatGroupMessage" rc WHERE rc."parentId" = m.id)),
         'replies', coalesce((SELECT json_agg(x.j ORDER BY x.at DESC) FROM (
             SELECT json_build_object('id', rp.id, 'createdAt', )",
      iso_timestamp_sql(R"(rp."createdAt")"),
      R"(, 'author', (SELECT json_build_object('id', ra.id, 'displayName', ra."displayName")
                                        FROM "User" ra WHERE ra.id = rp."authorId")) j, rp."createdAt" at
             FROM "ChatGroupMessage" rp WHERE rp."parentId" = m.id ORDER BY rp."createdAt" DESC LIMIT 3) x),
           '[]'::json)))",
  });
  return sql;
}

json::Value group_message_json(const AppState& state, const std::string& message_id) {
  static const std::string sql = "SELECT " + group_message_json_sql() + R"( FROM "ChatGroupMessage" m WHERE m.id = $1)";
  auto row = sql_one(state, sql, {message_id});
  // Callers pass an id they have just written or checked, so a missing row counts as an internal
  // error and not as a 404.
  if (!row) throw record_missing_error("ChatGroupMessage");
  return parse_db_json(row->text(0));
}

json::Value insert_group_message(const AppState& state, const std::string& group_id, const std::string& author_id,
                                 const std::string& content, const std::string& kind,
                                 const std::optional<std::string>& quoted_message_id,
                                 const std::optional<std::string>& parent_id) {
  // Made here and not by the database, so the stored row can be read back by its id afterwards.
  const std::string id = random_uuid_v4();
  sql_exec(state, R"(INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, kind, "quotedMessageId",
                                                     "parentId", "createdAt")
                     VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamp))",
           {id, group_id, author_id, content, kind, quoted_message_id, parent_id, utc_now_millis_text()});
  // A second statement reads the row back, so the caller gets the author, the quote and the
  // timestamps as any later reader would.
  return group_message_json(state, id);
}

// Runs on the caller's session, so the notice is committed or rolled back with the rest of that
// transaction. It returns the id and not the JSON: group_message_json reads through the pool,
// where a row that is not yet committed cannot be seen. Read the JSON after the commit.
std::string insert_group_notice(pg::Session& tx, const std::string& group_id, const std::string& author_id,
                                const std::string& content) {
  const std::string id = random_uuid_v4();
  sql_exec(tx, R"(INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, kind, "createdAt")
                  VALUES ($1, $2, $3, $4, 'SYSTEM', $5::timestamp))",
           {id, group_id, author_id, content, utc_now_millis_text()});
  return id;
}

std::vector<pg::Row> group_message_page(const AppState& state, const std::string& group_id, std::int64_t limit,
                                        const std::optional<std::string>& before) {
  // Two statements rather than one with an optional bound, so that each keeps a plan that walks
  // the ("groupId", "createdAt") index from the right end.
  static const std::string filter = R"( FROM "ChatGroupMessage" m WHERE m."groupId" = $1 AND m."parentId" IS NULL)";
  // Shares $1 and $2 with the statement below, so the group and the limit keep their places and
  // only the bound is added as $3.
  static const std::string newest =
      "SELECT " + group_message_json_sql() + filter + R"( ORDER BY m."createdAt" DESC LIMIT $2::bigint)";
  // The bound is strict, so the message the cursor was taken from does not come twice: with
  // messages at 10:01, 10:02 and 10:03, a cursor of 10:02 gives only 10:01.
  static const std::string older = "SELECT " + group_message_json_sql() + filter +
                                   R"( AND m."createdAt" < $3::timestamp ORDER BY m."createdAt" DESC LIMIT $2::bigint)";
  // The number of values must match the placeholders of the chosen statement: three with a cursor,
  // two without.
  return before ? sql_all(state, older, {group_id, limit, *before}) : sql_all(state, newest, {group_id, limit});
}

std::vector<pg::Row> group_message_reply_rows(const AppState& state, const std::string& group_id,
                                              const std::string& parent_id) {
  // Sorted the opposite way from the page and without a limit, so the rows can be answered as they
  // come, with no reversing.
  static const std::string sql = "SELECT " + group_message_json_sql() + R"( FROM "ChatGroupMessage" m
      WHERE m."groupId" = $1 AND m."parentId" = $2 ORDER BY m."createdAt" ASC)";
  return sql_all(state, sql, {group_id, parent_id});
}

// Counts by parent alone, without a group. reply_to_group_message has already confirmed the parent
// in its group through thread_parent_author.
std::int64_t group_reply_count(const AppState& state, const std::string& parent_id) {
  auto count = sql_one(state, R"(SELECT count(*) FROM "ChatGroupMessage" WHERE "parentId" = $1)", {parent_id});
  // count(*) gives one row even when nothing matches, so a thread without replies reads 0 from
  // that row; the other 0 only stands in for no row at all.
  return count ? count->i64(0) : 0;
}

// Both conditions are needed: an id that exists in another group must look the same as one that
// does not exist.
std::optional<std::string> find_group_message_id(const AppState& state, const std::string& message_id,
                                                 const std::string& group_id) {
  if (auto row = sql_one(state, R"(SELECT id FROM "ChatGroupMessage" WHERE id = $1 AND "groupId" = $2 LIMIT 1)",
                         {message_id, group_id})) {
    return row->str(0);
  }
  return std::nullopt;
}

std::optional<std::string> group_message_author(const AppState& state, const std::string& message_id,
                                                const std::string& group_id) {
  auto row = sql_one(state, R"(SELECT "authorId" FROM "ChatGroupMessage" WHERE id = $1 AND "groupId" = $2 LIMIT 1)",
                     {message_id, group_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

// Differs from group_message_author in the test on "parentId": a reply is found there but not
// here, which is what stops threads from nesting.
std::optional<std::string> thread_parent_author(const AppState& state, const std::string& message_id,
                                                const std::string& group_id) {
  auto parent = sql_one(state, R"(SELECT "authorId" FROM "ChatGroupMessage"
                                  WHERE id = $1 AND "groupId" = $2 AND "parentId" IS NULL LIMIT 1)",
                        {message_id, group_id});
  if (!parent) return std::nullopt;
  return parent->str(0);
}

std::optional<GroupMessageRow> find_group_message(const AppState& state, const std::string& message_id,
                                                  const std::string& group_id) {
  auto message = sql_one(state, R"(SELECT id, "authorId", content, "parentId" FROM "ChatGroupMessage"
                                   WHERE id = $1 AND "groupId" = $2 LIMIT 1)",
                         {message_id, group_id});
  if (!message) return std::nullopt;
  // Columns are read by position, so the order in the SELECT and in GroupMessageRow must stay the
  // same. The parent is read with opt because it is NULL for a message outside threads.
  return GroupMessageRow{message->str(0), message->str(1), message->str(2), message->opt(3)};
}

// Matches by id alone, so the caller must first have checked the group and the author. When no row
// has the id, nothing changes and nothing is reported.
void update_group_message_content(const AppState& state, const std::string& message_id, const std::string& content) {
  sql_exec(state, R"(UPDATE "ChatGroupMessage" SET content = $2, "editedAt" = $3::timestamp WHERE id = $1)",
           {message_id, content, utc_now_millis_text()});
}

// Like the update, it checks neither group nor rights, and deleting an id that is already gone is
// no error.
void delete_group_message_row(const AppState& state, const std::string& message_id) {
  sql_exec(state, R"(DELETE FROM "ChatGroupMessage" WHERE id = $1)", {message_id});
}

// Only the username is lowercased, so the handles must arrive in lower case: the user "Deniz" is
// found by "deniz" but not by "Deniz". An empty list on either side matches nobody, and the ids
// come in no particular order.
std::vector<std::string> users_with_handles(const AppState& state, const std::vector<std::string>& member_ids,
                                            const std::vector<std::string>& handles) {
  std::vector<std::string> out;
  // Each list travels as one array value, so the statement text stays the same however many
  // members or handles there are.
  for (const auto& row : sql_all(state, R"(SELECT id FROM "User" WHERE id = ANY($1::text[])
                                               AND lower(username) = ANY($2::text[]))",
                                 {pg::text_array(member_ids), pg::text_array(handles)})) {
    out.push_back(row.str(0));
  }
  return out;
}

}  // namespace kovra
