// The statements of direct conversations and their messages: the conversation and message JSON
// built by the database, the open condition, the page, the writes and the read and hidden marks.
#include "social/direct_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// --- SQL of a conversation c as seen by the viewer $1 ------------------------------------------

const std::string OTHER_ID = R"((CASE WHEN c."userAId" = $1 THEN c."userBId" ELSE c."userAId" END))";
// Null until this side has a read mark. A statement that embeds this text must bind the viewer as
// $1 and name the conversation c. It has to stay above UNREAD_SQL, which is built from it: the
// strings of one file are initialised from top to bottom.
const std::string VIEWER_READ = R"((CASE WHEN c."userAId" = $1 THEN c."userALastReadAt" ELSE c."userBLastReadAt" END))";

// A home conversation, or one of a live project in which both users are members.
const std::string OPEN_SQL = R"((c."projectId" IS NULL OR EXISTS (
    SELECT 1 FROM "Project" p WHERE p.id = c."projectId" AND p."deletedAt" IS NULL
      AND EXISTS (SELECT 1 FROM "ProjectMember" pa WHERE pa."projectId" = p.id AND pa."userId" = c."userAId")
      AND EXISTS (SELECT 1 FROM "ProjectMember" pb WHERE pb."projectId" = p.id AND pb."userId" = c."userBId"))))";

// The messages of others after the viewer's last read, leaving out authors the viewer blocks. The
// lower bound keeps the count a range of the ("conversationId", "createdAt") index.
const std::string UNREAD_SQL = R"((SELECT count(*) FROM "DirectMessage" um
    WHERE um."conversationId" = c.id AND um."createdAt" > coalesce()" +
                               VIEWER_READ + R"(, '-infinity'::timestamp)
      AND um."authorId" <> $1
      AND um."authorId" NOT IN (SELECT ub."blockedId" FROM "UserBlock" ub WHERE ub."blockerId" = $1)))";

// DirectConversationJson; "unread" is the constant 0 for a conversation just created.
std::string conversation_json_sql(bool count_unread) {
  // The caller's FROM must supply c, and $1 must be the viewer. Friendship is looked up in both
  // directions because either user may have sent the request, while blockedByMe looks in one
  // direction and does not reveal a block by the other user. lastMessage is null while the
  // conversation has no messages, since a subquery without a row yields null.
  return R"(json_build_object('id', c.id, 'projectId', c."projectId",
      'hidden', CASE WHEN c."userAId" = $1 THEN c."userAHidden" ELSE c."userBHidden" END,
      'user', (SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName",
                                        'status', u.status::text, 'avatarUrl', u."avatarUrl", 'title', u.title)
               FROM "User" u WHERE u.id = )" +
         OTHER_ID + R"(),
      'friend', EXISTS (SELECT 1 FROM "Friendship" f WHERE f.status::text = 'ACCEPTED'
                          AND ((f."requesterId" = c."userAId" AND f."addresseeId" = c."userBId")
                            OR (f."requesterId" = c."userBId" AND f."addresseeId" = c."userAId"))),
      'blockedByMe', EXISTS (SELECT 1 FROM "UserBlock" bm WHERE bm."blockerId" = $1 AND bm."blockedId" = )" +
         OTHER_ID + R"(),
      'updatedAt', )" +
         iso_timestamp_sql(R"(c."updatedAt")") + ", 'lastReadAt', " + iso_timestamp_sql(VIEWER_READ) + ", 'unread', " +
         (count_unread ? UNREAD_SQL : std::string("0")) + R"(,
      'lastMessage', (SELECT json_build_object('id', lm.id, 'content', lm.content, 'createdAt', )" +
         iso_timestamp_sql(R"(lm."createdAt")") + R"(, 'authorId', lm."authorId")
               FROM "DirectMessage" lm WHERE lm."conversationId" = c.id ORDER BY lm."createdAt" DESC LIMIT 1)))";
}

// --- SQL of a message m -----------------------------------------------------------------------

