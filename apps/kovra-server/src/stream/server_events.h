// The event catalogue: every event the server sends on "/stream", each with the one function that
// builds its payload, and the names of the events clients send.
//
// An event is its name (lower case, parts joined by colons; the typing relay is plain "typing") and
// one JSON value. The emit helpers (stream/emit.h) take what these functions return; nothing else
// names an event. Object keys are written in the order the functions give them.
#pragma once

#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// A payload already written as compact JSON text, sent as it is (a large answer's text need not
// be parsed into a value only to be written again).
struct JsonText {
  std::string text;
};

// One event as the emit helpers send it.
struct ServerEvent {
  std::string_view name;
  json::Value payload;
};
struct ServerTextEvent {
  std::string_view name;
  JsonText payload;
};

// Every event the server sends, in the order of the functions below.
inline constexpr std::string_view kServerEventNames[] = {
    "presence:update",
    "presence:self",
    "presence:activity",
    "typing",
    "library:playing",
    "document:cursor",
    "call:state",
    "voice:presence",
    "call:refused",
    "call:incoming",
    "call:declined",
    "call:left",
    "call:ended",
    "call:force-mute",
    "call:signal",
    "friend:request",
    "friend:accepted",
    "friend:removed",
    "friend:blocked",
    "friend:unblocked",
    "direct:conversation",
    "direct:created",
    "direct:updated",
    "direct:deleted",
    "direct:reactions",
    "group:created",
    "group:updated",
    "group:left",
    "group:message",
    "group:reply",
    "group:message:updated",
    "group:message:deleted",
    "group:reactions",
    "organization:updated",
    "organization:member:joined",
    "organization:member:removed",
    "project:created",
    "project:updated",
    "project:deleted",
    "project:purged",
    "project:removed",
    "project:invite",
    "project:members",
    "project:member:joined",
    "project:member:removed",
    "project:permissions",
    "permissions:changed",
    "roles:changed",
    "usergroup:changed",
    "usergroup:removed",
    "channel:permissions",
    "channel:created",
    "channel:updated",
    "channel:deleted",
    "category:created",
    "category:deleted",
    "message:created",
    "message:updated",
    "message:deleted",
    "message:reactions",
    "activity:new",
    "board:updated",
    "board:deleted",
    "sprint:updated",
    "sprint:deleted",
    "task:updated",
    "task:moved",
    "task:deleted",
    "task:comment",
    "task:comment:deleted",
    "task:comment:reactions",
    "note:changed",
    "document:created",
    "document:updated",
    "document:deleted",
    "document:access",
    "document:revoked",
    "document:permissions",
    "hub:changed",
    "screenshot:added",
    "screenshot:updated",
    "screenshot:deleted",
    "release:published",
    "release:live",
    "release:updated",
    "release:deleted",
    "server:permissions",
    "server:banned",
    "update:published",
};

// The events clients send, in the order the stream registers their handlers (those of the calls
// last).
namespace client_event {
inline constexpr const char* subscribe = "subscribe";
inline constexpr const char* presence_snapshot = "presence:snapshot";
inline constexpr const char* presence_prefer = "presence:prefer";
inline constexpr const char* presence_idle = "presence:idle";
inline constexpr const char* typing = "typing";
inline constexpr const char* activity_set = "activity:set";
inline constexpr const char* library_announce = "library:announce";
inline constexpr const char* document_cursor = "document:cursor";
inline constexpr const char* call_start = "call:start";
inline constexpr const char* call_invite = "call:invite";
inline constexpr const char* call_accept = "call:accept";
inline constexpr const char* call_decline = "call:decline";
inline constexpr const char* call_leave = "call:leave";
inline constexpr const char* call_sync = "call:sync";
inline constexpr const char* call_media = "call:media";
inline constexpr const char* call_moderate = "call:moderate";
inline constexpr const char* call_signal = "call:signal";
}  // namespace client_event

inline constexpr std::string_view kClientEventNames[] = {
    client_event::subscribe,        client_event::presence_snapshot,
    client_event::presence_prefer,  client_event::presence_idle,
    client_event::typing,           client_event::activity_set,
    client_event::library_announce, client_event::document_cursor,
    client_event::call_start,       client_event::call_invite,
    client_event::call_accept,      client_event::call_decline,
    client_event::call_leave,       client_event::call_sync,
    client_event::call_media,       client_event::call_moderate,
    client_event::call_signal,
};

