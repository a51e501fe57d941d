// The messages of a chat group: the page, sending, threads, editing, deleting, reactions and the
// read mark.
#include "access/perm.h"
#include "core/body.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/query.h"
#include "core/response.h"
#include "groups/group_routes.h"
#include "groups/groups.h"
#include "messages/chat_reactions.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using http::Response;

// Serves the messages of a chat group: paging, sending, replying, editing, deleting, reacting and
// marking as read. The handlers take the caller and ids from read_group_path and pass
// load_chat_group before they touch a message; those with a JSON body validate it before that
// gate. A change to a message is written first, then sent to the member list that the gate loaded,
// and after that sends, replies and new reactions may create activities. The same SQL expression
// builds the message JSON for pages, threads and single reads, so these have one shape.
// insert_group_message also writes the SYSTEM notices of the membership routes.
constexpr std::int64_t MAX_MESSAGE_PAGE = 200;

// Gives the same 404 for an id that does not exist and for one that belongs to another group,
// because the lookups that throw it filter by group id too.
ApiError message_not_found() { return api_error(404, "MESSAGE_NOT_FOUND", "Mesaj bulunamadı."); }

// "quotedMessageId": absent, null or a text.
void validate_quoted_message_id(FieldErrors& errors, const json::Value& body) {
  // The pointer is null when the member is absent, and that test comes first below, so the type
  // checks never run on a missing member. A number or an object fails the rule.
  const json::Value* quoted = find_member(body, "quotedMessageId");
  push_field_error(errors, "quotedMessageId", {RuleOutcome{!quoted || quoted->is_null() || quoted->is_string(), {}}});
}

// The body's "content" exactly as sent, once the rules of "content" (and of "quotedMessageId"
// when `with_quote`) have passed.
std::string read_group_content(const json::Value& body, bool with_quote) {
  // Both rules report into one list, so a body with a bad "content" and a bad "quotedMessageId" is
  // judged on both before check_fields looks at the result.
  FieldErrors errors;
  validate_group_message_content(errors, body);
  if (with_quote) validate_quoted_message_id(errors, body);
  // This has to stay ahead of the return: the next line dereferences the found member and reads it
  // as a string without a test of its own.
  check_fields(std::move(errors));
  return find_member(body, "content")->get<std::string>();
}

// An object without "id" gives an empty text instead of an error.
std::string message_id_of(const json::Value& message) { return message.value("id", std::string()); }

// The receivers are the members as load_chat_group read them at the start of the request. Nobody
// is filtered out, so a caller on that list also gets the event of their own action.
void emit_to_group(const AppState& state, const LoadedGroup& group, const ServerEvent& event) {
  emit_to_users(state, group.member_ids(), event);
}

// --- the page and the threads ------------------------------------------------------------------

Response list_group_messages(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  const QueryMap query = query_map(f.request());
  // The returned group is not needed here; the call stands for its throw, which ends the request
  // for a caller who may not see the group.
  load_chat_group(state, path.group_id, path.organization_id, path.caller);
  const std::int64_t limit = read_limit(query_value(query, "limit"), MAX_MESSAGE_PAGE, MAX_MESSAGE_PAGE);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"), true);
  // Two statements rather than one with an optional bound, so that each keeps a plan that walks
  // the ("groupId", "createdAt") index from the right end.
  static const std::string filter = R"( FROM "ChatGroupMessage" m WHERE m."groupId" = $1 AND m."parentId" IS NULL)";
  // Replies stay out of the page through the "parentId" IS NULL filter. The descending order
  // together with LIMIT picks the newest messages, so the rows arrive newest first.
  static const std::string newest =
      "SELECT " + group_message_json_sql() + filter + R"( ORDER BY m."createdAt" DESC LIMIT $2::bigint)";
  // The bound is strict: a message created exactly at the cursor is not returned again. It is
  // numbered $3 so that the group id and the limit keep the same places in both statements.
  static const std::string older = "SELECT " + group_message_json_sql() + filter +
                                   R"( AND m."createdAt" < $3::timestamp ORDER BY m."createdAt" DESC LIMIT $2::bigint)";
  std::vector<pg::Row> rows =
      before ? sql_all(state, older, {path.group_id, limit, *before}) : sql_all(state, newest, {path.group_id, limit});
  // Walking the rows backwards turns the order round for the client: rows read as 10:03, 10:02,
  // 10:01 leave as 10:01, 10:02, 10:03.
  json::Value out = json::Value::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(parse_db_json(it->text(0)));
  return json_ok(out);
}

