// Messages of project channels: reading pages, thread and forum topic replies, posting, replying,
// editing with an edit history, deleting, reacting, forwarding and search.
//
// Every handler authenticates first, then takes its path values, then its query values, then
// its JSON body; its own checks follow. Failures are thrown as ApiError and answered by the
// handler boundary (routes.h).
#pragma once

#include "core/state.h"
#include "http/types.h"

namespace kovra {

class Frame;  // access/route_table.h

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

}  // namespace kovra
