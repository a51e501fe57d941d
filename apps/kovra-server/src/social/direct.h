// Direct conversations of two users inside an organization (home scope, or tied to a project both
// belong to) and their messages, read marks, hidden state and reactions: the conversation gate and
// the routes. Their statements are in social/direct_store.h.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"
#include "social/direct_store.h"
#include "stream/server_events.h"

#include <optional>
#include <string>

namespace kovra {

// 404 ORGANIZATION_NOT_FOUND unless the user is a member of the organization.
void require_direct_member(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The caller's conversation with that id in the organization: 404 CONVERSATION_NOT_FOUND when it
// is not one, 403 PROJECT_CONVERSATION_CLOSED (safe) for a project conversation whose project is
// gone or lacks one of the two.
DirectParticipants load_direct_conversation(const AppState& state, const std::string& conversation_id,
                                            const std::string& organization_id, const std::string& caller_id);

// Sends the event to both participants.
void emit_to_participants(const AppState& state, const DirectParticipants& participants, const ServerEvent& event);

// GET and POST /organizations/{organizationId}/direct and the conversation routes under it.
platform::http::Router direct_router(const AppState& state);

}  // namespace kovra
