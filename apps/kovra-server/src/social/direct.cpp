// Direct conversations of two users and their messages, read marks, hidden state and reactions.
#include "social/direct.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/query.h"
#include "core/response.h"
#include "core/trim.h"
#include "messages/chat_reactions.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "projects/channel_message_rules.h"
#include "social/friends.h"
#include "stream/emit.h"
#include "text/time.h"

namespace kovra {

namespace {

using http::Response;

constexpr std::int64_t MAX_MESSAGE_PAGE = 200;

// The same answer serves an unknown id, a conversation of another organization and one the caller
// has no part in, so the reply does not tell him which it was.
ApiError conversation_not_found() { return api_error(404, "CONVERSATION_NOT_FOUND", "Sohbet bulunamadı."); }
// Also the answer when the message exists but the caller may not edit or delete it, so a refusal
// reads like a missing message.
ApiError message_not_found() { return api_error(404, "MESSAGE_NOT_FOUND", "Mesaj bulunamadı."); }

// An absent text becomes JSON null, not an empty text; the conversation events carry the project
// id of a home conversation this way.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// --- SQL of a conversation c as seen by the viewer $1 ------------------------------------------

const std::string OTHER_ID = R"((CASE WHEN c."userAId" = $1 THEN c."userBId" ELSE c."userAId" END))";
// Null until the viewer's first read. The ELSE branch takes whoever is not "userAId" for the other
// side, so a statement using this must already be limited to conversations of $1. UNREAD_SQL
// copies this text when the program starts, and constants of one file are set in the order they
// are written, so this one must stay above it.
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
  // The text expects a row named c and the viewer's id as $1, and statements built on it number
  // their own parameters from $2. A friendship row may hold the pair either way round, hence the
  // two comparisons. With no message yet the "lastMessage" subquery finds no row and gives null.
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
  // Built on the first call and then kept, so the helpers from other files run after program start
  // and not while constants are still being set up. The text expects a row named m, which is why
  // the insert and update statements below name their WITH part m.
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
  // Made for a statement that must give a row, such as an insert with RETURNING. No row is
  // therefore an internal error and not a 404; the edit, where no match is a normal outcome, calls
  // sql_one itself.
  auto row = sql_one(state, sql, params);
  if (!row) throw record_missing_error("DirectMessage");
  return parse_db_json(row->text(0));
}

// Matching the conversation as well as the id makes a message of another conversation count as
// missing. The user is not checked here, so load_direct_conversation must have passed first.
bool message_in_conversation(const AppState& state, const std::string& message_id, const std::string& conversation_id) {
  return sql_one(state, R"(SELECT 1 FROM "DirectMessage" WHERE id = $1 AND "conversationId" = $2)",
                 {message_id, conversation_id})
      .has_value();
}

// --- request frame ----------------------------------------------------------------------------

struct DirectPath {
  // Taken from the request's caller and not from the path or body, so a request cannot name
  // another user to act as.
  std::string caller;
  std::string organization_id;
  std::string conversation_id;
  std::string message_id;
};

// The caller and the path values of the request's frame.
DirectPath read_path(const Frame& f) {
  // The same values are read for all routes, although the list and open routes have no
  // {conversationId} and just the edit, delete and reaction routes have {messageId}. A handler may
  // use only the values its own path contains.
  return DirectPath{f.caller.sub, f.param("organizationId"), f.param("conversationId"), f.param("messageId")};
}

// The body's "content" exactly as sent, once "content" (1 to 4000 counted characters) and
// "quotedMessageId" (absent, null or a text) have passed.
std::string validate_direct_message_input(const json::Value& body) {
  // Called for its checks, its result being dropped. It must come first: the next line follows the
  // pointer to "content" without testing it for null or for its type. Since the text comes back
  // untrimmed, the send and edit handlers trim it when they store it.
  read_message_content(body);
  return find_member(body, "content")->get<std::string>();
}

// The member check and the conversation load that open every message route.
DirectParticipants enter_conversation(const AppState& state, const DirectPath& path) {
  // Membership comes first, so an outsider gets the organization's 404 and learns nothing about
  // the conversation id.
  require_direct_member(state, path.organization_id, path.caller);
  return load_direct_conversation(state, path.conversation_id, path.organization_id, path.caller);
}

// --- opening a conversation -------------------------------------------------------------------

// The existing conversation of the caller, shown again on his side when he had hidden it.
Response set_conversation_hidden(const AppState& state, json::Value conversation, const std::string& caller) {
  // Despite its name, the function can only show a conversation. One that is already visible is
  // returned as it was read, with no write and no event.
  if (json_field_or(conversation, "hidden", false) == json::Value(true)) {
    const std::string id = conversation.value("id", std::string());
    update_conversation_hidden(state, id, caller, false);
    // The JSON was read before the update, so the flag is corrected by hand to match the stored
    // row.
    conversation["hidden"] = false;
    // Hidden is a state of one side, so the other participant is not told.
    emit_to_users(state, {caller},
                  events::direct_conversation(id, json_field_or(conversation, "projectId", nullptr), false));
  }
  // An existing conversation answers 201 just like a new one, so the client cannot tell the two
  // apart by status.
  return json_response(201, conversation);
}

// Inserts the conversation of the ordered pair and announces it to both.
Response create_conversation(const AppState& state, const std::string& caller, const std::string& organization_id,
                             const std::optional<std::string>& project_id, const std::string& user_a,
                             const std::string& user_b) {
  // The inserted row is named c, so one statement both stores it and renders it with
  // conversation_json_sql. That text needs the viewer as $1, which is why the inserted values
  // begin at $2.
  static const std::string sql =
      R"(WITH c AS (INSERT INTO "DirectConversation" (id, "organizationId", "projectId", "userAId", "userBId",
                                                       "createdAt", "updatedAt")
                    VALUES ($2, $3, $4, $5, $6, $7::timestamp, $7::timestamp) RETURNING *)
         SELECT )" +
      conversation_json_sql(false) + " FROM c";
  const std::string id = random_uuid_v4();
  auto row = sql_one(state, sql, {caller, id, organization_id, project_id, user_a, user_b, utc_now_millis_text()});
  if (!row) throw record_missing_error("DirectConversation");
  json::Value conversation = parse_db_json(row->text(0));
  // One event goes to both users while the hidden flag differs by side, so no flag is passed.
  emit_to_participants(state, DirectParticipants{user_a, user_b, project_id},
                       events::direct_conversation(id, optional_text(project_id), std::nullopt));
  return json_response(201, conversation);
}