const std::string& message_json_sql() {
  // Built on the first call rather than at program start, so it does not depend on when strings in
  // other source files are initialised. The statement around it must name the message m.
  static const std::string sql =
      "json_build_object('id', m.id, 'content', m.content, 'kind', m.kind, 'createdAt', " +
      iso_timestamp_sql(R"(m."createdAt")") + ", 'editedAt', " + iso_timestamp_sql(R"(m."editedAt")") + ", 'author', " +
      message_author_json_sql(R"(m."authorId")") + ", 'quotedMessage', " +
      quoted_message_json_sql(R"("DirectMessage")", R"(m."quotedMessageId")") + ", 'reactions', " +
      reaction_list_json_sql(R"("ChatReaction")", R"("directMessageId")", "m.id") + ")";
  return sql;
}

// A statement that returns one message's JSON; the internal error when it returns no row.
json::Value fetch_message_json(const AppState& state, const std::string& sql, const pg::Params& params) {
  auto row = sql_one(state, sql, params);
  // Meant for statements that should always return a row, such as an insert with RETURNING. Where
  // no row is a normal outcome, as in update_direct_message, sql_one is used directly.
  if (!row) throw record_missing_error("DirectMessage");
  return parse_db_json(row->text(0));
}

}  // namespace

// Finds the conversation if it belongs to the organization and the caller is one of its two users.
// Whether it is open comes back as a column and not as a condition, so load_direct_conversation
// can tell a closed conversation from a missing one.
std::optional<DirectConversationRow> find_direct_conversation(const AppState& state, const std::string& conversation_id,
                                                              const std::string& organization_id,
                                                              const std::string& caller_id) {
  // $1 is the conversation here and not the viewer. OPEN_SQL may still be embedded because it uses
  // no parameter, whereas the fragments about the viewer would compare against the wrong id.
  static const std::string sql = R"(SELECT c."userAId", c."userBId", c."projectId", )" + OPEN_SQL + R"(
      FROM "DirectConversation" c
      WHERE c.id = $1 AND c."organizationId" = $2 AND (c."userAId" = $3 OR c."userBId" = $3))";
  auto row = sql_one(state, sql, {conversation_id, organization_id, caller_id});
  if (!row) return std::nullopt;
  // Columns are read by position: user A, user B, project, open. The project is read as an
  // optional, since it is null for a home conversation.
  return DirectConversationRow{DirectParticipants{row->str(0), row->str(1), row->opt(2)}, row->boolean(3)};
}

// Two levels of absence: an empty result means no such conversation for this caller, while a
// result with an empty project_id is a home conversation.
std::optional<DirectConversationProject> find_direct_conversation_project(const AppState& state,
                                                                          const std::string& conversation_id,
                                                                          const std::string& organization_id,
                                                                          const std::string& caller_id) {
  auto row = sql_one(state, R"(SELECT "projectId" FROM "DirectConversation"
                               WHERE id = $1 AND "organizationId" = $2 AND ("userAId" = $3 OR "userBId" = $3))",
                     {conversation_id, organization_id, caller_id});
  if (!row) return std::nullopt;
  return DirectConversationProject{row->opt(0)};
}

// Expects the two ids in the order in which they were stored, the smaller one as A, and finds
// nothing if they are swapped. It does not test the open condition, so the caller must have
// checked both project memberships first.
std::optional<json::Value> find_project_conversation_json(const AppState& state, const std::string& viewer_id,
                                                          const std::string& project_id, const std::string& user_a_id,
                                                          const std::string& user_b_id) {
  // The text is put together once, on the first call, and reused; the values change through the
  // parameters alone.
  static const std::string find = "SELECT " + conversation_json_sql(true) +
                                  R"( FROM "DirectConversation" c
                                        WHERE c."projectId" = $2 AND c."userAId" = $3 AND c."userBId" = $4 LIMIT 1)";
  auto found = sql_one(state, find, {viewer_id, project_id, user_a_id, user_b_id});
  if (!found) return std::nullopt;
  return parse_db_json(found->text(0));
}

