// The small pieces every client-event handler shares: the socket's user, acknowledgements, payload
// fields, the logging of a dropped step and the look-ups of membership, names and preferences.
#include "stream/client_event.h"

#include "core/body.h"
#include "core/error.h"
#include "log/log.h"
#include "stream/lookup_store.h"
#include "stream/presence.h"
#include "stream/presence_store.h"
#include "stream/stream_internal.h"

namespace kovra {

void log_dropped(const std::exception& dropped) {
  if (dynamic_cast<const ApiError*>(&dropped)) return;
  platform::log::warn("kovra_server::stream", std::string("adım başarısız, sonucu bırakıldı: ") + dropped.what());
}

namespace stream_internal {

// The "statusPreference" of a user; none when the row is missing or cannot be read.
std::optional<std::string> status_preference(const AppState& state, const std::string& user_id) {
  std::optional<std::string> pref;
  attempt([&] { pref = read_presence_preference(state, user_id); });
  return pref;
}

}  // namespace stream_internal

std::optional<std::string> socket_user_id(const sio::Socket& socket) { return socket.data<std::string>(); }

void ack_ok(const sio::Ack& ack, bool ok) {
  if (ack.wanted()) ack(sio::Args{json_object({{"ok", ok}})});
}

void ack_json(const sio::Ack& ack, json::Value body) {
  if (ack.wanted()) ack(sio::Args{std::move(body)});
}

const json::Value* payload_field(const json::Value* payload, std::string_view key) {
  return payload ? find_member(*payload, key) : nullptr;
}

bool is_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  bool member = false;
  attempt([&] { member = lookup_organization_member(state, organization_id, user_id); });
  return member;
}

std::optional<std::string> display_name(const AppState& state, const std::string& user_id) {
  {
    std::lock_guard lock(state.presence->mu);
    auto it = state.presence->display_names.find(user_id);
    if (it != state.presence->display_names.end() && !it->second.empty()) return it->second;
  }
  std::optional<std::string> name;
  attempt([&] { name = lookup_display_name(state, user_id); });
  if (!name) return std::nullopt;
  std::lock_guard lock(state.presence->mu);
  state.presence->display_names[user_id] = *name;
  return name;
}

}  // namespace kovra
