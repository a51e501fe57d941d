// The payloads of the events the server sends, each built from its typed parts with its keys in
// the order clients read them.
#include "stream/server_events.h"

#include "core/body.h"

#include <utility>

namespace kovra::events {

namespace {

// The name of a listed event; a name missing from kServerEventNames does not compile.
consteval std::string_view named(std::string_view name) {
  // Being consteval, this runs only while compiling, and reaching the throw there is what stops
  // the build. It accepts constant names only, so a function that receives its event name as a
  // parameter cannot call it. The view returned is the one from the list.
  for (std::string_view listed : kServerEventNames)
    if (listed == name) return listed;
  throw "not a listed server event";
}

// Used where clients should find the key in any case: a missing text becomes null and the key
// stays. Fields that are to disappear when missing are appended conditionally instead, as in
// note_changed.
json::Value text_or_null(const OptionalText& text) { return text ? json::Value(*text) : json::Value(); }

// Shared by direct_created and direct_updated, which pass a name already checked by named(). Both
// forms hold the same three keys and differ only in their order, so a key added to one belongs in
// the other as well.
ServerEvent direct_message_event(std::string_view name, const std::string& conversation_id,
                                 const OptionalText& project_id, json::Value message, DirectForm form) {
  // The call_log form puts the message last; the other form puts it first.
  if (form == DirectForm::call_log)
    return {name, json_object({{"conversationId", conversation_id},
                               {"projectId", text_or_null(project_id)},
                               {"message", std::move(message)}})};
  return {name, json_object({{"message", std::move(message)},
                             {"conversationId", conversation_id},
                             {"projectId", text_or_null(project_id)}})};
}

}  // namespace

// ---- presence, typing, activities, library, cursors ----

ServerEvent presence_update(const std::string& user_id, json::Value status, json::Value activity) {
  // Status and activity are taken as JSON values, so a caller can pass null for either and the key
  // is still sent.
  return {named("presence:update"),
          json_object({{"userId", user_id}, {"status", std::move(status)}, {"activity", std::move(activity)}})};
}

ServerEvent presence_self(std::string preference, std::string status) {
  // Carries no user id, unlike presence_update, so the receiver has to take it as being about
  // itself.
  return {named("presence:self"), json_object({{"preference", std::move(preference)}, {"status", std::move(status)}})};
}

ServerEvent presence_activity(const std::string& user_id, json::Value activity) {
  // The key is present even without an activity: on_activity_set passes null when presence holds
  // none, and that is how clients learn that it ended.
  return {named("presence:activity"), json_object({{"userId", user_id}, {"activity", std::move(activity)}})};
}

ServerEvent typing(const std::string& user_id, const std::string& display_name, json::Value channel_id,
                   json::Value conversation_id, bool typing) {
  // All five keys are always sent. on_typing passes null for whichever id the client did not give,
  // so a conversation relay normally has "channelId" null and the reverse.
  return {named("typing"), json_object({
                               {"userId", user_id},
                               {"displayName", display_name},
                               {"channelId", std::move(channel_id)},
                               {"conversationId", std::move(conversation_id)},
                               {"typing", typing},
                           })};
}

ServerEvent library_playing(json::Value user, const std::string& project_id, std::string project_name,
                            std::int64_t at) {
  // The user is a ready-made card; on_library_announce fills it with id, username, display name
  // and avatar. "at" is the server's time in milliseconds.
  return {named("library:playing"), json_object({
                                        {"user", std::move(user)},
                                        {"projectId", project_id},
                                        {"projectName", std::move(project_name)},
                                        {"at", at},
                                    })};
}

ServerEvent document_cursor(json::Value document_id, const std::string& user_id, const std::string& display_name,
                            const OptionalText& avatar_url, json::Value area, json::Value x, json::Value y,
                            std::int64_t at) {
  // Document id, area and coordinates arrive as JSON values, already checked and clamped by
  // on_document_cursor; nothing is checked again here. A user without an avatar is sent with
  // "avatarUrl" null.
  return {named("document:cursor"), json_object({
                                        {"documentId", std::move(document_id)},
                                        {"userId", user_id},
                                        {"displayName", display_name},
                                        {"avatarUrl", text_or_null(avatar_url)},
                                        {"area", std::move(area)},
                                        {"x", std::move(x)},
                                        {"y", std::move(y)},
                                        {"at", at},
                                    })};
}

// ---- calls ----

ServerEvent call_state(json::Value call) { return {named("call:state"), json_object({{"call", std::move(call)}})}; }

ServerEvent voice_presence(const std::string& channel_id, json::Value call_id, json::Value participants) {
  // The call id is a JSON value, not a string, so a caller can pass null for a channel without a
  // call.
  return {named("voice:presence"),
          json_object(
              {{"channelId", channel_id}, {"callId", std::move(call_id)}, {"participants", std::move(participants)}})};
}

ServerEvent call_refused(const std::string& code, const std::string& target_user_id, const OptionalText& project_id) {
  // A refusal outside a project still has the "projectId" key, with null in it.
  return {named("call:refused"),
          json_object({{"code", code}, {"targetUserId", target_user_id}, {"projectId", text_or_null(project_id)}})};
}

ServerEvent call_incoming(json::Value call, const std::string& from_user_id, const std::string& from_display_name,
                          bool silent) {
  // The caller is nested under "from" with only an id and a display name; anything more about the
  // caller has to come from the call object or a separate lookup.
  return {named("call:incoming"),
          json_object({{"call", std::move(call)},
                       {"from", json_object({{"userId", from_user_id}, {"displayName", from_display_name}})},
                       {"silent", silent}})};
}

ServerEvent call_declined(const std::string& call_id, const std::string& user_id) {
  // Same payload as call_left. Clients tell the two apart by the event name alone.
  return {named("call:declined"), json_object({{"callId", call_id}, {"userId", user_id}})};
}

ServerEvent call_left(const std::string& call_id, const std::string& user_id) {
  return {named("call:left"), json_object({{"callId", call_id}, {"userId", user_id}})};
}

ServerEvent call_ended(const std::string& call_id, const char* reason) {
  // The reason is required here and passed on word for word, so every text a caller uses becomes
  // part of what clients must understand.
  return {named("call:ended"), json_object({{"callId", call_id}, {"reason", reason}})};
}

ServerEvent call_force_mute(const std::string& call_id, const std::string& by) {
  // Besides the call, the payload holds only "by". It does not say whom the mute is for, so that
  // has to follow from the choice of recipients.
  return {named("call:force-mute"), json_object({{"callId", call_id}, {"by", by}})};
}

// The data is copied through a const pointer, so the caller's value stays intact and one signal
// can be built from it several times. Its content is not looked into.
ServerEvent call_signal(const std::string& call_id, const std::string& from, const json::Value* data) {
  json::Value body = json_object({{"callId", call_id}, {"from", from}});
  // A null pointer leaves the "data" key out altogether. That differs from a pointer to a JSON
  // null, which would be sent as "data": null.
  if (data) json::append_member(body, "data", *data);
  return {named("call:signal"), std::move(body)};
}

// ---- friends and direct conversations ----

ServerEvent friend_request(const std::string& request_id, json::Value from, json::Value to,
                           const std::string& created_at) {
  // The creation time is text already formatted by the caller, unlike the numeric "at" of the
  // cursor and library events.
  return {named("friend:request"), json_object({{"requestId", request_id},
                                                {"from", std::move(from)},
                                                {"to", std::move(to)},
                                                {"createdAt", created_at}})};
}

ServerEvent friend_accepted(const std::string& request_id, json::Value requester, json::Value addressee) {
  // Both sides are sent as objects under their roles, so one payload serves the requester and the
  // addressee alike.
  return {named("friend:accepted"),
          json_object(
              {{"requestId", request_id}, {"requester", std::move(requester)}, {"addressee", std::move(addressee)}})};
}

ServerEvent friend_removed(const std::string& request_id, const std::string& requester_id,
                           const std::string& addressee_id, const std::string& by_id, std::string_view reason) {
  // In "userIds" the requester comes first and the addressee second; "byId" tells who ended it.
  // The reason is copied into a string, so the payload does not depend on the memory behind the
  // view.
  return {named("friend:removed"), json_object({{"requestId", request_id},
                                                {"userIds", json::Value::array({requester_id, addressee_id})},
                                                {"byId", by_id},
                                                {"reason", std::string(reason)}})};
}

ServerEvent friend_blocked(const std::string& by_id, const std::string& user_id) {
  // The acting user comes first and the blocked one second. Both are plain strings, so swapped
  // arguments would compile and turn the block round.
  return {named("friend:blocked"), json_object({{"byId", by_id}, {"userId", user_id}})};
}

ServerEvent friend_unblocked(const std::string& by_id, const std::string& user_id) {
  // Takes its two ids in the same order as friend_blocked: first the one who acts, then the one
  // acted on.
  return {named("friend:unblocked"), json_object({{"byId", by_id}, {"userId", user_id}})};
}

ServerEvent direct_conversation(const std::string& conversation_id, json::Value project_id,
                                std::optional<bool> hidden) {
  json::Value body = json_object({{"conversationId", conversation_id}, {"projectId", std::move(project_id)}});
  // Three outcomes are possible: no value leaves the key out, while true and false are both sent.
  // Testing the optional itself, not the boolean in it, is what keeps "hidden": false from being
  // dropped.
  if (hidden) json::append_member(body, "hidden", *hidden);
  return {named("direct:conversation"), std::move(body)};
}

ServerEvent direct_created(const std::string& conversation_id, const OptionalText& project_id, json::Value message,
                           DirectForm form) {
  // The name is checked here because named() needs a constant, which the helper's parameter is
  // not.
  return direct_message_event(named("direct:created"), conversation_id, project_id, std::move(message), form);
}

ServerEvent direct_updated(const std::string& conversation_id, const OptionalText& project_id, json::Value message,
                           DirectForm form) {
  return direct_message_event(named("direct:updated"), conversation_id, project_id, std::move(message), form);
}

ServerEvent direct_deleted(const std::string& conversation_id, const OptionalText& project_id,
                           const std::string& message_id) {
  // Only ids are sent, and here "messageId" leads, ahead of the conversation and project.
  return {named("direct:deleted"), json_object({{"messageId", message_id},
                                                {"conversationId", conversation_id},
                                                {"projectId", text_or_null(project_id)}})};
}

ServerEvent direct_reactions(const std::string& conversation_id, const OptionalText& project_id,
                             const std::string& message_id, json::Value rows) {
  // The rows sit between the message id and the conversation id, whereas group_reactions and
  // message_reactions put them last. Keep each order as it is.
  return {named("direct:reactions"), json_object({{"messageId", message_id},
                                                  {"rows", std::move(rows)},
                                                  {"conversationId", conversation_id},
                                                  {"projectId", text_or_null(project_id)}})};
}

// ---- chat groups ----

ServerEvent group_created(json::Value group) {
  // The group is sent as the caller built it, with no separate id key beside it.
  return {named("group:created"), json_object({{"group", std::move(group)}})};
}

ServerEvent group_updated(json::Value group) {
  return {named("group:updated"), json_object({{"group", std::move(group)}})};
}

ServerEvent group_left(const std::string& group_id) {
  // Names the group but not a user, so the payload alone cannot tell anyone else who left.
  return {named("group:left"), json_object({{"groupId", group_id}})};
}

ServerEvent group_message(const std::string& group_id, json::Value message) {
  // Has no parent id; a message in a thread goes through group_reply, which adds the parent and
  // its reply count.
  return {named("group:message"), json_object({{"groupId", group_id}, {"message", std::move(message)}})};
}

ServerEvent group_reply(const std::string& group_id, const std::string& parent_id, json::Value message,
                        std::int64_t replies) {
  // The count is the caller's number, sent as given. It is not raised here for the new message, so
  // a caller passes the total that clients should show.
  return {named("group:reply"),
          json_object(
              {{"groupId", group_id}, {"parentId", parent_id}, {"message", std::move(message)}, {"replies", replies}})};
}

ServerEvent group_message_updated(const std::string& group_id, json::Value message) {
  // Has the shape of group_message and carries the message object itself, not only its id. It has
  // no parent id for a reply either.
  return {named("group:message:updated"), json_object({{"groupId", group_id}, {"message", std::move(message)}})};
}

ServerEvent group_message_deleted(const std::string& group_id, const std::string& message_id) {
  return {named("group:message:deleted"), json_object({{"groupId", group_id}, {"messageId", message_id}})};
}

ServerEvent group_reactions(const std::string& group_id, const std::string& message_id, json::Value rows) {
  return {named("group:reactions"),
          json_object({{"groupId", group_id}, {"messageId", message_id}, {"rows", std::move(rows)}})};
}

// ---- organizations, projects, members and permissions ----

namespace {

// Builds the payload for both organization_member_joined and project_member_joined, so a change
// here alters both events. Keys stand in the order in which they are appended, with the member
// last.
json::Value member_joined(const std::string& organization_id, const std::string& project_id, json::Value member) {
  json::Value payload = json::Value::object();
  json::append_member(payload, "organizationId", organization_id);
  json::append_member(payload, "projectId", project_id);
  json::append_member(payload, "member", std::move(member));
  return payload;
}

// Shared by the two member-removed events in the same way. "banned" is sent whether true or false,
// so clients can tell a ban from a plain removal without a second event.
json::Value member_removed(const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, bool banned) {
  return json_object(
      {{"organizationId", organization_id}, {"projectId", project_id}, {"userId", user_id}, {"banned", banned}});
}

}  // namespace

ServerEvent organization_updated(json::Value organization) {
  // Carries only the organization object; a receiver finds the id inside it, if at all, since no
  // key is added beside it.
  return {named("organization:updated"), json_object({{"organization", std::move(organization)}})};
}

ServerEvent organization_member_joined(const std::string& organization_id, const std::string& project_id,
                                       json::Value member) {
  // Differs from project_member_joined in the event name only, and so it carries a project id as
  // well.
  return {named("organization:member:joined"), member_joined(organization_id, project_id, std::move(member))};
}

ServerEvent organization_member_removed(const std::string& organization_id, const std::string& project_id,
                                        const std::string& user_id, bool banned) {
  // The project id is part of this payload too, as the helper requires one.
  return {named("organization:member:removed"), member_removed(organization_id, project_id, user_id, banned)};
}

ServerEvent project_created(json::Value project) {
  // The object starts empty and takes the project by move, so the caller's copy is used up.
  json::Value payload = json::Value::object();
  json::append_member(payload, "project", std::move(project));
  return {named("project:created"), std::move(payload)};
}

ServerEvent project_updated(json::Value project) {
  return {named("project:updated"), json_object({{"project", std::move(project)}})};
}

ServerEvent project_deleted(const std::string& project_id) {
  // Sends the id alone; project_purged is the event that also gives the name and slug.
  return {named("project:deleted"), json_object({{"projectId", project_id}})};
}

ServerEvent project_purged(const std::string& project_id, const std::string& name, const std::string& slug) {
  // With the name and slug in the payload, a receiver can name the project without looking it up.
  return {named("project:purged"), json_object({{"projectId", project_id}, {"name", name}, {"slug", slug}})};
}

ServerEvent project_removed(const std::string& organization_id, const std::string& project_id, bool banned) {
  // Has no user id, in contrast to project_member_removed, so a receiver has to take the removal
  // as its own.
  return {named("project:removed"),
          json_object({{"organizationId", organization_id}, {"projectId", project_id}, {"banned", banned}})};
}

ServerEvent project_invite(const std::string& organization_id, const std::string& project_id) {
  return {named("project:invite"), json_object({{"organizationId", organization_id}, {"projectId", project_id}})};
}

ServerEvent project_members(const std::string& project_id) {
  // Says only for which project the members are concerned: neither the list nor the change itself
  // is in the payload.
  return {named("project:members"), json_object({{"projectId", project_id}})};
}

ServerEvent project_member_joined(const std::string& organization_id, const std::string& project_id,
                                  json::Value member) {
  // The counterpart of organization_member_joined, built by the same helper so that the two
  // payloads stay alike.
  return {named("project:member:joined"), member_joined(organization_id, project_id, std::move(member))};
}

ServerEvent project_member_removed(const std::string& organization_id, const std::string& project_id,
                                   const std::string& user_id, bool banned) {
  // Organization id, project id and user id are all strings in a row, so the compiler does not
  // notice a mix-up; the order is the same in the helper.
  return {named("project:member:removed"), member_removed(organization_id, project_id, user_id, banned)};
}

ServerEvent project_permissions(const std::string& organization_id, const std::string& project_id, bool visible) {
  // Carries the outcome as one flag and not the permissions behind it; permissions_changed is the
  // event with the list.
  return {named("project:permissions"),
          json_object({{"organizationId", organization_id}, {"projectId", project_id}, {"visible", visible}})};
}

ServerEvent permissions_changed(const std::string& organization_id, const std::string& project_id,
                                const std::vector<std::string>& permissions) {
  // The list goes out as given, without sorting or removing duplicates.
  return {named("permissions:changed"),
          json_object({{"organizationId", organization_id}, {"projectId", project_id}, {"permissions", permissions}})};
}

ServerEvent roles_changed(const std::string& organization_id, const std::string& project_id) {
  // Only ids are sent: the payload does not say which role changed or how.
  return {named("roles:changed"), json_object({{"organizationId", organization_id}, {"projectId", project_id}})};
}

ServerEvent usergroup_changed(const std::string& project_id, json::Value group) {
  // The whole group is sent here, while usergroup_removed needs only its id.
  return {named("usergroup:changed"), json_object({{"projectId", project_id}, {"group", std::move(group)}})};
}

ServerEvent usergroup_removed(const std::string& project_id, const std::string& group_id) {
  return {named("usergroup:removed"), json_object({{"projectId", project_id}, {"groupId", group_id}})};
}

ServerEvent channel_permissions(const std::string& project_id, const std::string& channel_id,
                                const std::optional<ChannelVisibility>& member) {
  // One event name has two payloads. Without a member part, only the project and channel are
  // named; with it, the organization id comes first and "visible" last. Clients can tell them
  // apart by whether "visible" is there, so the short form must not gain that key.
  if (!member)
    return {named("channel:permissions"), json_object({{"projectId", project_id}, {"channelId", channel_id}})};
  return {named("channel:permissions"), json_object({{"organizationId", member->organization_id},
                                                     {"projectId", project_id},
                                                     {"channelId", channel_id},
                                                     {"visible", member->visible}})};
}

// ---- channels and their messages ----

ServerEvent channel_created(const std::string& project_id, json::Value category_id, json::Value channel) {
  // The category id is a JSON value so that a channel outside any category can be sent with null.
  return {named("channel:created"),
          json_object(
              {{"projectId", project_id}, {"categoryId", std::move(category_id)}, {"channel", std::move(channel)}})};
}

ServerEvent channel_updated(const std::string& project_id, json::Value category_id, json::Value channel) {
  // Same keys and order as channel_created, with the whole channel object, so a client can replace
  // what it holds instead of merging single fields.
  return {named("channel:updated"),
          json_object(
              {{"projectId", project_id}, {"categoryId", std::move(category_id)}, {"channel", std::move(channel)}})};
}

ServerEvent channel_deleted(const std::string& project_id, const std::string& channel_id) {
  // The category is not named, so a client finds the channel by its id.
  return {named("channel:deleted"), json_object({{"projectId", project_id}, {"channelId", channel_id}})};
}

ServerEvent category_created(const std::string& project_id, json::Value category) {
  return {named("category:created"), json_object({{"projectId", project_id}, {"category", std::move(category)}})};
}

ServerEvent category_deleted(const std::string& project_id, const std::string& category_id) {
  // Says nothing about the channels of the category; the payload names only the category itself.
  return {named("category:deleted"), json_object({{"projectId", project_id}, {"categoryId", category_id}})};
}

ServerEvent message_created(const std::string& project_id, const std::string& channel_id,
                            const std::optional<std::string>& channel_name, const std::optional<ParentOfReply>& parent,
                            json::Value message) {
  json::Value payload = json_object({{"projectId", project_id}, {"channelId", channel_id}});
  // Without a name the key is left out, not sent as null.
  if (channel_name) json::append_member(payload, "channelName", *channel_name);
  // "parentId" is sent in both cases, null for a message that is no reply, but "parentReplies"
  // only for a reply. A reply to m1 with 3 replies gives "parentId": "m1", "parentReplies": 3.
  if (parent) {
    json::append_member(payload, "parentId", parent->id);
    json::append_member(payload, "parentReplies", parent->replies);
  } else {
    json::append_member(payload, "parentId", nullptr);
  }
  // Appended after the parent keys so that the message comes last for replies and other messages
  // alike.
  json::append_member(payload, "message", std::move(message));
  return {named("message:created"), std::move(payload)};
}

ServerEvent message_updated(const std::string& project_id, const std::string& channel_id, json::Value parent_id,
                            json::Value message) {
  // The caller decides on the parent: a JSON null marks a message that is no reply. Unlike
  // message_created, there is no reply count here.
  return {named("message:updated"), json_object({{"projectId", project_id},
                                                 {"channelId", channel_id},
                                                 {"parentId", std::move(parent_id)},
                                                 {"message", std::move(message)}})};
}

ServerEvent message_deleted(const std::string& project_id, const std::string& channel_id, const std::string& message_id,
                            const OptionalText& parent_id, std::int64_t parent_replies) {
  // Here "parentReplies" is sent even when "parentId" is null, in contrast to message_created, so
  // the number has a meaning only together with a parent id.
  return {named("message:deleted"), json_object({{"projectId", project_id},
                                                 {"channelId", channel_id},
                                                 {"messageId", message_id},
                                                 {"parentId", text_or_null(parent_id)},
                                                 {"parentReplies", parent_replies}})};
}

ServerEvent message_reactions(const std::string& project_id, const std::string& channel_id,
                              const std::string& message_id, json::Value rows) {
  // The rows are passed on as built by the caller, after the three ids that locate the message.
  return {named("message:reactions"), json_object({{"projectId", project_id},
                                                   {"channelId", channel_id},
                                                   {"messageId", message_id},
                                                   {"rows", std::move(rows)}})};
}

ServerEvent activity_new(json::Value activity) {
  // Wraps the caller's activity under one key. This is a different event from presence_activity,
  // which also names a user.
  json::Value payload = json::Value::object();
  json::append_member(payload, "activity", std::move(activity));
  return {named("activity:new"), std::move(payload)};
}

// ---- boards, sprints, tasks and comments ----

ServerEvent board_updated(json::Value board) {
  return {named("board:updated"), json_object({{"board", std::move(board)}})};
}

ServerEvent board_deleted(const std::string& board_id, const std::string& project_id) {
  // Names the project as well as the board, whereas board_updated adds no ids beside the board
  // object.
  return {named("board:deleted"), json_object({{"boardId", board_id}, {"projectId", project_id}})};
}

ServerEvent sprint_updated(json::Value sprint, std::optional<bool> reload) {
  // An unset flag leaves "reload" out, while false is sent as false, so a caller who has nothing
  // to say about reloading passes no value.
  if (!reload) return {named("sprint:updated"), json_object({{"sprint", std::move(sprint)}})};
  return {named("sprint:updated"), json_object({{"sprint", std::move(sprint)}, {"reload", *reload}})};
}

ServerEvent sprint_deleted(const std::string& sprint_id, const std::string& project_id, const std::string& board_id) {
  // The argument order is sprint, project, board, from the deleted thing to its surroundings with
  // the project before the board; the task events use the same order.
  return {named("sprint:deleted"),
          json_object({{"sprintId", sprint_id}, {"projectId", project_id}, {"boardId", board_id}})};
}

// Sends the task object without the project and board ids that task_moved and task_deleted put
// beside theirs.
ServerEvent task_updated(json::Value task) { return {named("task:updated"), json_object({{"task", std::move(task)}})}; }

// Writes JSON text directly instead of building a value, so a list of tasks that is already
// serialized need not be parsed again. The caller must pass valid JSON in tasks_json: with
// [{"id":"t1"}], p1 and b1 the result is {"tasks":[{"id":"t1"}],"projectId":"p1","boardId":"b1"}.
ServerTextEvent task_moved(const std::string& tasks_json, const std::string& project_id, const std::string& board_id) {
  JsonText moved{"{\"tasks\":"};
  // Room for the whole text in one allocation in the usual case. Of the 96 extra characters the
  // remaining keys, commas and closing brace take 25, which leaves 71 for the two ids with their
  // quotes; longer ids only make the string grow.
  moved.text.reserve(moved.text.size() + tasks_json.size() + 96);
  // Spliced in as it stands, with no quoting, since it is JSON already.
  moved.text += tasks_json;
  moved.text += ",\"projectId\":";
  // The ids are plain strings, so they go through the JSON writer, which adds the quotes and
  // escapes; appending them directly would give broken JSON.
  json::write_to(moved.text, project_id);
  moved.text += ",\"boardId\":";
  json::write_to(moved.text, board_id);
  moved.text += '}';
  return {named("task:moved"), std::move(moved)};
}

ServerEvent task_deleted(const std::string& task_id, const std::string& project_id, const std::string& board_id) {
  // Only ids are needed to drop the task from a board; the order matches the parameters.
  return {named("task:deleted"), json_object({{"taskId", task_id}, {"projectId", project_id}, {"boardId", board_id}})};
}

ServerEvent task_comment(json::Value comment, const std::string& project_id, const std::string& board_id) {
  // The comment is sent whole, with the project and board to place it. No separate task id is
  // added, unlike in the two comment events below.
  return {named("task:comment"),
          json_object({{"comment", std::move(comment)}, {"projectId", project_id}, {"boardId", board_id}})};
}

ServerEvent task_comment_deleted(const std::string& comment_id, const std::string& task_id,
                                 const std::string& project_id, const std::string& board_id) {
  // Four strings in a row: comment, task, project, board. The compiler cannot catch a swap, so
  // check calls against this order.
  return {named("task:comment:deleted"),
          json_object(
              {{"commentId", comment_id}, {"taskId", task_id}, {"projectId", project_id}, {"boardId", board_id}})};
}

ServerEvent task_comment_reactions(const std::string& comment_id, const std::string& task_id,
                                   const std::string& project_id, const std::string& board_id, json::Value rows) {
  // Uses the same four ids in the same order as task_comment_deleted, with the rows added at the
  // end.
  return {named("task:comment:reactions"), json_object({{"commentId", comment_id},
                                                        {"taskId", task_id},
                                                        {"projectId", project_id},
                                                        {"boardId", board_id},
                                                        {"rows", std::move(rows)}})};
}

// ---- notes and documents ----

ServerEvent note_changed(const std::string& project_id, const std::string& action, const std::string& note_id,
                         const json::Value* note, const OptionalText& hidden_for) {
  // The note id is always sent, so an action that comes without the note itself still says which
  // note it concerns.
  json::Value payload = json_object({{"projectId", project_id}, {"action", action}, {"noteId", note_id}});
  // Both extras are left out when not given, never sent as null. The note is copied, so the caller
  // keeps its own value for further events.
  if (note) json::append_member(payload, "note", *note);
  if (hidden_for) json::append_member(payload, "hiddenFor", *hidden_for);
  return {named("note:changed"), std::move(payload)};
}

ServerEvent document_created(const std::string& project_id, json::Value document) {
  // The full document object goes out here; the later document events name it by id.
  return {named("document:created"), json_object({{"projectId", project_id}, {"document", std::move(document)}})};
}

ServerEvent document_updated(const std::string& project_id, const std::string& document_id,
                             const std::string& editor_id) {
  // Holds no content, only who edited. A receiver can compare "editorId" with its own user to
  // recognise its own change, and has to load the document to see the new text.
  return {named("document:updated"),
          json_object({{"projectId", project_id}, {"documentId", document_id}, {"editorId", editor_id}})};
}

ServerEvent document_deleted(const std::string& project_id, const std::string& document_id) {
  return {named("document:deleted"), json_object({{"projectId", project_id}, {"documentId", document_id}})};
}

ServerEvent document_access(const std::string& project_id, const std::string& document_id, const std::string& access) {
  // The access level is the caller's text, sent without a check against known levels.
  return {named("document:access"),
          json_object({{"projectId", project_id}, {"documentId", document_id}, {"access", access}})};
}

ServerEvent document_revoked(const std::string& project_id, const std::string& document_id) {
  // Same payload as document_deleted and document_permissions, so the event name alone tells a
  // lost access from a deletion.
  return {named("document:revoked"), json_object({{"projectId", project_id}, {"documentId", document_id}})};
}

ServerEvent document_permissions(const std::string& project_id, const std::string& document_id) {
  // Says that permissions are concerned but not what they are now, in contrast to document_access,
  // which carries the level.
  return {named("document:permissions"), json_object({{"projectId", project_id}, {"documentId", document_id}})};
}

// ---- project hub and releases ----

ServerEvent hub_changed(const std::string& project_id, const std::string& what) {
  // "what" is free text here: no list of allowed values is checked, so callers and clients must
  // agree on the words.
  return {named("hub:changed"), json_object({{"projectId", project_id}, {"what", what}})};
}

ServerEvent screenshot_added(const std::string& project_id, json::Value screenshot) {
  // The screenshot is sent as an object of its own beside the project id, and screenshot_updated
  // has the same shape.
  return {named("screenshot:added"), json_object({{"projectId", project_id}, {"screenshot", std::move(screenshot)}})};
}

ServerEvent screenshot_updated(const std::string& project_id, json::Value screenshot) {
  return {named("screenshot:updated"), json_object({{"projectId", project_id}, {"screenshot", std::move(screenshot)}})};
}

ServerEvent screenshot_deleted(const std::string& project_id, const std::string& id) {
  // The key is plain "id" here, not a longer name as with "releaseId" in release_deleted; clients
  // read it under that name.
  return {named("screenshot:deleted"), json_object({{"projectId", project_id}, {"id", id}})};
}

ServerEvent release_published(const std::string& project_id, const std::string& project_name, json::Value release) {
  // Carries the project's name as well as its id, so a notice can be shown to someone who does not
  // have the project loaded.
  return {named("release:published"),
          json_object({{"projectId", project_id}, {"projectName", project_name}, {"release", std::move(release)}})};
}

ServerEvent release_live(const std::string& project_id, const std::string& project_name, json::Value release) {
  // Matches release_published key for key; only the event name separates the two.
  return {named("release:live"),
          json_object({{"projectId", project_id}, {"projectName", project_name}, {"release", std::move(release)}})};
}

ServerEvent release_updated(const std::string& project_id, json::Value release) {
  // Leaves out the project name that the published and live events carry.
  return {named("release:updated"), json_object({{"projectId", project_id}, {"release", std::move(release)}})};
}

ServerEvent release_deleted(const std::string& project_id, const std::string& release_id, const std::string& channel,
                            const std::string& version) {
  // Channel and version go along with the id, so a receiver can say which release is gone without
  // still holding it.
  return {named("release:deleted"),
          json_object(
              {{"projectId", project_id}, {"releaseId", release_id}, {"channel", channel}, {"version", version}})};
}

// ---- the server ----

ServerEvent server_permissions(const std::vector<std::string>& codes) {
  // Starting from an explicit empty array means that a user with no codes is sent [] and not null,
  // which clients can treat as having none.
  json::Value list = json::Value::array();
  for (const auto& code : codes) list.push_back(code);
  return {named("server:permissions"), json_object({{"serverPermissions", std::move(list)}})};
}

ServerEvent server_banned(const OptionalText& reason) {
  // The key is there even when no reason was given, holding null.
  return {named("server:banned"), json_object({{"reason", text_or_null(reason)}})};
}

ServerEvent update_published(const std::string& version) {
  // Only the version is announced; the payload has nothing about where or how to get the update.
  return {named("update:published"), json_object({{"version", version}})};
}

}  // namespace kovra::events