Response open_direct_conversation(const AppState& state, const std::string& organization_id, const std::string& caller,
                                  const json::Value& body) {
  const json::Value* user_value = find_member(body, "userId");
  {
    // The body is checked before the database is asked. The read of "userId" after this block
    // relies on check_fields having ended the request when the value is missing or not a text.
    FieldErrors errors;
    push_field_error(errors, "userId", {RuleOutcome{user_value && user_value->is_string(), std::nullopt}});
    check_fields(std::move(errors));
  }
  const std::string other = user_value->get<std::string>();
  const std::optional<std::string> project_id = body_string(body, "projectId");

  require_direct_member(state, organization_id, caller);
  // Besides refusing the request, this guarantees two different ids for the ordering below.
  if (other == caller) throw api_error(409, "SELF_CONVERSATION", "Kendinle sohbet başlatamazsın.");
  // The pair is stored in text order, whoever opens the conversation: caller "b7" with other "a3"
  // gives user_a "a3" and user_b "b7", and so does the reverse. The lookups compare the columns in
  // this order alone, so a row inserted the other way round would not be found.
  const std::string& user_a = std::min(caller, other);
  const std::string& user_b = std::max(caller, other);

  if (project_id) {
    // The caller's own membership is settled before the other user's, so someone outside the
    // project cannot use this route to find out who belongs to it.
    require_project_member(state, *project_id, organization_id, caller);
    if (!is_project_member(state, *project_id, other)) {
      throw mark_safe(api_error(403, "NOT_PROJECT_MEMBER", "Bu kişi projenin üyesi değil."));
    }
    // In a project a block also refuses an existing conversation, because it is tested before the
    // lookup. The home branch looks first and applies its contact rules just to a new
    // conversation.
    if (is_blocked_between(state, caller, other)) throw user_blocked_error();
    static const std::string find = "SELECT " + conversation_json_sql(true) +
                                    R"( FROM "DirectConversation" c
                                        WHERE c."projectId" = $2 AND c."userAId" = $3 AND c."userBId" = $4 LIMIT 1)";
    if (auto found = sql_one(state, find, {caller, *project_id, user_a, user_b})) {
      return set_conversation_hidden(state, parse_db_json(found->text(0)), caller);
    }
    // Asked after the lookup: a member without the permission can still reopen a conversation that
    // exists, but cannot start one.
    require_project_permission(state, *project_id, caller, perm::DIRECT_SEND);
    return create_conversation(state, caller, organization_id, project_id, user_a, user_b);
  }

  // The other user must belong to the organization or be a friend of the caller, who is then added
  // to it. The 404 status is what marks "not a member" here, so this depends on the status
  // require_direct_member fails with.
  try {
    require_direct_member(state, organization_id, other);
  } catch (const ApiError& e) {
    // Only "not a member" lets a friend in; a failed lookup stays the failure it is.
    if (e.status != 404) throw;
    // Someone who is neither a member nor a friend gets the same code as an unknown organization.
    if (!are_friends(state, caller, other)) throw api_error(404, "ORGANIZATION_NOT_FOUND", "Kuruluş bulunamadı.");
    add_organization_member(state, organization_id, other);
  }
  // The test for a null "projectId" is needed because the same pair may also have project
  // conversations in this organization, and one of those could otherwise be returned.
  static const std::string find = "SELECT " + conversation_json_sql(true) +
                                  R"( FROM "DirectConversation" c
                                      WHERE c."organizationId" = $2 AND c."projectId" IS NULL
                                        AND c."userAId" = $3 AND c."userBId" = $4 LIMIT 1)";
  if (auto found = sql_one(state, find, {caller, organization_id, user_a, user_b})) {
    return set_conversation_hidden(state, parse_db_json(found->text(0)), caller);
  }
  // Reached when the pair has no home conversation yet; an existing one has already been returned
  // without this check.
  check_contact_allowed(state, caller, other, perm::DIRECT_SEND);
  return create_conversation(state, caller, organization_id, std::nullopt, user_a, user_b);
}