// Checks the body, passes the gate, stores the message and only then tells others about it. The
// JSON returned by the insert is both the event's payload and the response.
Response send_group_message(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  const json::Value& body = f.body;
  const std::string content = read_group_content(body, true);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  std::optional<std::string> quoted;
  // A missing id skips the lookup. The query demands the same group, so a message of another group
  // cannot be quoted by its id; in that case `quoted` stays empty and the message is sent without
  // a quote.
  if (auto id = body_string(body, "quotedMessageId")) {
    // A quote of no message of this group is dropped, not refused.
    if (auto row = sql_one(state, R"(SELECT id FROM "ChatGroupMessage" WHERE id = $1 AND "groupId" = $2 LIMIT 1)",
                           {*id, group.id})) {
      quoted = row->str(0);
    }
  }
  json::Value message = insert_group_message(state, group.id, path.caller, content, "TEXT", quoted, std::nullopt);
  touch_chat_group(state, group.id);
  emit_to_group(state, group, events::group_message(path.group_id, message));
  // Runs after the insert because the activities refer to the new message's id. The last argument
  // is empty since a message of the page has no parent.
  notify_group_mentions(state, path.organization_id, path.caller, content, group, message_id_of(message), std::nullopt);
  return json_response(201, message);
}

// Adds a reply under a message of the page. Besides the event to the group, it creates a REPLY
// activity for the parent's author and then handles the mentions in the text.
Response reply_to_group_message(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  const json::Value& body = f.body;
  const std::string content = read_group_content(body, false);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // "parentId" IS NULL keeps threads one level deep: a reply cannot itself be replied to and gives
  // the same 404 as an unknown id. The author is fetched here because the REPLY activity below is
  // addressed to them.
  auto parent = sql_one(state, R"(SELECT "authorId" FROM "ChatGroupMessage"
                                  WHERE id = $1 AND "groupId" = $2 AND "parentId" IS NULL LIMIT 1)",
                        {path.message_id, group.id});
  if (!parent) throw message_not_found();
  const std::string parent_author = parent->str(0);

  json::Value reply =
      insert_group_message(state, group.id, path.caller, content, "TEXT", std::nullopt, path.message_id);
  touch_chat_group(state, group.id);
  // Counted after the insert, so the number includes the new reply: the first reply to a message
  // is sent with 1.
  auto count = sql_one(state, R"(SELECT count(*) FROM "ChatGroupMessage" WHERE "parentId" = $1)", {path.message_id});
  emit_to_group(state, group, events::group_reply(path.group_id, path.message_id, reply, count ? count->i64(0) : 0));
  const std::string reply_id = message_id_of(reply);
  NewActivity activity = new_activity_default();
  activity.organization_id = path.organization_id;
  // The activity belongs to the parent's author, while the caller is its actor. It points at the
  // reply through message_id and at the thread through parent_id.
  activity.user_id = parent_author;
  activity.actor_id = path.caller;
  activity.kind = "REPLY";
  activity.preview = content;
  activity.group_id = group.id;
  activity.group_name = group.name;
  activity.message_id = reply_id;
  activity.parent_id = path.message_id;
  create_activity(state, {std::move(activity)});
  // Unlike a plain send, this passes the parent id, so that the mention activities also know the
  // thread.
  notify_group_mentions(state, path.organization_id, path.caller, content, group, reply_id, path.message_id);
  return json_response(201, reply);
}

// Returns the whole thread, oldest first and without a limit. The parent is not looked up, so an
// id with no replies in this group matches no rows and does not lead to a 404.
Response list_group_message_replies(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  load_chat_group(state, path.group_id, path.organization_id, path.caller);
  static const std::string sql = "SELECT " + group_message_json_sql() + R"( FROM "ChatGroupMessage" m
      WHERE m."groupId" = $1 AND m."parentId" = $2 ORDER BY m."createdAt" ASC)";
  return json_ok(parse_db_json_rows(sql_all(state, sql, {path.group_id, path.message_id})));
}

// --- editing and deleting ----------------------------------------------------------------------

