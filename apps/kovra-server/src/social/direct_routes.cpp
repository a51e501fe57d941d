// The routes of direct conversations of two users and their messages, read marks, hidden state
// and reactions, with the conversation gate they share.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/query.h"
#include "core/response.h"
#include "core/trim.h"
#include "messages/chat_reactions.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "projects/channel_message_rules.h"
#include "social/direct.h"
#include "social/direct_store.h"
#include "social/friend_store.h"
#include "social/friends.h"
#include "social/social_rules.h"
#include "stream/emit.h"
#include "text/time.h"

namespace kovra {

namespace {

using http::Response;

// Both numeric arguments of read_limit in list_direct_messages take this value, so a change here
// moves the two together.
constexpr std::int64_t MAX_MESSAGE_PAGE = 200;

// One answer for three cases: an unknown id, a conversation of another organization and a caller
// who is neither of its two users. The store's lookups test all three in a single WHERE clause, so
// an empty row does not tell them apart.
ApiError conversation_not_found() { return api_error(404, "CONVERSATION_NOT_FOUND", "Sohbet bulunamadı."); }
// Besides a missing message, this also answers an edit by someone who is not the author and a
// delete without the needed permission.
ApiError message_not_found() { return api_error(404, "MESSAGE_NOT_FOUND", "Mesaj bulunamadı."); }

// A missing project id becomes an explicit JSON null, which is how the conversation events mark a
// home conversation.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// --- request frame ----------------------------------------------------------------------------

struct DirectPath {
  std::string caller;
  std::string organization_id;
  std::string conversation_id;
  // Read for every route, but used by the edit, delete and reaction handlers, whose paths have a
  // {messageId} segment.
  std::string message_id;
};

// The caller and the path values of the request's frame.
DirectPath read_direct_path(const Frame& f) {
  // The values are matched to the fields by position. All four fields are strings, so a swapped
  // pair would still compile and would send the wrong id to the store.
  return DirectPath{f.caller.sub, f.param("organizationId"), f.param("conversationId"), f.param("messageId")};
}

// The member check and the conversation load that open every message route.
DirectParticipants enter_conversation(const AppState& state, const DirectPath& path) {
  // Membership comes first, so a caller outside the organization fails here before the
  // conversation is looked up.
  require_direct_member(state, path.organization_id, path.caller);
  return load_direct_conversation(state, path.conversation_id, path.organization_id, path.caller);
}

// --- opening a conversation -------------------------------------------------------------------

// The existing conversation of the caller, shown again on his side when he had hidden it.
Response set_conversation_hidden(const AppState& state, json::Value conversation, const std::string& caller) {
  // An already visible conversation needs neither a write nor an event and goes straight to the
  // answer.
  if (json_field_or(conversation, "hidden", false) == json::Value(true)) {
    const std::string id = conversation.value("id", std::string());
    update_conversation_hidden(state, id, caller, false);
    // The JSON was read before the update, so the flag is corrected in this copy instead of
    // loading the row again.
    conversation["hidden"] = false;
    // The hidden flag belongs to one side, so the other participant is not told about the change.
    emit_to_users(state, {caller},
                  events::direct_conversation(id, json_field_or(conversation, "projectId", nullptr), false));
  }
  // An existing conversation gets the same 201 as a new one, so the status does not show the
  // client which of the two happened.
  return json_response(201, conversation);
}

// Inserts the conversation of the ordered pair and announces it to both.
Response create_conversation(const AppState& state, const std::string& caller, const std::string& organization_id,
                             const std::optional<std::string>& project_id, const std::string& user_a,
                             const std::string& user_b) {
  // The id is chosen here rather than by the database, because the event below needs it as well as
  // the insert.
  const std::string id = random_uuid_v4();
  std::optional<json::Value> inserted =
      insert_direct_conversation(state, caller, id, organization_id, project_id, user_a, user_b);
  // An empty result means that a unique pair key was already taken; a statement that returns no
  // row throws inside the store instead.
  if (!inserted) {
    // Opened by the other one (or another request) meanwhile: answered as the conversation that
    // is there, as a moment later.
    std::optional<json::Value> found =
        project_id ? find_project_conversation_json(state, caller, *project_id, user_a, user_b)
                   : find_home_conversation_json(state, caller, organization_id, user_a, user_b);
    // The key was taken a moment ago and yet no row matches, for instance because the conversation
    // was removed in between. There is nothing to show, so this ends as an internal error.
    if (!found) throw internal_error("DirectConversation bulunamadı");
    return set_conversation_hidden(state, std::move(*found), caller);
  }
  json::Value conversation = std::move(*inserted);
  // Sent after the insert has succeeded, so a lost race announces nothing here. The last argument
  // is empty because a new conversation reports no change of a hidden flag.
  emit_to_participants(state, DirectParticipants{user_a, user_b, project_id},
                       events::direct_conversation(id, optional_text(project_id), std::nullopt));
  return json_response(201, conversation);
}

// Opens or reopens a conversation along one of two paths: with a project id every outcome is
// decided inside the first branch, otherwise the home path below runs. On both paths an existing
// conversation is returned before DIRECT_SEND is checked, so losing that permission does not stop
// a user from opening what is already there.
Response open_direct_conversation(const AppState& state, const std::string& organization_id, const std::string& caller,
                                  const DirectOpening& in) {
  const std::string& other = in.user_id;
  const std::optional<std::string>& project_id = in.project_id;

  require_direct_member(state, organization_id, caller);
  // Must come before the pair is ordered, since two equal ids would give a conversation whose
  // sides A and B are the same user.
  if (other == caller) throw api_error(409, "SELF_CONVERSATION", "Kendinle sohbet başlatamazsın.");
  // The pair is stored in string order, so both users reach the same row whoever opens it. Caller
  // "b7" with other "a3" gives user_a "a3" and user_b "b7", and so does the reverse. The lookups
  // compare A and B by position and would miss a pair passed unordered. The references point at
  // the function's own arguments, which outlive them.
  const std::string& user_a = std::min(caller, other);
  const std::string& user_b = std::max(caller, other);

  if (project_id) {
    require_project_member(state, ProjectId(*project_id), OrganizationId(organization_id), UserId(caller));
    // The caller's membership throws from its own check; the other user's is asked as a yes or no
    // so that the answer can name him as the one missing.
    if (!is_project_member(state, ProjectId(*project_id), UserId(other))) {
      throw mark_safe(api_error(403, "NOT_PROJECT_MEMBER", "Bu kişi projenin üyesi değil."));
    }
    // In a project, a block stops even an existing conversation from being opened, because this
    // stands before the lookup.
    if (is_blocked_between(state, caller, other)) throw user_blocked_error();
    if (auto found = find_project_conversation_json(state, caller, *project_id, user_a, user_b)) {
      return set_conversation_hidden(state, std::move(*found), caller);
    }
    require_project_permission(state, ProjectId(*project_id), UserId(caller), perm::DIRECT_SEND);
    return create_conversation(state, caller, organization_id, project_id, user_a, user_b);
  }

  try {
    // The failure is used as a test: status 404 from this check is read as "the other user is not
    // a member" and leads to the friendship check.
    require_direct_member(state, organization_id, other);
  } catch (const ApiError& e) {
    // Only "not a member" lets a friend in; a failed lookup stays the failure it is.
    if (e.status != 404) throw;
    if (!are_friends(state, caller, other)) throw api_error(404, "ORGANIZATION_NOT_FOUND", "Kuruluş bulunamadı.");
    // The friend has to become a member, since the message routes check the membership of whoever
    // calls them and he could not read or answer otherwise.
    add_organization_member(state, organization_id, other);
  }
  if (auto found = find_home_conversation_json(state, caller, organization_id, user_a, user_b)) {
    return set_conversation_hidden(state, std::move(*found), caller);
  }
  // Reached when a home conversation is about to be created; an existing one has been returned
  // above without this check.
  check_contact_allowed(state, UserId(caller), UserId(other), perm::DIRECT_SEND);
  return create_conversation(state, caller, organization_id, std::nullopt, user_a, user_b);
}

Response open_direct_conversation_handler(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  // The type asked of checked is the one direct_router declares with json_body for this route, so
  // the two have to change together.
  return open_direct_conversation(state, path.organization_id, path.caller, f.checked<DirectOpening>());
}

// --- list, read mark, hidden flag ------------------------------------------------------------

Response list_direct_conversations(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  const QueryMap query = query_map(f.request());
  require_direct_member(state, path.organization_id, path.caller);
  // query_value gives a pointer that is null when the parameter is absent, hence the tests before
  // each dereference below.
  const std::string* project = query_value(query, "projectId");
  const std::string* scope = query_value(query, "scope");
  // The empty text stands for no project filter.
  const std::string project_id = project ? *project : std::string();
  // Just the exact text "home" narrows the list; another scope value is ignored. Together with a
  // project id the store returns an empty list.
  const bool home_only = scope && *scope == "home";
  return json_rows_ok(list_direct_conversation_rows(state, path.caller, path.organization_id, project_id, home_only));
}

Response mark_direct_conversation_read(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  // A project conversation that is closed cannot be marked as read, because this call throws for
  // it.
  const DirectParticipants participants = enter_conversation(state, path);
  // The answer carries this first clock reading, the same instant that is stored as the read mark.
  // The second reading goes into updatedAt alone.
  const std::int64_t read_at = now_millis();
  const std::int64_t updated_at = now_millis();
  // The comparison picks the side: true writes user A's mark, false user B's. It is enough because
  // the load above has already confirmed that the caller is one of the two.
  record_direct_read_mark(state, path.conversation_id, participants.user_a_id == path.caller,
                          platform::text::utc_sql_millis(read_at), platform::text::utc_sql_millis(updated_at));
  return json_response(201, json_object({{"lastReadAt", platform::text::utc_iso_millis(read_at)}}));
}

Response set_direct_conversation_hidden(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  const bool hidden = f.checked<ConversationHiding>().hidden;
  require_direct_member(state, path.organization_id, path.caller);
  // The open condition does not apply: a closed project conversation can be hidden and shown.
  std::optional<DirectConversationProject> row =
      find_direct_conversation_project(state, path.conversation_id, path.organization_id, path.caller);
  // The outer optional is empty when the caller has no such conversation. A home conversation does
  // have a row, with an empty project_id inside it.
  if (!row) throw conversation_not_found();
  update_conversation_hidden(state, path.conversation_id, path.caller, hidden);
  // Only the caller hears of it, as the flag of the other side stays as it was.
  emit_to_users(state, {path.caller},
                events::direct_conversation(path.conversation_id, optional_text(row->project_id), hidden));
  return json_ok(json_object({{"id", path.conversation_id}, {"hidden", hidden}}));
}

// --- messages ---------------------------------------------------------------------------------

Response list_direct_messages(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  const QueryMap query = query_map(f.request());
  // Called for its checks alone; the participants it returns are not needed to read a page.
  enter_conversation(state, path);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  const std::int64_t limit = read_limit(query_value(query, "limit"), MAX_MESSAGE_PAGE, MAX_MESSAGE_PAGE);
  // The store returns the newest messages first and the answer turns them round. With messages 1
  // to 5 and a limit of 3, the query gives 5, 4, 3 and the client receives 3, 4, 5.
  return json_rows_ok_reversed(direct_message_page(state, path.conversation_id, path.caller, limit, before));
}

Response send_direct_message(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  const DirectMessageText& in = f.checked<DirectMessageText>();
  const DirectParticipants participants = enter_conversation(state, path);
  const std::string& other = participants.other_than(path.caller);
  // A home conversation goes by the contact rules between the two users, a project one by a block
  // check and the project's own permission. Both run on every send, so a block or a lost
  // permission takes effect in conversations that already exist.
  if (!participants.project_id) {
    check_contact_allowed(state, UserId(path.caller), UserId(other), perm::DIRECT_SEND);
  } else {
    if (is_blocked_between(state, path.caller, other)) throw user_blocked_error();
    require_project_permission(state, ProjectId(*participants.project_id), UserId(path.caller), perm::DIRECT_SEND);
  }
  // Taken before the insert and later used as the sender's read mark. A message the other user
  // stores after this moment therefore stays unread, and the sender's own message is left out of
  // his count by its author.
  const std::string now = utc_now_millis_text();
  const std::optional<std::string>& quoted = in.quoted_message_id;
  // The quoted message has to belong to this conversation, otherwise its content would show up in
  // a conversation it was not written in.
  if (quoted && !direct_message_in_conversation(state, *quoted, path.conversation_id)) {
    throw api_error(404, "QUOTED_MESSAGE_NOT_FOUND", "Alıntılanan mesaj bulunamadı.");
  }

  json::Value message =
      insert_direct_message(state, path.conversation_id, path.caller, std::string(trim_unicode_ws(in.content)), quoted);
  // The conversation moves up and shows again on both sides; the sender has read it.
  touch_direct_conversation_sent(state, path.conversation_id, now, participants.user_a_id == path.caller);
  emit_to_participants(state, participants,
                       events::direct_created(path.conversation_id, participants.project_id, message,
                                              events::DirectForm::message));
  return json_response(201, message);
}

Response edit_direct_message(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  const DirectMessageText& in = f.checked<DirectMessageText>();
  // Editing asks for membership, an open conversation and authorship, but not for DIRECT_SEND and
  // not for the absence of a block.
  const DirectParticipants participants = enter_conversation(state, path);
  // Only the author's own message of this conversation; another person's reads as missing.
  std::optional<json::Value> updated = update_direct_message(state, path.message_id, path.conversation_id, path.caller,
                                                             std::string(trim_unicode_ws(in.content)));
  if (!updated) throw message_not_found();
  json::Value message = std::move(*updated);
  emit_to_participants(state, participants,
                       events::direct_updated(path.conversation_id, participants.project_id, message,
                                              events::DirectForm::message));
  return json_ok(message);
}

Response delete_direct_message(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  const DirectParticipants participants = enter_conversation(state, path);
  // This lookup also ties the message to the conversation. The delete below goes by message id
  // alone and relies on it.
  std::optional<std::string> author = direct_message_author(state, path.message_id, path.conversation_id);
  if (!author) throw message_not_found();
  // The right to delete another person's message comes from the project for a project conversation
  // and from the organization for a home one.
  const bool unlimited =
      participants.project_id
          ? load_project_access(state, ProjectId(*participants.project_id), UserId(path.caller))
                .has(perm::MESSAGE_DELETE_UNLIMITED)
          : has_permission_in_organization(state, UserId(path.caller), OrganizationId(path.organization_id),
                                           perm::MESSAGE_DELETE_UNLIMITED);
  // Without that right the message is reported as missing rather than forbidden. Authors pass
  // whatever their permissions are.
  if (*author != path.caller && !unlimited) throw message_not_found();
  // Of two deletions at once, the one that finds the message gone answers as a moment later.
  if (!delete_direct_message_row(state, path.message_id)) throw message_not_found();
  emit_to_participants(state, participants,
                       events::direct_deleted(path.conversation_id, participants.project_id, path.message_id));
  return json_ok(json_object({{"deleted", true}}));
}

Response toggle_direct_message_reaction(Frame& f, const AppState& state) {
  const DirectPath path = read_direct_path(f);
  const std::string& emoji = f.checked<ReactionChoice>().emoji;
  // No organization, block or permission check: a participant may always react.
  const DirectParticipants participants =
      load_direct_conversation(state, path.conversation_id, path.organization_id, path.caller);
  // toggle_chat_reaction is not given the conversation, so this check keeps a message id from
  // elsewhere from being used under this path.
  if (!direct_message_in_conversation(state, path.message_id, path.conversation_id)) throw message_not_found();
  // A message deleted since the check answers as it would a moment later.
  std::optional<ReactionToggle> toggled =
      toggle_chat_reaction(state, ChatMessageKind::direct, path.message_id, path.caller, emoji);
  if (!toggled) throw message_not_found();
  ReactionToggle& toggle = *toggled;
  // The event for both users carries the reaction rows, while the caller's own answer below
  // carries the summary.
  emit_to_participants(state, participants,
                       events::direct_reactions(path.conversation_id, participants.project_id, path.message_id,
                                                toggle.rows));
  return json_response(201, toggle.summary);
}

}  // namespace

// Returns normally for a member and throws otherwise. open_direct_conversation depends on status
// 404 standing for "not a member", so a different status here would shut friends out.
void require_direct_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  require_organization_role(state, organization_id, user_id);
}