// The counterpart for conversations outside a project, with the same demand on the order of the
// two ids.
std::optional<json::Value> find_home_conversation_json(const AppState& state, const std::string& viewer_id,
                                                       const std::string& organization_id, const std::string& user_a_id,
                                                       const std::string& user_b_id) {
  // The test for a null projectId is essential: the same two users may also have project
  // conversations in this organization, and one of those could be returned without it.
  static const std::string find = "SELECT " + conversation_json_sql(true) +
                                  R"( FROM "DirectConversation" c
                                      WHERE c."organizationId" = $2 AND c."projectId" IS NULL
                                        AND c."userAId" = $3 AND c."userBId" = $4 LIMIT 1)";
  auto found = sql_one(state, find, {viewer_id, organization_id, user_a_id, user_b_id});
  if (!found) return std::nullopt;
  return parse_db_json(found->text(0));
}

// Returns the new conversation as JSON, or nothing when the pair already has one. The unique keys
// decide this inside the database, so two simultaneous requests cannot both insert, and the loser
// is left to look up the winner's row.
std::optional<json::Value> insert_direct_conversation(const AppState& state, const std::string& viewer_id,
                                                      const std::string& id, const std::string& organization_id,
                                                      const std::optional<std::string>& project_id,
                                                      const std::string& user_a_id, const std::string& user_b_id) {
  // The inserted row is named c so that conversation_json_sql can read it directly. Selecting from
  // the table in the same statement would not find it, because PostgreSQL does not show a
  // statement the rows it is inserting. The parameter $7 fills both timestamps, so they start out
  // equal.
  static const std::string sql =
      R"(WITH c AS (INSERT INTO "DirectConversation" (id, "organizationId", "projectId", "userAId", "userBId",
                                                       "createdAt", "updatedAt")
                    VALUES ($2, $3, $4, $5, $6, $7::timestamp, $7::timestamp) RETURNING *)
         SELECT )" +
      conversation_json_sql(false) + " FROM c";
  std::optional<pg::Row> row;
  // False means that one of these two keys was already taken. The names must match the constraints
  // in the database, one for home pairs and one for pairs within a project.
  const bool free =
      sql_call_unless_taken({"DirectConversation_home_pair_key", "DirectConversation_project_pair_key"}, [&] {
        // An absent project_id is bound as null, which makes this a home conversation. The row is
        // handed out through the captured variable, as the return value of the call tells only
        // whether the key was free.
        row = state.db->fetch_optional(sql, {viewer_id, id, organization_id, project_id, user_a_id, user_b_id,
                                             utc_now_millis_text()});
      });
  if (!free) return std::nullopt;
  // The key was free and still nothing came back, which is an error and must not be mistaken for
  // the empty result above.
  if (!row) throw record_missing_error("DirectConversation");
  return parse_db_json(row->text(0));
}

// Lists the viewer's open conversations, the most recently updated first. Hidden ones are included
// and carry their flag in the JSON; closed project conversations are left out.
std::vector<pg::Row> list_direct_conversation_rows(const AppState& state, const std::string& viewer_id,
                                                   const std::string& organization_id, const std::string& project_id,
                                                   bool home_only) {
  // One statement for each filter rather than one with optional conditions: a prepared plan for
  // "$3 = '' OR ..." cannot drop the conditions that do not apply, and its estimate of the rows
  // they leave misleads the planner.
  auto statement = [](std::string_view filter) {
    // The filter is appended to the WHERE clause, so it has to begin with AND. It is fixed text
    // from the three calls below; values go through parameters.
    return "SELECT " + conversation_json_sql(true) + R"( FROM "DirectConversation" c
      WHERE c."organizationId" = $2 AND (c."userAId" = $1 OR c."userBId" = $1) AND )" +
           OPEN_SQL + std::string(filter) + R"(
      ORDER BY c."updatedAt" DESC)";
  };
  // Each variant is built once. Only the project variant mentions $3, which is why the parameter
  // lists at the end differ in length: PostgreSQL expects as many values as the statement uses.
  static const std::string every = statement("");
  static const std::string home = statement(R"( AND c."projectId" IS NULL)");
  static const std::string project = statement(R"( AND c."projectId" = $3)");
  // Must be tested before the home_only case below, which would otherwise drop the project filter
  // and return home conversations.
  if (home_only && !project_id.empty()) return {};  // a project's conversation is no home one
  if (home_only) return sql_all(state, home, {viewer_id, organization_id});
  if (!project_id.empty()) return sql_all(state, project, {viewer_id, organization_id, project_id});
  return sql_all(state, every, {viewer_id, organization_id});
}

