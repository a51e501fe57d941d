// The stream's small look-ups: an organization's membership, a user's name and card, the pair of
// a direct conversation, and the document a cursor is shown in with the users who hold it.
#pragma once

#include "core/state.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

// Whether the user has a row in "OrganizationMember".
bool lookup_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id);
// The user's "displayName"; none without a row.
std::optional<std::string> lookup_display_name(const AppState& state, const std::string& user_id);

// The name and avatar a document cursor is shown with.
struct CursorSender {
  std::string display_name;
  std::optional<std::string> avatar_url;
};
std::optional<CursorSender> lookup_cursor_sender(const AppState& state, const std::string& user_id);

// The card of a user who announces a library, with their stored preference.
struct LibraryAnnouncer {
  std::string id;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::string status_preference;
};
std::optional<LibraryAnnouncer> lookup_library_announcer(const AppState& state, const std::string& user_id);

// The two users ("userAId", "userBId") of the direct conversation a typing relay names, when
// `user_id` is one of them.
std::optional<std::pair<std::string, std::string>> lookup_typing_pair(const AppState& state,
                                                                      const std::string& conversation_id,
                                                                      const std::string& user_id);

// A document of a live project of the organization, as `user_id` may reach it (its owner or a
// holder of a document permission): its owner and the holders of its permissions.
struct CursorDocument {
  std::string owner;
  std::vector<std::string> holders;
};
std::optional<CursorDocument> lookup_cursor_document(const AppState& state, const std::string& document_id,
                                                     const std::string& project_id, const std::string& organization_id,
                                                     const std::string& user_id);

}  // namespace kovra