Response open_direct_conversation_handler(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const json::Value& body = f.body;
  return open_direct_conversation(state, path.organization_id, path.caller, body);
}

// --- list, read mark, hidden flag ------------------------------------------------------------

Response list_direct_conversations(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const QueryMap query = query_map(f.request());
  require_direct_member(state, path.organization_id, path.caller);
  const std::string* project = query_value(query, "projectId");
  const std::string* scope = query_value(query, "scope");
  // The empty text stands for no project filter (a parameter either way, so that the statement
  // keeps one plan).
  const std::string project_id = project ? *project : std::string();
  // Any other scope value is ignored without an error. With scope "home" and a projectId together
  // the list is empty, since no row can have both a null project and that id.
  const bool home_only = scope && *scope == "home";
  // Closed project conversations are left out by OPEN_SQL, but hidden ones stay in the list with
  // "hidden" true, leaving it to the client to set them apart.
  static const std::string sql = "SELECT " + conversation_json_sql(true) + R"( FROM "DirectConversation" c
      WHERE c."organizationId" = $2 AND (c."userAId" = $1 OR c."userBId" = $1) AND )" +
                                 OPEN_SQL + R"(
        AND ($3::text = '' OR c."projectId" = $3) AND (NOT $4::boolean OR c."projectId" IS NULL)
      ORDER BY c."updatedAt" DESC)";
  return json_rows_ok(sql_all(state, sql, {path.caller, path.organization_id, project_id, home_only}));
}