// Sets the read mark of one side. With viewer_is_a true, A's mark becomes read_at and B's is
// written back unchanged; with false it is the other way round. The conversation's updatedAt
// changes too, and the list is sorted by that column.
void record_direct_read_mark(const AppState& state, const std::string& conversation_id, bool viewer_is_a,
                             const std::string& read_at, const std::string& updated_at) {
  sql_exec(state, R"(UPDATE "DirectConversation" SET
                       "userALastReadAt" = CASE WHEN $2::boolean THEN $3::timestamp ELSE "userALastReadAt" END,
                       "userBLastReadAt" = CASE WHEN $2::boolean THEN "userBLastReadAt" ELSE $3::timestamp END,
                       "updatedAt" = $4::timestamp
                     WHERE id = $1)",
           {conversation_id, viewer_is_a, read_at, updated_at});
}

// The side is found by comparing user_id with both columns, so a user who is not in the
// conversation changes nothing. Hiding also moves that side's read mark to now: if B hides a
// conversation with 3 unread messages, it counts 0 for him afterwards. Showing it again leaves the
// mark alone. updatedAt is not touched, so the place in the list stays the same.
void update_conversation_hidden(const AppState& state, const std::string& conversation_id, const std::string& user_id,
                                bool hidden) {
  sql_exec(state, R"(UPDATE "DirectConversation" SET
                       "userAHidden" = CASE WHEN "userAId" = $2 THEN $3::boolean ELSE "userAHidden" END,
                       "userBHidden" = CASE WHEN "userBId" = $2 THEN $3::boolean ELSE "userBHidden" END,
                       "userALastReadAt" = CASE WHEN "userAId" = $2 AND $3::boolean THEN $4::timestamp ELSE "userALastReadAt" END,
                       "userBLastReadAt" = CASE WHEN "userBId" = $2 AND $3::boolean THEN $4::timestamp ELSE "userBLastReadAt" END
                     WHERE id = $1)",
           {conversation_id, user_id, hidden, utc_now_millis_text()});
}

// Returns up to limit messages, newest first, starting from the end or from just before the
// cursor. Messages of authors the viewer blocks are removed before the limit applies, so they do
// not shorten a page. Access is not checked here; list_direct_messages does that beforehand.
std::vector<pg::Row> direct_message_page(const AppState& state, const std::string& conversation_id,
                                         const std::string& viewer_id, std::int64_t limit,
                                         const std::optional<std::string>& before) {
  // Two statements rather than one with an optional cursor, so that each keeps a plan that walks
  // the ("conversationId", "createdAt") index from the right end.
  static const std::string filter = R"( FROM "DirectMessage" m WHERE m."conversationId" = $1
      AND NOT EXISTS (SELECT 1 FROM "UserBlock" ub WHERE ub."blockerId" = $2 AND ub."blockedId" = m."authorId"))";
  // The descending order is what makes the limit keep the latest messages; ascending order would
  // return the start of the conversation instead.
  static const std::string newest =
      "SELECT " + message_json_sql() + filter + R"( ORDER BY m."createdAt" DESC LIMIT $3::bigint)";
  // The comparison is strict, so a client that passes the createdAt of its oldest message does not
  // receive that message again.
  static const std::string older = "SELECT " + message_json_sql() + filter +
                                   R"( AND m."createdAt" < $4::timestamp ORDER BY m."createdAt" DESC LIMIT $3::bigint)";
  // The fourth value is passed with the older statement alone, as the other one has no $4.
  return before ? sql_all(state, older, {conversation_id, viewer_id, limit, *before})
                : sql_all(state, newest, {conversation_id, viewer_id, limit});
}

