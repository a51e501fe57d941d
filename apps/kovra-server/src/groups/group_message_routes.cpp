// The routes of a chat group's messages: the page, sending, threads, editing, deleting, reactions
// and the read mark.
#include "access/perm.h"
#include "core/body.h"
#include "core/ids.h"
#include "core/query.h"
#include "core/response.h"
#include "groups/group_message_store.h"
#include "groups/group_routes.h"
#include "groups/group_rules.h"
#include "groups/group_store.h"
#include "groups/groups.h"
#include "messages/chat_reactions.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "stream/emit.h"

namespace kovra {

namespace {

using http::Response;

// Passed for both numbers read_limit takes in list_group_messages, so changing it moves the two
// together.
constexpr std::int64_t MAX_MESSAGE_PAGE = 200;

// Built but not thrown here, so that the `throw` stays visible in each handler. The lookups match
// on the message id and the group id together, so a message of another group gets this same answer
// as one that does not exist.
ApiError message_not_found() { return api_error(404, "MESSAGE_NOT_FOUND", "Mesaj bulunamadı."); }

std::string message_id_of(const json::Value& message) { return message.value("id", std::string()); }

// The recipients are the members held in the LoadedGroup, read when the handler loaded it; nothing
// is queried again here.
void emit_to_group(const AppState& state, const LoadedGroup& group, const ServerEvent& event) {
  emit_to_users(state, group.member_ids(), event);
}

// --- the page and the threads ------------------------------------------------------------------

Response list_group_messages(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const QueryMap query = query_map(f.request());
  // The result is not needed, but the call must stay: group_message_page filters by group id
  // alone, so this is the only step that ties the request to the organization and the caller.
  load_chat_group(state, path.group_id, path.organization_id, path.caller);
  const std::int64_t limit = read_limit(query_value(query, "limit"), MAX_MESSAGE_PAGE, MAX_MESSAGE_PAGE);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"), true);
  const std::vector<pg::Row> rows = group_message_page(state, path.group_id, limit, before);
  json::Value out = json::Value::array();
  // The rows come newest first, because the limit has to cut off the old end; walking them
  // backwards answers oldest first. With messages at 10:01, 10:02 and 10:03 and a limit of 2, the
  // rows are 10:03, 10:02 and the answer is 10:02, 10:03. A client pages on by sending the first
  // entry's time as "before".
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(parse_db_json(it->text(0)));
  return json_ok(out);
}

// The insert comes first because the event and the mention activities both refer to the stored
// message: the event carries its JSON, the activities its id.
Response send_group_message(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const GroupMessageText& in = f.checked<GroupMessageText>();
  const std::string& content = in.content;
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // Stays empty unless the lookup confirms the id within this group. The message JSON later
  // resolves a quote without being given a group, so this is where a message of another group is
  // kept from being quoted.
  std::optional<std::string> quoted;
  if (in.quoted_id) {
    // A quote of no message of this group is dropped, not refused.
    quoted = find_group_message_id(state, *in.quoted_id, group.id);
  }
  // The last argument is the parent: none makes this a message of the page, which lists only rows
  // without a parent.
  json::Value message = insert_group_message(state, group.id, path.caller, content, "TEXT", quoted, std::nullopt);
  touch_chat_group(state, group.id);
  emit_to_group(state, group, events::group_message(path.group_id, message));
  notify_group_mentions(state, path.organization_id, path.caller, content, group, message_id_of(message), std::nullopt);
  return json_response(201, message);
}

// Threads are one level deep, since thread_parent_author finds only messages that have no parent
// themselves. If B is a reply to A, a reply to A is stored, while a reply to B answers 404.
Response reply_to_group_message(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const std::string& content = f.checked<GroupReplyText>().content;
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  std::optional<std::string> parent = thread_parent_author(state, path.message_id, group.id);
  if (!parent) throw message_not_found();
  const std::string parent_author = *parent;

  json::Value reply =
      insert_group_message(state, group.id, path.caller, content, "TEXT", std::nullopt, path.message_id);
  touch_chat_group(state, group.id);
  // Counted after the insert, so the number sent to the members includes this reply: a thread that
  // had two replies reports 3.
  const std::int64_t count = group_reply_count(state, path.message_id);
  emit_to_group(state, group, events::group_reply(path.group_id, path.message_id, reply, count));
  const std::string reply_id = message_id_of(reply);
  NewActivity activity = new_activity_default();
  activity.organization_id = path.organization_id;
  activity.user_id = parent_author;
  activity.actor_id = path.caller;
  activity.kind = "REPLY";
  activity.preview = content;
  activity.group_id = group.id;
  activity.group_name = group.name;
  // The activity points at the new reply, and parent_id at the thread it belongs to.
  activity.message_id = reply_id;
  activity.parent_id = path.message_id;
  // The activity is moved from here, so nothing may read it afterwards; the mentions below take
  // their values from the path and reply_id.
  create_activity(state, {std::move(activity)});
  notify_group_mentions(state, path.organization_id, path.caller, content, group, reply_id, path.message_id);
  return json_response(201, reply);
}

Response list_group_message_replies(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // The parent itself is not looked up: an id that is unknown, or belongs to another group,
  // matches no rows instead of raising MESSAGE_NOT_FOUND.
  return json_ok(parse_db_json_rows(group_message_reply_rows(state, path.group_id, path.message_id)));
}

// --- editing and deleting ----------------------------------------------------------------------

// The author of the group's message; 404 MESSAGE_NOT_FOUND when the group has no such message.
std::string message_author(const AppState& state, const std::string& message_id, const std::string& group_id) {
  std::optional<std::string> author = group_message_author(state, message_id, group_id);
  if (!author) throw message_not_found();
  return *author;
}

Response edit_group_message(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  // "quotedMessageId" is checked and then left alone: an edit keeps the quote.
  const std::string& content = f.checked<GroupMessageText>().content;
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // Editing belongs to the author alone, in project groups too; the permission that widens
  // deleting is not consulted here. A missing message throws 404 inside message_author, before the
  // authors are compared.
  if (message_author(state, path.message_id, group.id) != path.caller) {
    throw api_error(403, "NOT_AUTHOR", "Yalnızca kendi mesajını düzenleyebilirsin.");
  }
  update_group_message_content(state, path.message_id, content);
  // Read again after the update, so that the event and the answer both carry the new content and
  // the new "editedAt".
  json::Value message = group_message_json(state, path.message_id);
  emit_to_group(state, group, events::group_message_updated(path.group_id, message));
  return json_ok(message);
}

Response delete_group_message(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // Looked up before the permission, so a message the group does not have answers 404 whatever
  // rights the caller holds.
  const std::string author = message_author(state, path.message_id, group.id);
  // Only a project group knows the override; a home group leaves the message to its author.
  const bool unlimited =
      group.project_id &&
      load_project_access(state, ProjectId(*group.project_id), UserId(path.caller)).has(perm::MESSAGE_DELETE_UNLIMITED);
  // The author always passes this check; anyone else needs the override. In a home group
  // `unlimited` is false, so there every other member gets 403.
  if (author != path.caller && !unlimited) throw api_error(403, "NOT_AUTHOR", "Bu mesajı silme yetkin yok.");
  delete_group_message_row(state, path.message_id);
  // The row is gone by now, so the event carries just the two ids.
  emit_to_group(state, group, events::group_message_deleted(path.group_id, path.message_id));
  return json_ok(json_object({{"ok", true}}));
}

// --- reactions and the read mark ---------------------------------------------------------------

Response toggle_group_message_reaction_handler(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const std::string& emoji = f.checked<ReactionChoice>().emoji;
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // Loads the row and not merely its id, because the activity below needs the author, the content
  // and the parent. It is also the group check, as toggle_chat_reaction is not given the group.
  std::optional<GroupMessageRow> message = find_group_message(state, path.message_id, group.id);
  if (!message) throw message_not_found();
  // A message deleted since the check answers as it would a moment later.
  std::optional<ReactionToggle> toggled =
      toggle_chat_reaction(state, ChatMessageKind::group, path.message_id, path.caller, emoji);
  if (!toggled) throw message_not_found();
  ReactionToggle& toggle = *toggled;
  // Only a reaction that was added makes an activity. Taking one back skips this block, but still
  // sends the event and answers 201 with the summary.
  if (toggle.added) {
    NewActivity activity = new_activity_default();
    activity.organization_id = path.organization_id;
    activity.user_id = message->author_id;
    activity.actor_id = path.caller;
    activity.kind = "REACTION";
    // The preview is the text of the message reacted to; the emoji travels in its own field.
    activity.preview = message->content;
    activity.group_id = group.id;
    activity.group_name = group.name;
    activity.message_id = message->id;
    activity.parent_id = message->parent_id;
    activity.emoji = toggle.emoji;
    create_activity(state, {std::move(activity)});
  }
  emit_to_group(state, group, events::group_reactions(path.group_id, path.message_id, toggle.rows));
  return json_response(201, toggle.summary);
}

Response mark_chat_group_read(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  // Called for its check on the group and the caller; the read mark is written from the path's
  // ids.
  load_chat_group(state, path.group_id, path.organization_id, path.caller);
  record_group_read_mark(state, path.group_id, path.caller);
  return json_response(201, json_object({{"ok", true}}));
}

}  // namespace

// Outside the unnamed namespace, so that other source files can link to it. The group's kind
// decides how names are resolved: a project group through resolve_mentions with its organization
// and project, a home group by matching handles against its own members.
void notify_group_mentions(const AppState& state, const std::string& organization_id, const std::string& author_id,
                           const std::string& content, const LoadedGroup& group, const std::string& message_id,
                           const std::optional<std::string>& parent_id) {
  std::vector<std::string> mentioned;
  if (group.project_id) {
    mentioned = resolve_mentions(state, organization_id, *group.project_id, content);
  } else {
    const std::vector<std::string> handles = parse_mentions(content);
    // A text without handles ends here and spares the query on the users.
    if (handles.empty()) return;
    mentioned = users_with_handles(state, group.member_ids(), handles);
  }
  if (mentioned.empty()) return;
  create_activity(state, collect_group_mention_activities(group, mentioned, organization_id, author_id, content,
                                                          message_id, parent_id));
}

// The type given to json_body must be the one the handler reads with f.checked, so the two change
// together. The names in braces are the path parts the handlers get through read_group_path. Of
// these routes only the read mark declares no_body.
void add_group_message_routes(RouteTable& routes, const std::string& base) {
  const std::string messages = base + "/{groupId}/messages";
  routes.get(messages, "list_group_messages", list_group_messages).bearer().path();
  routes.post(messages, "send_group_message", send_group_message).bearer().path().json_body<GroupMessageText>();
  routes.get(messages + "/{messageId}/replies", "list_group_message_replies", list_group_message_replies)
      .bearer()
      .path();
  routes.post(messages + "/{messageId}/replies", "reply_to_group_message", reply_to_group_message)
      .bearer()
      .path()
      .json_body<GroupReplyText>();
  routes.patch(messages + "/{messageId}", "edit_group_message", edit_group_message)
      .bearer()
      .path()
      .json_body<GroupMessageText>();
  routes.del(messages + "/{messageId}", "delete_group_message", delete_group_message).bearer().path();
  routes
      .post(messages + "/{messageId}/reactions", "toggle_group_message_reaction_handler",
            toggle_group_message_reaction_handler)
      .bearer()
      .path()
      .json_body<ReactionChoice>();
  routes.post(base + "/{groupId}/read", "mark_chat_group_read", mark_chat_group_read).bearer().path().no_body();
}

}  // namespace kovra
