// Activity feed records: the role gate, mentions, and the writer of "Activity" rows.
#include "projects/activity.h"

#include "access/perm.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "stream/emit.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace kovra {

namespace {

bool is_handle_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

std::vector<std::string> parse_mentions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@') {
      ++i;
      continue;
    }
    std::size_t start = i + 1;
    std::size_t end = start;
    while (end < text.size() && is_handle_byte(static_cast<unsigned char>(text[end]))) ++end;
    if (end == start) {
      i = start;
      continue;
    }
    std::string handle;
    handle.reserve(end - start + 1);
    for (std::size_t k = start; k < end; ++k) {
      char c = text[k];
      if (c == 'I') {
        handle += "\xC4\xB1";  // U+0131 dotless i
      } else if (c >= 'A' && c <= 'Z') {
        handle.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        handle.push_back(c);
      }
    }
    if (std::find(out.begin(), out.end(), handle) == out.end()) out.push_back(std::move(handle));
    i = end;
  }
  return out;
}

std::vector<std::string> resolve_mentions(const AppState& state, const std::string& organization_id,
                                          const std::string& project_id, std::string_view text) {
  // The handles are already lower case: the full lower-case mapping changes none of the
  // characters a handle can hold.
  std::vector<std::string> handles = parse_mentions(text);
  std::vector<std::string> out;
  if (handles.empty()) return out;
  const std::string list = pg::text_array(handles);
  pg::Lease db = sql_lease(state);
  std::unordered_set<std::string> seen;
  for (const auto& row : sql_all(db,
                                 R"(SELECT m."userId" FROM "ProjectMember" m
              JOIN "User" u ON u.id = m."userId"
              JOIN "Project" p ON p.id = m."projectId"
              WHERE m."projectId" = $3 AND p."organizationId" = $1 AND lower(u.username) = ANY($2::text[]))",
                                 {organization_id, list, project_id})) {
    if (seen.insert(row.str(0)).second) out.push_back(row.str(0));
  }
  for (const auto& row :
       sql_all(db,
               R"(SELECT gm."userId" FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
              WHERE g."organizationId" = $1 AND g."projectId" = $3 AND g.handle = ANY($2::text[]))",
               {organization_id, list, project_id})) {
    if (seen.insert(row.str(0)).second) out.push_back(row.str(0));
  }
  return out;
}

NewActivity new_activity_default() { return NewActivity{}; }

const char* const ACTIVITY_JSON_SQL =
    R"(json_build_object('id', a.id, 'organizationId', a."organizationId", 'userId', a."userId",
         'actorId', a."actorId", 'kind', a.kind, 'projectId', a."projectId", 'channelId', a."channelId",
         'channelName', a."channelName", 'groupId', a."groupId", 'groupName', a."groupName",
         'boardId', a."boardId", 'taskId', a."taskId", 'documentId', a."documentId",
         'messageId', a."messageId", 'parentId', a."parentId", 'emoji', a.emoji, 'preview', a.preview,
         'readAt', to_char(a."readAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'createdAt', to_char(a."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'actor', (SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName")
                   FROM "User" u WHERE u.id = a."actorId")))";

std::string_view activity_preview_source(std::string_view text) {
  // Once the collapsed text passes 140 units, what follows cannot change its first 140.
  std::size_t units = 0;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    if (is_unicode_white_space(cp)) {
      pending_blank = units > 0;
      continue;
    }
    units += (pending_blank ? 1 : 0) + (cp > 0xFFFF ? 2 : 1);
    pending_blank = false;
    if (units > 140) return text.substr(0, i);
  }
  return text;
}

std::string activity_preview(std::string_view full_text) {
  const std::string_view text = activity_preview_source(full_text);
  std::string collapsed;
  collapsed.reserve(text.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (is_unicode_white_space(cp)) {
      pending_blank = !collapsed.empty();
      continue;
    }
    if (pending_blank) collapsed.push_back(' ');
    pending_blank = false;
    collapsed.append(text.substr(start, i - start));
  }
  return truncate_utf16(collapsed, 140);
}

void create_activity(const AppState& state, std::vector<NewActivity> records) {
  static const std::string sql = join_sql({
      R"(WITH a AS (
           INSERT INTO "Activity" (id, "organizationId", "userId", "actorId", kind, preview, "projectId", "channelId",
             "channelName", "groupId", "groupName", "boardId", "taskId", "documentId", "messageId", "parentId", emoji,
             "createdAt")
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18::timestamp)
           RETURNING *)
         SELECT )",
      ACTIVITY_JSON_SQL, " FROM a"});
  try {
    for (auto& r : records) {
      if (r.user_id.empty() || r.user_id == r.actor_id) continue;
      auto row = state.db->fetch_optional(sql, {random_uuid_v4(), r.organization_id, r.user_id, r.actor_id, r.kind,
                                                activity_preview(r.preview), r.project_id, r.channel_id, r.channel_name,
                                                r.group_id, r.group_name, r.board_id, r.task_id, r.document_id,
                                                r.message_id, r.parent_id, r.emoji, utc_now_millis_text()});
      if (!row) return;
      emit_to_users(state, {r.user_id}, events::activity_new(parse_db_json(row->text(0))));
    }
  } catch (const std::exception&) {
    // A failed record ends the call; the rows written so far stay and the caller carries on.
  }
}

}  // namespace kovra