Response mark_direct_conversation_read(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const DirectParticipants participants = enter_conversation(state, path);
  // The one value is both stored and returned, so the client holds exactly the mark that later
  // unread counts compare with.
  const std::int64_t read_at = now_millis();
  const std::int64_t updated_at = now_millis();
  // $2 says whether the caller is user A. The CASE of the other side assigns the column to itself,
  // so that user's read mark is untouched. "updatedAt" moves too, and the list is ordered by it.
  sql_exec(state, R"(UPDATE "DirectConversation" SET
                       "userALastReadAt" = CASE WHEN $2::boolean THEN $3::timestamp ELSE "userALastReadAt" END,
                       "userBLastReadAt" = CASE WHEN $2::boolean THEN "userBLastReadAt" ELSE $3::timestamp END,
                       "updatedAt" = $4::timestamp
                     WHERE id = $1)",
           {path.conversation_id, participants.user_a_id == path.caller, platform::text::utc_sql_millis(read_at),
            platform::text::utc_sql_millis(updated_at)});
  return json_response(201, json_object({{"lastReadAt", platform::text::utc_iso_millis(read_at)}}));
}

Response set_direct_conversation_hidden(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const json::Value& body = f.body;
  const json::Value* hidden_value = find_member(body, "hidden");
  {
    // Only a JSON boolean passes; the text "true" or the number 1 is a field error. The read of
    // the value after this block relies on it.
    FieldErrors errors;
    push_field_error(errors, "hidden", {RuleOutcome{hidden_value && hidden_value->is_boolean(), std::nullopt}});
    check_fields(std::move(errors));
  }
  const bool hidden = hidden_value->get<bool>();
  require_direct_member(state, path.organization_id, path.caller);
  // The open condition does not apply: a closed project conversation can be hidden and shown.
  auto row = sql_one(state, R"(SELECT "projectId" FROM "DirectConversation"
                               WHERE id = $1 AND "organizationId" = $2 AND ("userAId" = $3 OR "userBId" = $3))",
                     {path.conversation_id, path.organization_id, path.caller});
  // The row proves that the caller takes part in the conversation, which
  // update_conversation_hidden does not check itself, and it supplies the project id for the
  // event.
  if (!row) throw conversation_not_found();
  update_conversation_hidden(state, path.conversation_id, path.caller, hidden);
  emit_to_users(state, {path.caller},
                events::direct_conversation(path.conversation_id, optional_text(row->opt(0)), hidden));
  return json_ok(json_object({{"id", path.conversation_id}, {"hidden", hidden}}));
}

// --- messages ---------------------------------------------------------------------------------

