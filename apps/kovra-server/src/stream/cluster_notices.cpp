// The lines of the cluster bus, each written by the one function of its kind.
#include "stream/cluster_notices.h"

#include "core/body.h"

#include <algorithm>
#include <utility>

namespace kovra {

namespace {

// The opening of a line: "[" and the kind's letter as a JSON string.
std::string opened(ClusterNoticeKind kind) {
  // The array is left open: opened(ClusterNoticeKind::users) gives ["U" and each writer must add
  // the closing bracket itself, after its last element.
  std::string line = "[";
  json::write_string(line, cluster_notice_letter(kind));
  return line;
}

// The comma goes in front of the element, which works because a line already starts with its
// letter: ["D" with the text 7 becomes ["D","7". The text is written as a JSON string, so quotes
// inside it cannot end the element early.
void add_text(std::string& line, std::string_view text) {
  line += ',';
  json::write_string(line, text);
}

// A "U" line up to its payload.
std::string users_head(std::string_view event, const std::vector<std::string_view>& user_ids) {
  // The result ends in a comma, so the caller must append exactly one JSON value and the closing
  // bracket. Event e for users a and b gives ["U","e",["a","b"], and an empty list gives [] in the
  // same place.
  std::string line = opened(ClusterNoticeKind::users);
  add_text(line, event);
  line += ",[";
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    if (i) line += ',';
    json::write_string(line, user_ids[i]);
  }
  line += "],";
  return line;
}

}  // namespace

std::optional<ClusterNoticeKind> cluster_notice_kind(std::string_view letter) {
  // Rules out empty text before front() is read, and keeps a longer text such as "UU" from passing
  // as "U".
  if (letter.size() != 1) return std::nullopt;
  // The cast accepts any character, so the value means nothing until it is found in the list. A
  // kind added to the enum but not to CLUSTER_NOTICE_KINDS can be written but is not recognized
  // here.
  const auto it = std::find(CLUSTER_NOTICE_KINDS.begin(), CLUSTER_NOTICE_KINDS.end(),
                            static_cast<ClusterNoticeKind>(letter.front()));
  if (it == CLUSTER_NOTICE_KINDS.end()) return std::nullopt;
  return *it;
}

// The enum's value is the letter itself, so changing a value changes what goes over the bus.
std::string cluster_notice_letter(ClusterNoticeKind kind) { return std::string(1, static_cast<char>(kind)); }

ClusterNotice ClusterNotice::users(std::string_view event, const std::vector<std::string_view>& user_ids,
                                   const json::Value& payload) {
  std::string line = users_head(event, user_ids);
  json::write_to(line, payload);
  line += ']';
  return {ClusterNoticeKind::users, std::move(line)};
}

// For a payload that is already encoded, as forward_to_listed has with a JsonText: it is not
// encoded a second time.
ClusterNotice ClusterNotice::users(std::string_view event, const std::vector<std::string_view>& user_ids,
                                   std::string_view payload_json) {
  std::string line = users_head(event, user_ids);
  // Appended without a check, so it must be one complete JSON value; an empty text would leave a
  // comma before the bracket and make the whole line invalid JSON.
  line += payload_json;
  line += ']';
  return {ClusterNoticeKind::users, std::move(line)};
}

ClusterNotice ClusterNotice::organization(std::string_view event, std::string_view organization_id,
                                          const json::Value& payload) {
  std::string line = opened(ClusterNoticeKind::organization);
  add_text(line, event);
  add_text(line, organization_id);
  line += ',';
  json::write_to(line, payload);
  line += ']';
  return {ClusterNoticeKind::organization, std::move(line)};
}

// deliver_channel_notice reads this line by position (event 1, scope kind 2, scope 3, channel 4,
// payload 5) and drops one with fewer than six elements, so a change of order must be made on both
// sides.
ClusterNotice ClusterNotice::channel_viewers(std::string_view event, bool project, std::string_view scope_id,
                                             std::string_view channel_id, const json::Value& payload) {
  std::string line = opened(ClusterNoticeKind::channel_viewers);
  add_text(line, event);
  add_text(line, project ? "p" : "o");
  add_text(line, scope_id);
  add_text(line, channel_id);
  line += ',';
  json::write_to(line, payload);
  line += ']';
  return {ClusterNoticeKind::channel_viewers, std::move(line)};
}