// The gate for reading and writing in a conversation. It separates 404, when the caller has no
// such conversation, from 403, when it exists but its project is gone or one of the two has left
// it. It does not check organization membership; enter_conversation adds that.
DirectParticipants load_direct_conversation(const AppState& state, const std::string& conversation_id,
                                            const std::string& organization_id, const std::string& caller_id) {
  std::optional<DirectConversationRow> row =
      find_direct_conversation(state, conversation_id, organization_id, caller_id);
  if (!row) throw conversation_not_found();
  if (!row->open) {
    throw mark_safe(api_error(403, "PROJECT_CONVERSATION_CLOSED", "Bu sohbet yalnızca ikiniz de projedeyken açıktır."));
  }
  return row->participants;
}

// The acting user is one of the two, so he receives the event in addition to the response of his
// request.
void emit_to_participants(const AppState& state, const DirectParticipants& participants, const ServerEvent& event) {
  emit_to_users(state, {participants.user_a_id, participants.user_b_id}, event);
}

// Binds each handler to its path and body type. The names in braces must match those
// read_direct_path asks for, and the type given to json_body must match the handler's checked
// call.
platform::http::Router direct_router(const AppState& state) {
  RouteTable routes(state);
  const std::string base = "/organizations/{organizationId}/direct";
  routes.get(base, "list_direct_conversations", list_direct_conversations).bearer().path();
  routes.post(base, "open_direct_conversation_handler", open_direct_conversation_handler)
      .bearer()
      .path()
      .json_body<DirectOpening>();
  routes.get(base + "/{conversationId}/messages", "list_direct_messages", list_direct_messages).bearer().path();
  routes.post(base + "/{conversationId}/messages", "send_direct_message", send_direct_message)
      .bearer()
      .path()
      .json_body<DirectMessageText>();
  routes.patch(base + "/{conversationId}/messages/{messageId}", "edit_direct_message", edit_direct_message)
      .bearer()
      .path()
      .json_body<DirectMessageText>();
  routes.del(base + "/{conversationId}/messages/{messageId}", "delete_direct_message", delete_direct_message)
      .bearer()
      .path();
  routes
      .post(base + "/{conversationId}/messages/{messageId}/reactions", "toggle_direct_message_reaction",
            toggle_direct_message_reaction)
      .bearer()
      .path()
      .json_body<ReactionChoice>();
  // The path alone says what to mark, and the time comes from the server's clock, so this route
  // takes no body.
  routes.post(base + "/{conversationId}/read", "mark_direct_conversation_read", mark_direct_conversation_read)
      .bearer()
      .path()
      .no_body();
  routes.put(base + "/{conversationId}/hidden", "set_direct_conversation_hidden", set_direct_conversation_hidden)
      .bearer()
      .path()
      .json_body<ConversationHiding>();
  return routes.build();
}

}  // namespace kovra