Response list_direct_messages(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const QueryMap query = query_map(f.request());
  // Called for its refusals; the participants are not needed here.
  enter_conversation(state, path);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  const std::int64_t limit = read_limit(query_value(query, "limit"), MAX_MESSAGE_PAGE, MAX_MESSAGE_PAGE);
  // Two statements rather than one with an optional cursor, so that each keeps a plan that walks
  // the ("conversationId", "createdAt") index from the right end.
  static const std::string filter = R"( FROM "DirectMessage" m WHERE m."conversationId" = $1
      AND NOT EXISTS (SELECT 1 FROM "UserBlock" ub WHERE ub."blockerId" = $2 AND ub."blockedId" = m."authorId"))";
  // Blocked authors are filtered before the LIMIT, so their messages do not use up places on the
  // page.
  static const std::string newest =
      "SELECT " + message_json_sql() + filter + R"( ORDER BY m."createdAt" DESC LIMIT $3::bigint)";
  // The strict comparison leaves out the message whose time serves as the cursor, so it does not
  // come back on the next page.
  static const std::string older = "SELECT " + message_json_sql() + filter +
                                   R"( AND m."createdAt" < $4::timestamp ORDER BY m."createdAt" DESC LIMIT $3::bigint)";
  std::vector<pg::Row> rows = before ? sql_all(state, older, {path.conversation_id, path.caller, limit, *before})
                                     : sql_all(state, newest, {path.conversation_id, path.caller, limit});
  // Rows are fetched newest first so that the LIMIT keeps the latest, then turned round to read
  // oldest first. With messages at times 1 to 5 and a limit of 2, the query gives 5, 4 and the
  // answer is 4, 5; "before" 4 then gives 2, 3.
  return json_rows_ok_reversed(rows);
}

Response send_direct_message(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const json::Value& body = f.body;
  const std::string content = validate_direct_message_input(body);
  const DirectParticipants participants = enter_conversation(state, path);
  const std::string& other = participants.other_than(path.caller);
  // A home conversation follows the contact rules between the two users; a project conversation
  // needs no block between them and the sender's permission in that project. Both are tested again
  // on each message, since they may have changed since the conversation was opened.
  if (!participants.project_id) {
    check_contact_allowed(state, path.caller, other, perm::DIRECT_SEND);
  } else {
    if (is_blocked_between(state, path.caller, other)) throw user_blocked_error();
    require_project_permission(state, *participants.project_id, path.caller, perm::DIRECT_SEND);
  }
  // Becomes the sender's read mark. A message the other user stamps after this moment is later
  // than the mark and still counts as unread, even if it arrives while this request is running.
  const std::string now = utc_now_millis_text();
  std::optional<std::string> quoted = body_string(body, "quotedMessageId");
  // Without the conversation in this test, a sender could quote a message by id from a
  // conversation he has no part in and read it in the reply.
  if (quoted && !message_in_conversation(state, *quoted, path.conversation_id)) {
    throw api_error(404, "QUOTED_MESSAGE_NOT_FOUND", "Alıntılanan mesaj bulunamadı.");
  }

  // The new row is named m so that message_json_sql can render it, with author, quote and
  // reactions, in the statement that stores it.
  static const std::string insert =
      R"(WITH m AS (INSERT INTO "DirectMessage" (id, "conversationId", "authorId", content, "quotedMessageId", "createdAt")
                    VALUES ($1, $2, $3, $4, $5, $6::timestamp) RETURNING *)
         SELECT )" +
      message_json_sql() + " FROM m";
  json::Value message = fetch_message_json(state, insert,
                                           {random_uuid_v4(), path.conversation_id, path.caller,
                                            std::string(trim_unicode_ws(content)), quoted, utc_now_millis_text()});
  // The conversation moves up and shows again on both sides; the sender has read it.
  sql_exec(state, R"(UPDATE "DirectConversation" SET "updatedAt" = $2::timestamp,
                       "userALastReadAt" = CASE WHEN $3::boolean THEN $2::timestamp ELSE "userALastReadAt" END,
                       "userBLastReadAt" = CASE WHEN $3::boolean THEN "userBLastReadAt" ELSE $2::timestamp END,
                       "userAHidden" = false, "userBHidden" = false
                     WHERE id = $1)",
           {path.conversation_id, now, participants.user_a_id == path.caller});
  // Sent after both writes, so a client that reloads on the event finds the message and the
  // conversation already up to date. The event and the response carry the same JSON.
  emit_to_participants(state, participants,
                       events::direct_created(path.conversation_id, participants.project_id, message,
                                              events::DirectForm::message));
  return json_response(201, message);
}

