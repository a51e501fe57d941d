// The pieces of the administration views: the caller's permissions, channel viewers, the member
// list and the size of the uploads folder.
#include "admin/admin_views_json.h"

#include "core/body.h"
#include "core/error.h"
#include "core/js.h"
#include "uploads/uploads.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace kovra {

namespace {

// Turns the rows and maps gathered for the administration views into JSON and measures the uploads
// folder. VisibleRows and next_visible_user_id work as a pair: the first finds the flag set of
// each member row, the second walks the rows with a cursor that the caller holds. The member list
// is made by merging per-user lists into each member's object, which empties the maps passed in.
json::Value access_role_json(const AccessRole& role) {
  return json_object({{"id", role.id},
                      {"handle", role.handle},
                      {"name", role.name},
                      {"color", text_or_null(role.color)},
                      {"everyone", role.everyone},
                      {"founder", role.founder},
                      {"permissions", json::Value(role.permissions)}});
}

}  // namespace

json::Value build_channel_permissions_json(ChannelPermissionMap channels) {
  json::Value out = json::Value::object();
  for (auto& [channel_id, keys] : channels) json::append_member(out, channel_id, json::Value(keys));
  return out;
}

json::Value build_my_permissions_json(const ProjectAccess& access, const std::string& project_id,
                                      ChannelPermissionMap channels) {
  json::Value roles = json::Value::array();
  for (const auto& role : access.roles) roles.push_back(access_role_json(role));
  return json_object({{"projectId", project_id},
                      {"owner", access.owner},
                      {"permissions", json::Value(access.permissions)},
                      {"roles", std::move(roles)},
                      {"allow", json::Value(access.allow)},
                      {"deny", json::Value(access.deny)},
                      {"channels", build_channel_permissions_json(std::move(channels))}});
}

// sets[k] belongs to rows[k], and a member without a set gets a null pointer. The pointers lead
// into visible, which has to outlive this object.
VisibleRows::VisibleRows(const std::vector<AccessMemberRow>& rows, const VisibleChannels& visible) {
  sets.reserve(rows.size());
  for (const auto& row : rows) {
    auto it = visible.by_member.find(row.user_id);
    sets.push_back(it == visible.by_member.end() ? nullptr : &it->second);
  }
}

std::optional<std::string_view> next_visible_user_id(const std::vector<AccessMemberRow>& rows, std::size_t& cursor,
                                                     const VisibleRows& visible, std::size_t channel) {
  while (cursor < rows.size()) {
    // The cursor moves on before the test, so the next call resumes after the returned row. With
    // flags yes, no, yes the calls return row 0, row 2 and then nullopt. The returned view points
    // into rows.
    const std::size_t k = cursor++;
    const std::vector<bool>* set = visible.sets[k];
    // A member without a set, or with a set too short for this channel, counts as not seeing it.
    if (set && channel < set->size() && (*set)[channel]) return rows[k].user_id;
  }
  return std::nullopt;
}

json::Value build_admin_member_json(std::vector<AdminMemberRow> rows,
                                    std::unordered_map<std::string, json::Value> roles_by_user,
                                    std::unordered_map<std::string, json::Value> groups_by_user,
                                    const std::unordered_map<std::string, std::int64_t>& message_counts) {
  // Moves the list out of the map, so each user id may occur only once in rows. A user without an
  // entry gets an empty array.
  auto take = [](std::unordered_map<std::string, json::Value>& lists, const std::string& user_id) {
    auto it = lists.find(user_id);
    return it == lists.end() ? json::Value::array() : std::move(it->second);
  };
  json::Value out = json::Value::array();
  for (auto& row : rows) {
    auto count = message_counts.find(row.user_id);
    std::vector<std::pair<std::string, json::Value>> fields;
    fields.emplace_back("owner", row.owner);
    fields.emplace_back("roles", take(roles_by_user, row.user_id));
    fields.emplace_back("groups", take(groups_by_user, row.user_id));
    fields.emplace_back("joinedAt", std::move(row.joined_at));
    fields.emplace_back("channelMessages", count == message_counts.end() ? std::int64_t{0} : count->second);
    out.push_back(extend_json_object(std::move(row.user), std::move(fields)));
  }
  return out;
}

json::Value measure_upload_usage(const AppState& state) {
  namespace fs = std::filesystem;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  try {
    std::error_code ec;
    fs::directory_iterator it(upload_dir(state), ec);
    // Looks at the folder's own entries and does not descend. An error while stepping ends the
    // walk and keeps what was counted so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Each entry has its own error code, so a file that vanishes during the walk is skipped
      // without ending the loop.
      std::error_code entry_ec;
      const fs::file_status status = fs::status(it->path(), entry_ec);
      if (entry_ec || !fs::is_regular_file(status)) continue;
      const std::uintmax_t size = fs::file_size(it->path(), entry_ec);
      if (entry_ec) continue;
      files += 1;
      bytes += size;
    }
  } catch (const std::exception&) {
    // After an exception both figures go back to zero, so no partial total is reported and the
    // overview is still answered.
    bytes = 0;
    files = 0;
  }
  return json_object({{"bytes", bytes}, {"files", files}});
}

}  // namespace kovra