// The author of the group's message; 404 MESSAGE_NOT_FOUND when the group has no such message.
std::string message_author(const AppState& state, const std::string& message_id, const std::string& group_id) {
  // The group condition ties the message to the group that passed the gate. Edit and delete rely
  // on it, since their own statements go by message id alone.
  auto row = sql_one(state, R"(SELECT "authorId" FROM "ChatGroupMessage" WHERE id = $1 AND "groupId" = $2 LIMIT 1)",
                     {message_id, group_id});
  if (!row) throw message_not_found();
  return row->str(0);
}

// Replaces the text of the caller's own message. No permission overrides authorship here, in
// contrast to deleting.
Response edit_group_message(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  const json::Value& body = f.body;
  // "quotedMessageId" is checked and then left alone: an edit keeps the quote.
  const std::string content = read_group_content(body, true);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // The lookup throws 404 before the comparison can give 403, so NOT_AUTHOR is the answer only for
  // a message that exists in this group.
  if (message_author(state, path.message_id, group.id) != path.caller) {
    throw api_error(403, "NOT_AUTHOR", "Yalnızca kendi mesajını düzenleyebilirsin.");
  }
  sql_exec(state, R"(UPDATE "ChatGroupMessage" SET content = $2, "editedAt" = $3::timestamp WHERE id = $1)",
           {path.message_id, content, utc_now_millis_text()});
  // Read back after the update so that the event and the response carry the new text and
  // "editedAt" along with the current reactions and replies.
  json::Value message = group_message_json(state, path.message_id);
  emit_to_group(state, group, events::group_message_updated(path.group_id, message));
  return json_ok(message);
}

// Deletes a message for its author, or for someone whose project access includes
// MESSAGE_DELETE_UNLIMITED. The event carries only ids, because the row is gone by the time it is
// sent.
Response delete_group_message(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  const std::string author = message_author(state, path.message_id, group.id);
  // Only a project group knows the override; a home group leaves the message to its author.
  const bool unlimited = group.project_id &&
                         load_project_access(state, *group.project_id, path.caller).has(perm::MESSAGE_DELETE_UNLIMITED);
  // Either condition is enough. In a home group `unlimited` is false, which leaves authorship as
  // the only way through.
  if (author != path.caller && !unlimited) throw api_error(403, "NOT_AUTHOR", "Bu mesajı silme yetkin yok.");
  sql_exec(state, R"(DELETE FROM "ChatGroupMessage" WHERE id = $1)", {path.message_id});
  emit_to_group(state, group, events::group_message_deleted(path.group_id, path.message_id));
  return json_ok(json_object({{"ok", true}}));
}

// --- reactions and the read mark ---------------------------------------------------------------

Response toggle_group_message_reaction_handler(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  const json::Value& body = f.body;
  const std::string emoji = validate_reaction_emoji(body);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // The columns are read by position further down: 0 is the id, 1 the author, 2 the content and 3
  // the parent. The parent is read with opt because it is NULL for a message of the page.
  auto message = sql_one(state, R"(SELECT id, "authorId", content, "parentId" FROM "ChatGroupMessage"
                                   WHERE id = $1 AND "groupId" = $2 LIMIT 1)",
                         {path.message_id, group.id});
  if (!message) throw message_not_found();
  // One call serves both directions, and toggle.added tells which one happened.
  ReactionToggle toggle = toggle_chat_reaction(state, ChatMessageKind::group, path.message_id, path.caller, emoji);
  // Only an added reaction creates an activity for the message's author. Taking one back creates
  // none, yet the group event below is sent in both cases so that clients can redraw the list.
  if (toggle.added) {
    NewActivity activity = new_activity_default();
    activity.organization_id = path.organization_id;
    activity.user_id = message->str(1);
    activity.actor_id = path.caller;
    activity.kind = "REACTION";
    activity.preview = message->str(2);
    activity.group_id = group.id;
    activity.group_name = group.name;
    activity.message_id = message->str(0);
    activity.parent_id = message->opt(3);
    activity.emoji = toggle.emoji;
    create_activity(state, {std::move(activity)});
  }
  // The event carries toggle.rows while the response carries toggle.summary, so the two payloads
  // are not interchangeable. The status is 201 for a removal as well.
  emit_to_group(state, group, events::group_reactions(path.group_id, path.message_id, toggle.rows));
  return json_response(201, toggle.summary);
}

// Moves the caller's own read mark to the current time. No other member's row changes and no event
// is sent.
Response mark_chat_group_read(Frame& f, AppState& state) {
  const GroupPath path = read_group_path(f);
  load_chat_group(state, path.group_id, path.organization_id, path.caller);
  sql_exec(state, R"(UPDATE "ChatGroupMember" SET "lastReadAt" = $3::timestamp WHERE "groupId" = $1 AND "userId" = $2)",
           {path.group_id, path.caller, utc_now_millis_text()});
  return json_response(201, json_object({{"ok", true}}));
}

}  // namespace