// An optional text, null when absent.
using OptionalText = std::optional<std::string>;

namespace events {

// ---- presence, typing, activities, library, cursors ----

// {userId, status, activity}
ServerEvent presence_update(const std::string& user_id, json::Value status, json::Value activity);
// {preference, status}
ServerEvent presence_self(std::string preference, std::string status);
// {userId, activity}
ServerEvent presence_activity(const std::string& user_id, json::Value activity);
// {userId, displayName, channelId, conversationId, typing}
ServerEvent typing(const std::string& user_id, const std::string& display_name, json::Value channel_id,
                   json::Value conversation_id, bool typing);
// {user, projectId, projectName, at}
ServerEvent library_playing(json::Value user, const std::string& project_id, std::string project_name, std::int64_t at);
// {documentId, userId, displayName, avatarUrl, area, x, y, at}
ServerEvent document_cursor(json::Value document_id, const std::string& user_id, const std::string& display_name,
                            const OptionalText& avatar_url, json::Value area, json::Value x, json::Value y,
                            std::int64_t at);

// ---- calls ----

// {call}
ServerEvent call_state(json::Value call);
// {channelId, callId, participants}
ServerEvent voice_presence(const std::string& channel_id, json::Value call_id, json::Value participants);
// {code, targetUserId, projectId}
ServerEvent call_refused(const std::string& code, const std::string& target_user_id, const OptionalText& project_id);
// {call, from: {userId, displayName}, silent}
ServerEvent call_incoming(json::Value call, const std::string& from_user_id, const std::string& from_display_name,
                          bool silent);
// {callId, userId}
ServerEvent call_declined(const std::string& call_id, const std::string& user_id);
// {callId, userId}
ServerEvent call_left(const std::string& call_id, const std::string& user_id);
// {callId, reason}
ServerEvent call_ended(const std::string& call_id, const char* reason);
// {callId, by}
ServerEvent call_force_mute(const std::string& call_id, const std::string& by);
// {callId, from, data (when the client sent it)}
ServerEvent call_signal(const std::string& call_id, const std::string& from, const json::Value* data);

// ---- friends and direct conversations ----

// {requestId, from, to, createdAt}
ServerEvent friend_request(const std::string& request_id, json::Value from, json::Value to,
                           const std::string& created_at);
// {requestId, requester, addressee}
ServerEvent friend_accepted(const std::string& request_id, json::Value requester, json::Value addressee);
// {requestId, userIds: [requester, addressee], byId, reason}
ServerEvent friend_removed(const std::string& request_id, const std::string& requester_id,
                           const std::string& addressee_id, const std::string& by_id, std::string_view reason);
// {byId, userId}
ServerEvent friend_blocked(const std::string& by_id, const std::string& user_id);
// {byId, userId}
ServerEvent friend_unblocked(const std::string& by_id, const std::string& user_id);
// {conversationId, projectId, hidden (when given)}
ServerEvent direct_conversation(const std::string& conversation_id, json::Value project_id, std::optional<bool> hidden);
// A direct message's events come in two forms: that of the message routes {message, conversationId,
// projectId}, and that of the call log {conversationId, projectId, message}.
enum class DirectForm { message, call_log };
ServerEvent direct_created(const std::string& conversation_id, const OptionalText& project_id, json::Value message,
                           DirectForm form);
ServerEvent direct_updated(const std::string& conversation_id, const OptionalText& project_id, json::Value message,
                           DirectForm form);
// {messageId, conversationId, projectId}
ServerEvent direct_deleted(const std::string& conversation_id, const OptionalText& project_id,
                           const std::string& message_id);
// {messageId, rows, conversationId, projectId}
ServerEvent direct_reactions(const std::string& conversation_id, const OptionalText& project_id,
                             const std::string& message_id, json::Value rows);

// ---- chat groups ----

// {group}
ServerEvent group_created(json::Value group);
// {group}
ServerEvent group_updated(json::Value group);
// {groupId}
ServerEvent group_left(const std::string& group_id);
// {groupId, message}
ServerEvent group_message(const std::string& group_id, json::Value message);
// {groupId, parentId, message, replies}
ServerEvent group_reply(const std::string& group_id, const std::string& parent_id, json::Value message,
                        std::int64_t replies);
// {groupId, message}
ServerEvent group_message_updated(const std::string& group_id, json::Value message);
// {groupId, messageId}
ServerEvent group_message_deleted(const std::string& group_id, const std::string& message_id);
// {groupId, messageId, rows}
ServerEvent group_reactions(const std::string& group_id, const std::string& message_id, json::Value rows);

// ---- organizations, projects, members and permissions ----

// {organization}
ServerEvent organization_updated(json::Value organization);
// {organizationId, projectId, member}
ServerEvent organization_member_joined(const std::string& organization_id, const std::string& project_id,
                                       json::Value member);
// {organizationId, projectId, userId, banned}
ServerEvent organization_member_removed(const std::string& organization_id, const std::string& project_id,
                                        const std::string& user_id, bool banned);
// {project}
ServerEvent project_created(json::Value project);
// {project}
ServerEvent project_updated(json::Value project);
// {projectId}
ServerEvent project_deleted(const std::string& project_id);
// {projectId, name, slug}
ServerEvent project_purged(const std::string& project_id, const std::string& name, const std::string& slug);
// {organizationId, projectId, banned}
ServerEvent project_removed(const std::string& organization_id, const std::string& project_id, bool banned);
// {organizationId, projectId}
ServerEvent project_invite(const std::string& organization_id, const std::string& project_id);
// {projectId}
ServerEvent project_members(const std::string& project_id);
// {organizationId, projectId, member}
ServerEvent project_member_joined(const std::string& organization_id, const std::string& project_id,
                                  json::Value member);
// {organizationId, projectId, userId, banned}
ServerEvent project_member_removed(const std::string& organization_id, const std::string& project_id,
                                   const std::string& user_id, bool banned);
// {organizationId, projectId, visible}
ServerEvent project_permissions(const std::string& organization_id, const std::string& project_id, bool visible);
// {organizationId, projectId, permissions}
ServerEvent permissions_changed(const std::string& organization_id, const std::string& project_id,
                                const std::vector<std::string>& permissions);
// {organizationId, projectId}
ServerEvent roles_changed(const std::string& organization_id, const std::string& project_id);
// {projectId, group}
ServerEvent usergroup_changed(const std::string& project_id, json::Value group);
// {projectId, groupId}
ServerEvent usergroup_removed(const std::string& project_id, const std::string& group_id);
// To the project, after an override changed: {projectId, channelId}. To one member whose view of
// the channel was set: {organizationId, projectId, channelId, visible}.
struct ChannelVisibility {
  std::string organization_id;
  bool visible = false;
};
ServerEvent channel_permissions(const std::string& project_id, const std::string& channel_id,
                                const std::optional<ChannelVisibility>& member);

// ---- channels and their messages ----

// {projectId, categoryId, channel}
ServerEvent channel_created(const std::string& project_id, json::Value category_id, json::Value channel);
// {projectId, categoryId, channel}
ServerEvent channel_updated(const std::string& project_id, json::Value category_id, json::Value channel);
// {projectId, channelId}
ServerEvent channel_deleted(const std::string& project_id, const std::string& channel_id);
// {projectId, category}
ServerEvent category_created(const std::string& project_id, json::Value category);
// {projectId, categoryId}
ServerEvent category_deleted(const std::string& project_id, const std::string& category_id);
// {projectId, channelId, channelName (when given), parentId, parentReplies (replies only), message}
struct ParentOfReply {
  std::string id;
  std::int64_t replies = 0;
};
ServerEvent message_created(const std::string& project_id, const std::string& channel_id,
                            const std::optional<std::string>& channel_name, const std::optional<ParentOfReply>& parent,
                            json::Value message);
// {projectId, channelId, parentId, message}
ServerEvent message_updated(const std::string& project_id, const std::string& channel_id, json::Value parent_id,
                            json::Value message);
// {projectId, channelId, messageId, parentId, parentReplies}
ServerEvent message_deleted(const std::string& project_id, const std::string& channel_id, const std::string& message_id,
                            const OptionalText& parent_id, std::int64_t parent_replies);
// {projectId, channelId, messageId, rows}
ServerEvent message_reactions(const std::string& project_id, const std::string& channel_id,
                              const std::string& message_id, json::Value rows);
// {activity}
ServerEvent activity_new(json::Value activity);

// ---- boards, sprints, tasks and comments ----

// {board}
ServerEvent board_updated(json::Value board);
// {boardId, projectId}
ServerEvent board_deleted(const std::string& board_id, const std::string& project_id);
// {sprint, reload (when given)}
ServerEvent sprint_updated(json::Value sprint, std::optional<bool> reload);
// {sprintId, projectId, boardId}
ServerEvent sprint_deleted(const std::string& sprint_id, const std::string& project_id, const std::string& board_id);
// {task}
ServerEvent task_updated(json::Value task);
// {tasks, projectId, boardId}, with the tasks already written as JSON text.
ServerTextEvent task_moved(const std::string& tasks_json, const std::string& project_id, const std::string& board_id);
// {taskId, projectId, boardId}
ServerEvent task_deleted(const std::string& task_id, const std::string& project_id, const std::string& board_id);
// {comment, projectId, boardId}
ServerEvent task_comment(json::Value comment, const std::string& project_id, const std::string& board_id);
// {commentId, taskId, projectId, boardId}
ServerEvent task_comment_deleted(const std::string& comment_id, const std::string& task_id,
                                 const std::string& project_id, const std::string& board_id);
// {commentId, taskId, projectId, boardId, rows}
ServerEvent task_comment_reactions(const std::string& comment_id, const std::string& task_id,
                                   const std::string& project_id, const std::string& board_id, json::Value rows);

// ---- notes and documents ----

// {projectId, action, noteId, note (when embedded)}, or {projectId, action, noteId, hiddenFor} for
// the project's members when a team note became private (`hidden_for` its author).
ServerEvent note_changed(const std::string& project_id, const std::string& action, const std::string& note_id,
                         const json::Value* note, const OptionalText& hidden_for);
// {projectId, document}
ServerEvent document_created(const std::string& project_id, json::Value document);
// {projectId, documentId, editorId}
ServerEvent document_updated(const std::string& project_id, const std::string& document_id,
                             const std::string& editor_id);
// {projectId, documentId}
ServerEvent document_deleted(const std::string& project_id, const std::string& document_id);
// {projectId, documentId, access}
ServerEvent document_access(const std::string& project_id, const std::string& document_id, const std::string& access);
// {projectId, documentId}
ServerEvent document_revoked(const std::string& project_id, const std::string& document_id);
// {projectId, documentId}
ServerEvent document_permissions(const std::string& project_id, const std::string& document_id);

// ---- project hub and releases ----

// {projectId, what}
ServerEvent hub_changed(const std::string& project_id, const std::string& what);
// {projectId, screenshot}
ServerEvent screenshot_added(const std::string& project_id, json::Value screenshot);
// {projectId, screenshot}
ServerEvent screenshot_updated(const std::string& project_id, json::Value screenshot);
// {projectId, id}
ServerEvent screenshot_deleted(const std::string& project_id, const std::string& id);
// {projectId, projectName, release}
ServerEvent release_published(const std::string& project_id, const std::string& project_name, json::Value release);
// {projectId, projectName, release}
ServerEvent release_live(const std::string& project_id, const std::string& project_name, json::Value release);
// {projectId, release}
ServerEvent release_updated(const std::string& project_id, json::Value release);
// {projectId, releaseId, channel, version}
ServerEvent release_deleted(const std::string& project_id, const std::string& release_id, const std::string& channel,
                            const std::string& version);

// ---- the server ----

// {serverPermissions}
ServerEvent server_permissions(const std::vector<std::string>& codes);
// {reason}
ServerEvent server_banned(const OptionalText& reason);
// {version}
ServerEvent update_published(const std::string& version);

}  // namespace events

}  // namespace kovra
