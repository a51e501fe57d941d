// The stream's small look-ups: membership, names and cards, a conversation's pair, a cursor's
// document.
#include "stream/lookup_store.h"

#include "core/sql.h"

namespace kovra {

// Answers the stream's questions about users, conversations and documents with one parameterized
// query each and keeps nothing between calls. A missing row becomes false or an empty optional, so
// callers can't tell an unknown conversation or document from one the user may not reach. Those
// access rules sit in the WHERE clauses, not in code after the fetch. Columns are read by
// position, so a SELECT list and the reads below it must change together.
bool lookup_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  return state.db
      ->fetch_optional(R"(SELECT 1 FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $2)",
                       {organization_id, user_id})
      .has_value();
}

std::optional<std::string> lookup_display_name(const AppState& state, const std::string& user_id) {
  if (auto row = state.db->fetch_optional(R"(SELECT "displayName" FROM "User" WHERE "id" = $1)", {user_id}))
    return row->str(0);
  return std::nullopt;
}

std::optional<CursorSender> lookup_cursor_sender(const AppState& state, const std::string& user_id) {
  auto row = state.db->fetch_optional(R"(SELECT "displayName", "avatarUrl" FROM "User" WHERE "id" = $1)", {user_id});
  if (!row) return std::nullopt;
  return CursorSender{row->str(0), row->opt(1)};
}

std::optional<LibraryAnnouncer> lookup_library_announcer(const AppState& state, const std::string& user_id) {
  auto row = state.db->fetch_optional(
      R"(SELECT "id", "username", "displayName", "avatarUrl", "statusPreference" FROM "User" WHERE "id" = $1)",
      {user_id});
  if (!row) return std::nullopt;
  return LibraryAnnouncer{row->str(0), row->str(1), row->str(2), row->opt(3), row->str(4)};
}

std::optional<std::pair<std::string, std::string>> lookup_typing_pair(const AppState& state,
                                                                      const std::string& conversation_id,
                                                                      const std::string& user_id) {
  // The pair keeps column order, whichever side asked: with "userAId" u1 and "userBId" u2, a call
  // for u2 still returns (u1, u2).
  if (auto row = state.db->fetch_optional(R"(SELECT "userAId", "userBId" FROM "DirectConversation"
                                                  WHERE "id" = $1 AND ("userAId" = $2 OR "userBId" = $2) LIMIT 1)",
                                          {conversation_id, user_id}))
    return std::make_pair(row->str(0), row->str(1));
  return std::nullopt;
}

std::optional<CursorDocument> lookup_cursor_document(const AppState& state, const std::string& document_id,
                                                     const std::string& project_id, const std::string& organization_id,
                                                     const std::string& user_id) {
  // EXISTS tests the user's permission without multiplying the document's row by its permissions.
  // json_agg over no rows yields NULL, which COALESCE turns into an empty array, so a document
  // shared with nobody still reads as a list.
  auto row = state.db->fetch_optional(
      R"(SELECT d."ownerId",
                      COALESCE((SELECT json_agg(p."userId") FROM "DocumentPermission" p WHERE p."documentId" = d."id"),
                               '[]'::json)::text
               FROM "ProjectDocument" d
               JOIN "Project" pr ON pr."id" = d."projectId"
               WHERE d."id" = $1 AND d."projectId" = $2 AND pr."organizationId" = $3 AND pr."deletedAt" IS NULL
                 AND (d."ownerId" = $4
                      OR EXISTS (SELECT 1 FROM "DocumentPermission" p WHERE p."documentId" = d."id" AND p."userId" = $4)))",
      {document_id, project_id, organization_id, user_id});
  if (!row) return std::nullopt;
  // The holders come from "DocumentPermission" alone, so the owner is among them only with a
  // permission row of their own.
  return CursorDocument{row->str(0), parse_json_text_array(row->text(1))};
}

}  // namespace kovra