// Builds the select expression for one message as JSON. It works only in a query that names the
// message table `m`. "_count" covers all replies, while "replies" holds at most the three latest,
// newest first, with just id, time and author: a thread of 7 shows a count of 7 and 3 entries. The
// coalesce is needed because json_agg over no rows gives NULL, and it turns that into an empty
// array.
const std::string& group_message_json_sql() {
  // A function-local static: the text is joined on the first call, and later calls return a
  // reference to the same string.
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
  // Callers have just written or checked the row, so it is missing only if it was deleted in
  // between, or if the write has not been committed yet.
  if (!row) throw record_missing_error("ChatGroupMessage");
  return parse_db_json(row->text(0));
}

// Stores a message and returns its full JSON. An empty quoted_message_id or parent_id is stored as
// NULL, and a NULL "parentId" is what makes the message part of the page rather than of a thread.
json::Value insert_group_message(const AppState& state, const std::string& group_id, const std::string& author_id,
                                 const std::string& content, const std::string& kind,
                                 const std::optional<std::string>& quoted_message_id,
                                 const std::optional<std::string>& parent_id) {
  // The id is made here and not by the database, so the row can be read back by it right after the
  // insert.
  const std::string id = random_uuid_v4();
  sql_exec(state, R"(INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, kind, "quotedMessageId",
                                                     "parentId", "createdAt")
                     VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamp))",
           {id, group_id, author_id, content, kind, quoted_message_id, parent_id, utc_now_millis_text()});
  return group_message_json(state, id);
}

// Creates activities for the people mentioned in a text. In a project group resolve_mentions finds
// them; in a group without a project the handles are matched against the members' usernames.
void notify_group_mentions(const AppState& state, const std::string& organization_id, const std::string& author_id,
                           const std::string& content, const LoadedGroup& group, const std::string& message_id,
                           const std::optional<std::string>& parent_id) {
  std::vector<std::string> mentioned;
  if (group.project_id) {
    mentioned = resolve_mentions(state, organization_id, *group.project_id, content);
  } else {
    const std::vector<std::string> handles = parse_mentions(content);
    // A text without handles needs no query.
    if (handles.empty()) return;
    // The first condition limits the search to the group's members, so naming an outsider finds
    // nobody. Only the username is lowered in the query; a handle therefore matches only when
    // parse_mentions returns it in lower case.
    for (const auto& row : sql_all(state, R"(SELECT id FROM "User" WHERE id = ANY($1::text[])
                                               AND lower(username) = ANY($2::text[]))",
                                   {pg::text_array(group.member_ids()), pg::text_array(handles)})) {
      mentioned.push_back(row.str(0));
    }
  }
  if (mentioned.empty()) return;
  create_activity(state, collect_group_mention_activities(group, mentioned, organization_id, author_id, content,
                                                          message_id, parent_id));
}

void add_group_message_routes(RouteTable& routes, const std::string& base) {
  // The placeholder names must be spelled as in read_group_path, which looks them up by name for
  // the handlers.
  const std::string messages = base + "/{groupId}/messages";
  routes.get(messages, "list_group_messages", list_group_messages).bearer().path();
  routes.post(messages, "send_group_message", send_group_message).bearer().path().json_body();
  routes.get(messages + "/{messageId}/replies", "list_group_message_replies", list_group_message_replies)
      .bearer()
      .path();
  routes.post(messages + "/{messageId}/replies", "reply_to_group_message", reply_to_group_message)
      .bearer()
      .path()
      .json_body();
  routes.patch(messages + "/{messageId}", "edit_group_message", edit_group_message).bearer().path().json_body();
  routes.del(messages + "/{messageId}", "delete_group_message", delete_group_message).bearer().path();
  routes
      .post(messages + "/{messageId}/reactions", "toggle_group_message_reaction_handler",
            toggle_group_message_reaction_handler)
      .bearer()
      .path()
      .json_body();
  // Sits under the group and not under its messages, because the read mark belongs to the member
  // row and not to a single message.
  routes.post(base + "/{groupId}/read", "mark_chat_group_read", mark_chat_group_read).bearer().path().no_body();
}

}  // namespace kovra
