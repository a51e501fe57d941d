// Messages of project channels: reading pages, thread and forum topic replies, posting, replying,
// editing with an edit history, deleting, reacting, forwarding and search.
//
// Every handler authenticates first, then takes its path values, then its query values, then
// its JSON body; its own checks follow. Failures are thrown as ApiError and answered by the
// handler boundary (routes.h).
#pragma once

#include "core/state.h"
#include "http/types.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

class Frame;  // access/route_table.h

namespace json = platform::json;

// ---------------------------------------------------------------------------------------------
// Route handlers (mounted by the projects router under
// /organizations/{organizationId}/projects/{projectId}/channels/{channelId})

// GET .../messages?before=&limit=
platform::http::Response list_channel_messages(Frame& f, AppState& state);
// POST .../messages {"content", "quotedMessageId"}
platform::http::Response post_channel_message(Frame& f, AppState& state);
// GET .../search?q=
platform::http::Response search_channel_messages(Frame& f, AppState& state);
// PATCH .../messages/{messageId} {"content"}
platform::http::Response edit_channel_message(Frame& f, AppState& state);
// DELETE .../messages/{messageId}
platform::http::Response delete_channel_message(Frame& f, AppState& state);
// GET .../messages/{messageId}/history
platform::http::Response list_message_edit_history(Frame& f, AppState& state);
// POST .../messages/{messageId}/forward {"targetChannelId"}
platform::http::Response forward_channel_message(Frame& f, AppState& state);
// POST .../messages/{messageId}/reactions {"emoji"}
platform::http::Response react_to_channel_message(Frame& f, AppState& state);
// GET .../messages/{messageId}/replies
platform::http::Response list_message_replies(Frame& f, AppState& state);
// POST .../messages/{messageId}/replies {"content", "quotedMessageId"}
platform::http::Response reply_to_channel_message(Frame& f, AppState& state);
// GET .../topics/{topicId}/replies
platform::http::Response list_topic_replies(Frame& f, AppState& state);
// POST .../topics/{topicId}/replies {"content", "quotedMessageId"}
platform::http::Response reply_to_topic(Frame& f, AppState& state);

// ---------------------------------------------------------------------------------------------
// Message JSON of a "ChannelMessage" row `m`

// The fields a channel message object can carry.
enum class MessageField {
  id,
  content,
  channel_id,
  author_id,
  parent_id,
  quoted_message_id,
  forwarded_from_id,
  created_at,
  edited_at,
  author,
  quoted_message,
  reactions,
  count,    // "_count": {"replies": n}
  replies,  // the newest reply's preview, at most one element
  // "reactions" as the viewer sees them: {emoji, count, reacted} per emoji in the order of its
  // first reaction (group_reactions); the viewer's id is the statement's third parameter.
  reaction_summaries,
};

// "json_build_object('<key>', <expression>, ...)" for the fields in order, to be selected from a
// statement whose message row has the alias m.
std::string channel_message_json_sql(const std::vector<MessageField>& fields);
// The same for field names ("id", "_count", ...); an unknown name throws std::logic_error
// "bilinmeyen alan <name>".
std::string channel_message_json_sql(const std::vector<std::string_view>& names);

// The field lists in use.
const std::vector<MessageField>& message_list_fields();    // a channel's pages
const std::vector<MessageField>& thread_reply_fields();    // reply lists
const std::vector<MessageField>& search_result_fields();   // search hits
const std::vector<MessageField>& posted_message_fields();  // a new top-level message, an edited one
const std::vector<MessageField>& posted_reply_fields();    // a new reply or topic reply
const std::vector<MessageField>& forwarded_copy_fields();  // a forwarded copy
const std::vector<MessageField>& edit_lookup_fields();     // the author's message before an edit

// The replies of one message, oldest first, with thread-reply fields and reactions grouped for
// the viewer. Checks nothing.
json::Value load_thread_replies_json(const AppState& state, const std::string& channel_id, const std::string& parent_id,
                                     const std::string& viewer_id);

// ---------------------------------------------------------------------------------------------
// Shared steps of the message routes

struct ChannelMessageRow {
  std::string id;
  std::string content;
  std::string author_id;
  std::optional<std::string> parent_id;
  std::int64_t created_at_ms = 0;  // milliseconds since 1970, UTC
};

// The message of the channel (only a top-level one when `top_level_only`).
std::optional<ChannelMessageRow> find_channel_message(const AppState& state, const std::string& message_id,
                                                      const std::string& channel_id, bool top_level_only);
// The body's non-empty "quotedMessageId" when it names a message of the channel; none without
// one; 404 QUOTED_MESSAGE_NOT_FOUND otherwise.
std::optional<std::string> check_quoted_message(const AppState& state, const json::Value& body,
                                                const std::string& channel_id);
std::int64_t count_replies(const AppState& state, const std::string& message_id);
// Inserts one message and returns its JSON built from the written row.
json::Value insert_channel_message(const AppState& state, const std::string& channel_id, const std::string& author_id,
                                   const std::string& content, const std::vector<MessageField>& fields,
                                   const std::optional<std::string>& parent_id,
                                   const std::optional<std::string>& quoted_message_id,
                                   const std::optional<std::string>& forwarded_from_id);
// 400 VALIDATION_ERROR for "content" (1 to 4000 visible characters), then "quotedMessageId"
// (absent, null or a text).
void read_message_content(const json::Value& body);
// True when the text addresses everybody ("@everyone" or "@here" not followed by an ASCII
// letter, digit or underscore).
bool addresses_everybody(std::string_view text);
// channel.view, message.send, then message.attach for the file marker and message.mention_all
// for @everyone / @here; PERMISSION_DENIED for the first one missing.
void check_send_permissions(const AppState& state, const std::string& channel_id, const std::string& organization_id,
                            const std::string& user_id, std::string_view content);
// MENTION activities for the mentioned users who may view the channel, a live channel of the live
// project `project_id` (established by the caller).
void notify_mentions(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& channel_id, const std::string& channel_name, const std::string& message_id,
                     const std::optional<std::string>& parent_id, const std::string& author_id,
                     std::string_view content);

}  // namespace kovra