// Ties a message id to its conversation. Sending uses it for the quoted message and reacting for
// the target, because the calls that follow them take the message id without checking where it
// belongs.
bool direct_message_in_conversation(const AppState& state, const std::string& message_id,
                                    const std::string& conversation_id) {
  return sql_one(state, R"(SELECT 1 FROM "DirectMessage" WHERE id = $1 AND "conversationId" = $2)",
                 {message_id, conversation_id})
      .has_value();
}

// Stores the message and returns its full JSON. It does not check the author, the conversation or
// the quoted message; send_direct_message has done so by then.
json::Value insert_direct_message(const AppState& state, const std::string& conversation_id,
                                  const std::string& author_id, const std::string& content,
                                  const std::optional<std::string>& quoted_message_id) {
  // Reading the message from the RETURNING rows under the name m lets message_json_sql serve the
  // insert, the edit and the page alike, so they all produce the same shape.
  static const std::string insert =
      R"(WITH m AS (INSERT INTO "DirectMessage" (id, "conversationId", "authorId", content, "quotedMessageId", "createdAt")
                    VALUES ($1, $2, $3, $4, $5, $6::timestamp) RETURNING *)
         SELECT )" +
      message_json_sql() + " FROM m";
  // The values follow the order of $1 to $6. An absent quoted id is stored as null.
  return fetch_message_json(state, insert,
                            {random_uuid_v4(), conversation_id, author_id, content, quoted_message_id,
                             utc_now_millis_text()});
}

// Uses one instant for updatedAt and for the sender's read mark. The recipient's mark stays where
// it was, so the new message counts as unread for him. Both hidden flags are cleared, which brings
// the conversation back for a user who had hidden it.
void touch_direct_conversation_sent(const AppState& state, const std::string& conversation_id, const std::string& now,
                                    bool sender_is_a) {
  sql_exec(state, R"(UPDATE "DirectConversation" SET "updatedAt" = $2::timestamp,
                       "userALastReadAt" = CASE WHEN $3::boolean THEN $2::timestamp ELSE "userALastReadAt" END,
                       "userBLastReadAt" = CASE WHEN $3::boolean THEN "userBLastReadAt" ELSE $2::timestamp END,
                       "userAHidden" = false, "userBHidden" = false
                     WHERE id = $1)",
           {conversation_id, now, sender_is_a});
}

// Author and conversation are conditions of the UPDATE itself, so there is no gap between checking
// them and writing. An empty result covers a missing message, one from another conversation and
// one by another author.
std::optional<json::Value> update_direct_message(const AppState& state, const std::string& message_id,
                                                 const std::string& conversation_id, const std::string& author_id,
                                                 const std::string& content) {
  // RETURNING gives the row as it is after the change, so the JSON already has the new content and
  // editedAt.
  static const std::string update =
      R"(WITH m AS (UPDATE "DirectMessage" SET content = $4, "editedAt" = $5::timestamp
                    WHERE id = $1 AND "conversationId" = $2 AND "authorId" = $3 RETURNING *)
         SELECT )" +
      message_json_sql() + " FROM m";
  auto row = sql_one(state, update, {message_id, conversation_id, author_id, content, utc_now_millis_text()});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// Gives the delete route the author to compare with the caller, since a permission may let someone
// else delete the message. It is empty when the message is not in this conversation.
std::optional<std::string> direct_message_author(const AppState& state, const std::string& message_id,
                                                 const std::string& conversation_id) {
  auto found = sql_one(state, R"(SELECT "authorId" FROM "DirectMessage" WHERE id = $1 AND "conversationId" = $2)",
                       {message_id, conversation_id});
  if (!found) return std::nullopt;
  return found->str(0);
}

// Deletes by id alone, so the caller must have checked the conversation and the right to delete
// first. The count of affected rows tells two simultaneous deletions apart: the first gets true
// and the second, with 0 rows, false.
bool delete_direct_message_row(const AppState& state, const std::string& message_id) {
  return sql_exec(state, R"(DELETE FROM "DirectMessage" WHERE id = $1)", {message_id}).affected() != 0;
}

}  // namespace kovra
