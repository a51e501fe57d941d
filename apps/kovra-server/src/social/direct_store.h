// The statements of direct conversations and their messages: the conversation JSON as one
// participant sees it, the open condition of a project conversation, the message JSON, the read
// marks and the hidden flags.
//
// The pair of a conversation is stored ordered by bytes: "userAId" is the smaller id. Each user
// has his own side (last-read time, hidden flag) in the A or B columns.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A conversation of the caller as the gate of the message routes reads it.
struct DirectConversationRow {
  DirectParticipants participants;
  bool open = false;  // a home conversation, or one of a live project both users belong to
};

// The caller's conversation with that id in the organization, open or not; none when it is not
// one.
std::optional<DirectConversationRow> find_direct_conversation(const AppState& state, const std::string& conversation_id,
                                                              const std::string& organization_id,
                                                              const std::string& caller_id);

// The project of the caller's conversation with that id in the organization, open or not.
struct DirectConversationProject {
  std::optional<std::string> project_id;  // none for a home conversation
};
std::optional<DirectConversationProject> find_direct_conversation_project(const AppState& state,
                                                                          const std::string& conversation_id,
                                                                          const std::string& organization_id,
                                                                          const std::string& caller_id);

// The DirectConversationJson (with its unread count) of the pair's conversation as `viewer_id`
// sees it: the one of the project, or the home conversation of the organization.
std::optional<json::Value> find_project_conversation_json(const AppState& state, const std::string& viewer_id,
                                                          const std::string& project_id, const std::string& user_a_id,
                                                          const std::string& user_b_id);
std::optional<json::Value> find_home_conversation_json(const AppState& state, const std::string& viewer_id,
                                                       const std::string& organization_id, const std::string& user_a_id,
                                                       const std::string& user_b_id);

// Inserts the conversation of the ordered pair, created now, and returns its DirectConversationJson
// ("unread" 0) as `viewer_id` sees it; none, with nothing written, when the pair has its
// conversation in that scope already (one opened since the caller looked).
std::optional<json::Value> insert_direct_conversation(const AppState& state, const std::string& viewer_id,
                                                      const std::string& id, const std::string& organization_id,
                                                      const std::optional<std::string>& project_id,
                                                      const std::string& user_a_id, const std::string& user_b_id);

// The rows of the viewer's open conversations in the organization, most recently updated first:
// those of the project `project_id` unless it is empty, only the home ones with `home_only`.
std::vector<pg::Row> list_direct_conversation_rows(const AppState& state, const std::string& viewer_id,
                                                   const std::string& organization_id, const std::string& project_id,
                                                   bool home_only);

// Sets the last-read time of the viewer's side (A when `viewer_is_a`) to `read_at` and the
// conversation's "updatedAt" to `updated_at` (timestamp parameters).
void record_direct_read_mark(const AppState& state, const std::string& conversation_id, bool viewer_is_a,
                             const std::string& read_at, const std::string& updated_at);

// Sets the user's hidden flag of the conversation; hiding also marks it read for him.
void update_conversation_hidden(const AppState& state, const std::string& conversation_id, const std::string& user_id,
                                bool hidden);

// A page of the conversation's message rows, newest first: at most `limit`, those created before
// `before` when it is given, leaving out the authors the viewer blocks.
std::vector<pg::Row> direct_message_page(const AppState& state, const std::string& conversation_id,
                                         const std::string& viewer_id, std::int64_t limit,
                                         const std::optional<std::string>& before);

// Whether the message belongs to the conversation.
bool direct_message_in_conversation(const AppState& state, const std::string& message_id,
                                    const std::string& conversation_id);

// Stores the message, created now, as given and returns its JSON.
json::Value insert_direct_message(const AppState& state, const std::string& conversation_id,
                                  const std::string& author_id, const std::string& content,
                                  const std::optional<std::string>& quoted_message_id);

// After a message of the sender: the conversation's "updatedAt" and the sender's last-read time
// (side A when `sender_is_a`) become `now`, and it shows again on both sides.
void touch_direct_conversation_sent(const AppState& state, const std::string& conversation_id, const std::string& now,
                                    bool sender_is_a);

// Sets the content of the author's own message of the conversation, edited now, and returns its
// JSON; none when the conversation has no such message of his.
std::optional<json::Value> update_direct_message(const AppState& state, const std::string& message_id,
                                                 const std::string& conversation_id, const std::string& author_id,
                                                 const std::string& content);

// The author of the conversation's message; none when the conversation has no such message.
std::optional<std::string> direct_message_author(const AppState& state, const std::string& message_id,
                                                 const std::string& conversation_id);

// Deletes the message; false when it is gone already.
bool delete_direct_message_row(const AppState& state, const std::string& message_id);

}  // namespace kovra
