// The notice catalogue of the cluster bus (stream/cluster.h): every line one server sends the
// others, each kind one letter with the one function here that writes its line, and the list of
// kinds the bus checks at start (each listed kind has exactly one receiver: the bus itself or the
// module that registered it). Nothing else writes a line (tests/scripts/catalogues_test.sh holds
// it); a line is a JSON array whose first element is its letter.
#pragma once

#include "json/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

enum class ClusterNoticeKind : char {
  // Received by the bus itself.
  users = 'U',               // ["U", event, [user, ...], payload]: these users' sockets get the event
  organization = 'O',        // ["O", event, organization, payload]: the organization's room gets it
  channel_viewers = 'V',     // ["V", event, "o" or "p", organization or project, channel, payload]
  disconnect = 'D',          // ["D", user]: the user's sockets are disconnected (the server ban)
  presence = 'P',            // ["P", user, holds]: the sender holds sockets of the user, or no more
  user_state = 'S',          // ["S", user, stamp, idle, activity or null]: the user's idle mark and activity
  user_state_cleared = 'X',  // ["X", user, stamp]: the user's idle mark and activities are gone
  rows_rewritten = 'W',      // ["W"]: the sender wrote its socket rows again
  server_gone = 'G',         // ["G", server]: the sender took that silent server's sockets as closed
  leaving = 'L',             // ["L"]: the sender leaves the installation
  // Received by the modules that register them (ClusterBus::on).
  ban = 'B',                // ["B", {"userId", "banned"}]: a server ban was set or lifted
  settings_changed = 'F',   // ["F", null]: the shared settings file changed
  directory_changed = 'R',  // ["R", null]: the directory's shared file changed
  call_room = 'C',          // ["C", {"id", "v", "state"}]: a call room's row changed
};

// Every kind, in the order above: the bus's own first, the first BUS_NOTICE_KINDS of them.
inline constexpr std::size_t BUS_NOTICE_KINDS = 10;
inline constexpr std::array<ClusterNoticeKind, 14> CLUSTER_NOTICE_KINDS = {
    ClusterNoticeKind::users,
    ClusterNoticeKind::organization,
    ClusterNoticeKind::channel_viewers,
    ClusterNoticeKind::disconnect,
    ClusterNoticeKind::presence,
    ClusterNoticeKind::user_state,
    ClusterNoticeKind::user_state_cleared,
    ClusterNoticeKind::rows_rewritten,
    ClusterNoticeKind::server_gone,
    ClusterNoticeKind::leaving,
    ClusterNoticeKind::ban,
    ClusterNoticeKind::settings_changed,
    ClusterNoticeKind::directory_changed,
    ClusterNoticeKind::call_room,
};

// The listed kind a line's first element names; none for any other text.
std::optional<ClusterNoticeKind> cluster_notice_kind(std::string_view letter);
// The kind's letter, as a line names it.
std::string cluster_notice_letter(ClusterNoticeKind kind);

// One line, made only by the functions below.
class ClusterNotice {
 public:
  // Payloads are an event's value, or its JSON text already written.
  static ClusterNotice users(std::string_view event, const std::vector<std::string_view>& user_ids,
                             const json::Value& payload);
  static ClusterNotice users(std::string_view event, const std::vector<std::string_view>& user_ids,
                             std::string_view payload_json);
  static ClusterNotice organization(std::string_view event, std::string_view organization_id,
                                    const json::Value& payload);
  // `project`: the scope is a project established by the sender ("p"), else an organization ("o").
  static ClusterNotice channel_viewers(std::string_view event, bool project, std::string_view scope_id,
                                       std::string_view channel_id, const json::Value& payload);
  static ClusterNotice disconnect(std::string_view user_id);
  static ClusterNotice presence(std::string_view user_id, bool holds);
  static ClusterNotice user_state(std::string_view user_id, std::int64_t stamp, bool idle,
                                  std::optional<std::string_view> activity_json);
  static ClusterNotice user_state_cleared(std::string_view user_id, std::int64_t stamp);
  static ClusterNotice rows_rewritten();
  static ClusterNotice server_gone(std::string_view server_id);
  static ClusterNotice leaving();
  static ClusterNotice ban(std::string_view user_id, bool banned);
  static ClusterNotice settings_changed();
  static ClusterNotice directory_changed();
  static ClusterNotice call_room(std::string_view room_id, std::int64_t version, std::string_view state_json);

  ClusterNoticeKind kind() const { return kind_; }
  const std::string& line() const { return line_; }
  std::string take() && { return std::move(line_); }

 private:
  ClusterNotice(ClusterNoticeKind kind, std::string line) : kind_(kind), line_(std::move(line)) {}
  ClusterNoticeKind kind_;
  std::string line_;
};

}  // namespace kovra