Response edit_direct_message(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const json::Value& body = f.body;
  const std::string content = validate_direct_message_input(body);
  const DirectParticipants participants = enter_conversation(state, path);
  // Only the author's own message of this conversation; another person's reads as missing.
  static const std::string update =
      R"(WITH m AS (UPDATE "DirectMessage" SET content = $4, "editedAt" = $5::timestamp
                    WHERE id = $1 AND "conversationId" = $2 AND "authorId" = $3 RETURNING *)
         SELECT )" +
      message_json_sql() + " FROM m";
  // The ownership test is part of the update itself, so nothing can change between check and
  // write. No row means an unknown message, another conversation or another author.
  auto row = sql_one(state, update,
                     {path.message_id, path.conversation_id, path.caller, std::string(trim_unicode_ws(content)),
                      utc_now_millis_text()});
  if (!row) throw message_not_found();
  json::Value message = parse_db_json(row->text(0));
  emit_to_participants(state, participants,
                       events::direct_updated(path.conversation_id, participants.project_id, message,
                                              events::DirectForm::message));
  return json_ok(message);
}

Response delete_direct_message(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const DirectParticipants participants = enter_conversation(state, path);
  auto found = sql_one(state, R"(SELECT "authorId" FROM "DirectMessage" WHERE id = $1 AND "conversationId" = $2)",
                       {path.message_id, path.conversation_id});
  if (!found) throw message_not_found();
  // The right to delete other people's messages comes from the project for a project conversation
  // and from the organization for a home one.
  const bool unlimited =
      participants.project_id
          ? load_project_access(state, *participants.project_id, path.caller).has(perm::MESSAGE_DELETE_UNLIMITED)
          : has_permission_in_organization(state, path.caller, path.organization_id, perm::MESSAGE_DELETE_UNLIMITED);
  // An author may delete his own message without that permission; anyone else without it gets the
  // 404.
  if (found->text(0) != path.caller && !unlimited) throw message_not_found();
  // The id alone is enough, because the lookup above has tied the message to this conversation. If
  // another request has deleted it meanwhile, this removes nothing and the answer is still
  // "deleted".
  sql_exec(state, R"(DELETE FROM "DirectMessage" WHERE id = $1)", {path.message_id});
  emit_to_participants(state, participants,
                       events::direct_deleted(path.conversation_id, participants.project_id, path.message_id));
  return json_ok(json_object({{"deleted", true}}));
}

Response toggle_direct_message_reaction(Frame& f, AppState& state) {
  const DirectPath path = read_path(f);
  const json::Value& body = f.body;
  const std::string emoji = validate_reaction_emoji(body);
  // No organization, block or permission check: a participant may always react.
  const DirectParticipants participants =
      load_direct_conversation(state, path.conversation_id, path.organization_id, path.caller);
  // toggle_chat_reaction is given the message id without the conversation, so this is where a
  // message from elsewhere is refused.
  if (!message_in_conversation(state, path.message_id, path.conversation_id)) throw message_not_found();
  // The toggle gives two results: the rows go to both participants in the event, the summary to
  // the caller alone.
  ReactionToggle toggle = toggle_chat_reaction(state, ChatMessageKind::direct, path.message_id, path.caller, emoji);
  emit_to_participants(state, participants,
                       events::direct_reactions(path.conversation_id, participants.project_id, path.message_id,
                                                toggle.rows));
  return json_response(201, toggle.summary);
}

}  // namespace

void require_direct_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  // No particular role is asked for. open_direct_conversation recognises a non-member by the 404,
  // so another status here would keep friends from being let in.
  require_organization_role(state, organization_id, user_id);
}