ClusterNotice ClusterNotice::disconnect(std::string_view user_id) {
  std::string line = opened(ClusterNoticeKind::disconnect);
  add_text(line, user_id);
  line += ']';
  return {ClusterNoticeKind::disconnect, std::move(line)};
}

ClusterNotice ClusterNotice::presence(std::string_view user_id, bool holds) {
  std::string line = opened(ClusterNoticeKind::presence);
  add_text(line, user_id);
  // The flag is a bare JSON boolean, not a string, and the same literal closes the array.
  line += holds ? ",true]" : ",false]";
  return {ClusterNoticeKind::presence, std::move(line)};
}

// The line has five elements whatever is passed: user 7, stamp 5, idle and without an activity
// gives ["S","7",5,true,null].
ClusterNotice ClusterNotice::user_state(std::string_view user_id, std::int64_t stamp, bool idle,
                                        std::optional<std::string_view> activity_json) {
  std::string line = opened(ClusterNoticeKind::user_state);
  add_text(line, user_id);
  line += ',' + std::to_string(stamp) + (idle ? ",true," : ",false,");
  // An activity is spliced in as it is and must be valid JSON text; null holds its place when
  // there is none.
  line += activity_json ? *activity_json : std::string_view("null");
  line += ']';
  return {ClusterNoticeKind::user_state, std::move(line)};
}

ClusterNotice ClusterNotice::user_state_cleared(std::string_view user_id, std::int64_t stamp) {
  std::string line = opened(ClusterNoticeKind::user_state_cleared);
  add_text(line, user_id);
  line += ',' + std::to_string(stamp) + ']';
  return {ClusterNoticeKind::user_state_cleared, std::move(line)};
}

ClusterNotice ClusterNotice::rows_rewritten() {
  return {ClusterNoticeKind::rows_rewritten, opened(ClusterNoticeKind::rows_rewritten) + ']'};
}

ClusterNotice ClusterNotice::server_gone(std::string_view server_id) {
  std::string line = opened(ClusterNoticeKind::server_gone);
  add_text(line, server_id);
  line += ']';
  return {ClusterNoticeKind::server_gone, std::move(line)};
}

ClusterNotice ClusterNotice::leaving() {
  return {ClusterNoticeKind::leaving, opened(ClusterNoticeKind::leaving) + ']'};
}

// Like the other kinds that modules register, this one carries a single payload after the letter,
// so both fields go into one object.
ClusterNotice ClusterNotice::ban(std::string_view user_id, bool banned) {
  std::string line = opened(ClusterNoticeKind::ban) + ',';
  json::write_to(line, json_object({{"userId", std::string(user_id)}, {"banned", banned}}));
  line += ']';
  return {ClusterNoticeKind::ban, std::move(line)};
}

// The null fills the payload's place, so the line has two elements like those of the other
// registered kinds.
ClusterNotice ClusterNotice::settings_changed() {
  return {ClusterNoticeKind::settings_changed, opened(ClusterNoticeKind::settings_changed) + ",null]"};
}

ClusterNotice ClusterNotice::directory_changed() {
  return {ClusterNoticeKind::directory_changed, opened(ClusterNoticeKind::directory_changed) + ",null]"};
}

// The object is put together by hand so that the state, already JSON text, need not be parsed:
// room r at version 3 with state {} gives ["C",{"id":"r","v":3,"state":{}}]. An empty state text
// would break the line.
ClusterNotice ClusterNotice::call_room(std::string_view room_id, std::int64_t version, std::string_view state_json) {
  std::string line = opened(ClusterNoticeKind::call_room) + ",{\"id\":";
  json::write_string(line, room_id);
  line += ",\"v\":" + std::to_string(version) + ",\"state\":";
  line += state_json;
  line += "}]";
  return {ClusterNoticeKind::call_room, std::move(line)};
}

}  // namespace kovra
