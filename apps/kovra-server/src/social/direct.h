// Direct conversations of two users inside an organization (home scope, or tied to a project both
// belong to) and their messages, read marks, hidden state and reactions.
//
// The pair of a conversation is stored ordered by bytes: "userAId" is the smaller id. Each user
// has his own side (last-read time, hidden flag) in the A or B columns.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"
#include "stream/events.h"

#include <optional>
#include <string>

namespace kovra {

namespace json = platform::json;

// The stored pair and the project of one conversation.
struct DirectParticipants {
  std::string user_a_id;
  std::string user_b_id;
  std::optional<std::string> project_id;  // none for a home conversation

  // The participant who is not `user_id`.
  const std::string& other_than(const std::string& user_id) const {
    return user_id == user_a_id ? user_b_id : user_a_id;
  }
};

// 404 ORGANIZATION_NOT_FOUND unless the user is a member of the organization.
void require_direct_member(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The caller's conversation with that id in the organization: 404 CONVERSATION_NOT_FOUND when it
// is not one, 403 PROJECT_CONVERSATION_CLOSED (safe) for a project conversation whose project is
// gone or lacks one of the two.
DirectParticipants load_direct_conversation(const AppState& state, const std::string& conversation_id,
                                            const std::string& organization_id, const std::string& caller_id);

// Sends the event to both participants.
void emit_to_participants(const AppState& state, const DirectParticipants& participants, const ServerEvent& event);

// Sets the user's hidden flag of the conversation; hiding also marks it read for him.
void update_conversation_hidden(const AppState& state, const std::string& conversation_id, const std::string& user_id,
                                bool hidden);

// GET and POST /organizations/{organizationId}/direct and the conversation routes under it.
platform::http::Router direct_router(const AppState& state);

}  // namespace kovra