DirectParticipants load_direct_conversation(const AppState& state, const std::string& conversation_id,
                                            const std::string& organization_id, const std::string& caller_id) {
  // The open condition is a selected column and not part of the WHERE, so a closed conversation
  // can be told from a missing one. The reads below go by position: 0 and 1 are the users, 2 the
  // project, 3 the open flag.
  static const std::string sql = R"(SELECT c."userAId", c."userBId", c."projectId", )" + OPEN_SQL + R"(
      FROM "DirectConversation" c
      WHERE c.id = $1 AND c."organizationId" = $2 AND (c."userAId" = $3 OR c."userBId" = $3))";
  auto row = sql_one(state, sql, {conversation_id, organization_id, caller_id});
  if (!row) throw conversation_not_found();
  if (!row->boolean(3)) {
    throw mark_safe(api_error(403, "PROJECT_CONVERSATION_CLOSED", "Bu sohbet yalnızca ikiniz de projedeyken açıktır."));
  }
  // A null project stays empty, and the handlers take that as the sign of a home conversation.
  return DirectParticipants{row->str(0), row->str(1), row->opt(2)};
}

void emit_to_participants(const AppState& state, const DirectParticipants& participants, const ServerEvent& event) {
  // The user who acted is among the receivers, so a client may see its own change both as response
  // and as event.
  emit_to_users(state, {participants.user_a_id, participants.user_b_id}, event);
}

void update_conversation_hidden(const AppState& state, const std::string& conversation_id, const std::string& user_id,
                                bool hidden) {
  // Both sides are compared with the user, so an id that is neither changes no column. Hiding also
  // sets that side's read mark to now, which brings the unread count to 0; showing leaves the mark
  // alone. "updatedAt" is not touched, so the conversation keeps its place in the list.
  sql_exec(state, R"(UPDATE "DirectConversation" SET
                       "userAHidden" = CASE WHEN "userAId" = $2 THEN $3::boolean ELSE "userAHidden" END,
                       "userBHidden" = CASE WHEN "userBId" = $2 THEN $3::boolean ELSE "userBHidden" END,
                       "userALastReadAt" = CASE WHEN "userAId" = $2 AND $3::boolean THEN $4::timestamp ELSE "userALastReadAt" END,
                       "userBLastReadAt" = CASE WHEN "userBId" = $2 AND $3::boolean THEN $4::timestamp ELSE "userBLastReadAt" END
                     WHERE id = $1)",
           {conversation_id, user_id, hidden, utc_now_millis_text()});
}

platform::http::Router direct_router(const AppState& state) {
  RouteTable routes(state);
  // The names in braces must match those read_path asks for; renaming one here alone would cut the
  // handlers off from the value.
  const std::string base = "/organizations/{organizationId}/direct";
  routes.get(base, "list_direct_conversations", list_direct_conversations).bearer().path();
  // The routes marked json_body are those whose handlers read f.body; a handler that starts to use
  // the body needs the mark too.
  routes.post(base, "open_direct_conversation_handler", open_direct_conversation_handler).bearer().path().json_body();
  routes.get(base + "/{conversationId}/messages", "list_direct_messages", list_direct_messages).bearer().path();
  routes.post(base + "/{conversationId}/messages", "send_direct_message", send_direct_message)
      .bearer()
      .path()
      .json_body();
  routes.patch(base + "/{conversationId}/messages/{messageId}", "edit_direct_message", edit_direct_message)
      .bearer()
      .path()
      .json_body();
  routes.del(base + "/{conversationId}/messages/{messageId}", "delete_direct_message", delete_direct_message)
      .bearer()
      .path();
  routes
      .post(base + "/{conversationId}/messages/{messageId}/reactions", "toggle_direct_message_reaction",
            toggle_direct_message_reaction)
      .bearer()
      .path()
      .json_body();
  // The handler takes the read time from the server's clock, so the request has nothing to send.
  routes.post(base + "/{conversationId}/read", "mark_direct_conversation_read", mark_direct_conversation_read)
      .bearer()
      .path()
      .no_body();
  routes.put(base + "/{conversationId}/hidden", "set_direct_conversation_hidden", set_direct_conversation_hidden)
      .bearer()
      .path()
      .json_body();
  return routes.build();
}

}  // namespace kovra
