// Presence: the registry's look-ups, the publication of a user's status in batches, and the
// presence events of "/stream" with the organization rooms and their snapshot.
#include "stream/presence.h"

#include "access/blocks.h"
#include "access/perm.h"
#include "core/body.h"
#include "core/js.h"
#include "stream/client_event.h"
#include "stream/cluster.h"
#include "stream/emit.h"
#include "stream/payload.h"
#include "stream/presence_store.h"
#include "stream/stream_internal.h"

#include <unordered_map>
#include <unordered_set>

namespace kovra {

// ---- presence registry -----------------------------------------------------------------------

const std::unordered_set<std::string_view>& OnlineUsers::index() const {
  std::call_once(indexed_, [this] { index_ = std::unordered_set<std::string_view>(ids.begin(), ids.end()); });
  return index_;
}

bool PresenceRegistry::connected_locked(const std::string& user_id) const {
  if (auto it = connections.find(user_id); it != connections.end() && it->second > 0) return true;
  return remote.contains(user_id);
}

std::vector<std::string> PresenceRegistry::online_user_ids() { return online_users()->ids; }

std::shared_ptr<const OnlineUsers> PresenceRegistry::online_users() {
  std::lock_guard lock(mu);
  return online_users_locked();
}

std::vector<std::string> PresenceRegistry::local_ids_locked() const {
  std::vector<std::string> ids;
  ids.reserve(connections.size());
  for (const auto& [id, count] : connections)
    if (count > 0) ids.push_back(id);
  return ids;
}

std::shared_ptr<const OnlineUsers> PresenceRegistry::online_users_locked() {
  if (!online_) {
    std::vector<std::string> ids = local_ids_locked();
    for (const auto& [id, servers] : remote)
      if (auto it = connections.find(id); it == connections.end() || it->second == 0) ids.push_back(id);
    online_ = std::make_shared<const OnlineUsers>(std::move(ids));
  }
  return online_;
}

std::shared_ptr<const OnlineUsers> PresenceRegistry::local_online_users() {
  std::lock_guard lock(mu);
  if (!local_online_) local_online_ = std::make_shared<const OnlineUsers>(local_ids_locked());
  return local_online_;
}

std::optional<json::Value> PresenceRegistry::activity_for(const std::string& user_id) const {
  for (const auto& [id, activity] : activities)
    if (id == user_id) return activity;
  return std::nullopt;
}

void PresenceRegistry::upsert_activity(const std::string& user_id, json::Value activity) {
  for (auto& [id, value] : activities) {
    if (id == user_id) {
      value = std::move(activity);
      return;
    }
  }
  activities.emplace_back(user_id, std::move(activity));
}

void PresenceRegistry::remove_activities(const std::string& user_id) {
  std::erase_if(activities, [&](const auto& pair) { return pair.first == user_id; });
}

// ---- presence status -------------------------------------------------------------------------

// One publication: the user, and what its batch prepared for it.
struct PresenceRegistry::Publication {
  std::string user_id;
  bool ready = false;  // prepared (under batch_mu)
  // The user's row was read: the publication is counted in its user's `sending` entry and will
  // send its notices.
  PresenceRegistry::Sending* sending = nullptr;
  // Views into `online`, the list the audience was chosen from.
  std::vector<std::string_view> audience;
  std::shared_ptr<const OnlineUsers> online;
};

namespace {

std::string effective_status(bool connected, const std::string& preference, bool idle) {
  if (!connected) return "OFFLINE";
  if (preference == "BUSY") return "BUSY";
  if (preference == "AWAY") return "AWAY";
  if (preference == "INVISIBLE") return "OFFLINE";
  return idle ? "AWAY" : "ONLINE";
}

// The user's effective status from the registry as it is; the caller holds its lock.
std::string current_status(const PresenceRegistry& presence, const std::string& user_id,
                           const std::string& preference) {
  return effective_status(presence.connected_locked(user_id), preference, presence.idle.contains(user_id));
}

// The statements of a batch of publications: the users' rows, the changed statuses, the
// audiences. Each failure is that of the publications it serves: an unread row sends nothing, a
// failed write is ignored, a failed audience drops the presence update.
void prepare_publications(const AppState& state, const std::vector<PresenceRegistry::Publication*>& batch) {
  std::vector<std::string> users;
  std::unordered_set<std::string_view> listed;
  for (auto* p : batch)
    if (listed.insert(p->user_id).second) users.push_back(p->user_id);

  std::unordered_map<std::string, StoredPresence> rows;  // by id

  std::shared_ptr<const OnlineUsers> online;
  std::vector<std::string> changed_ids;
  std::vector<std::string> changed_statuses;
  std::unordered_set<std::string_view> changed;
  const auto settle = [&] {
    auto& presence = *state.presence;
    std::lock_guard lock(presence.mu);
    online = presence.online_users_locked();
    for (auto* p : batch) {
      auto row = rows.find(p->user_id);
      if (row == rows.end()) continue;
      const std::string& preference = row->second.preference;
      // Batches run one at a time, so this read is the latest of the user's preference.
      auto& sending = presence.sending[p->user_id];
      sending.preference = preference;
      ++sending.pending;
      p->sending = &sending;
      const std::string status = current_status(presence, p->user_id, preference);
      if (row->second.status != status && changed.insert(p->user_id).second) {
        changed_ids.push_back(p->user_id);
        changed_statuses.push_back(status);
      }
    }
  };
  const auto write_statuses = [&](auto& db) {
    if (changed_ids.empty()) return;
    write_presence_statuses(db, changed_ids, changed_statuses);
  };

  if (!state.cluster) {
    if (!attempt([&] { rows = read_presence_rows(state, users); })) return;
    settle();
    attempt([&] { write_statuses(state); });
  } else {
    // The installation's truth: the users' rows are locked (in one order on every server), then
    // the sockets of the other servers are read, so that of two servers publishing one user at
    // once the later sees what the earlier changed and the stored status is the last word.
    bool settled = false;
    attempt([&] {
      state.db->transaction([&](pg::Transaction& tx) {
        rows = lock_presence_rows(tx, users);
        std::uint64_t removals = 0;
        {
          std::lock_guard lock(state.presence->mu);
          removals = state.presence->remote_removals;
        }
        // The audiences count whoever the database knows online elsewhere: a user who connected
        // on another server just before is told even while that server's notice is on its way.
        auto holders = state.cluster->remote_online(tx);
        std::vector<std::string> offline;
        {
          auto& presence = *state.presence;
          std::lock_guard lock(presence.mu);
          if (presence.remote_removals == removals)
            for (const auto& [id, servers] : holders)
              if (!presence.remote.contains(id)) {
                presence.remote.emplace(id, servers);
                presence.remote_changed();
              }
          for (const auto& id : users) {
            auto h = holders.find(id);
            auto r = presence.remote.find(id);
            if (h != holders.end()) {
              if (r == presence.remote.end()) presence.remote_changed();
              presence.remote[id] = std::move(h->second);
            } else if (r != presence.remote.end()) {
              presence.remote.erase(r);
              presence.remote_changed();
            }
            if (rows.contains(id) && !presence.connected_locked(id)) offline.push_back(id);
          }
        }
        settle();
        settled = true;
        write_statuses(tx);
        state.cluster->clear_user_states(state, tx, offline);
      });
    });
    if (!settled) return;
  }

  std::vector<std::string> found;
  for (const auto& id : users)
    if (rows.contains(id)) found.push_back(id);
  std::vector<std::vector<std::string_view>> audiences;
  if (!stream_of(state) || !attempt([&] { audiences = presence_audiences(state, found, *online); })) return;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t k = 0; k < found.size(); ++k) index.emplace(found[k], k);
  for (auto* p : batch)
    if (p->sending) {
      p->audience = audiences[index.at(p->user_id)];
      p->online = online;
    }
}

// Sends a prepared publication's two notices with the user's status as it is now. The user's
// send lock orders them after every notice of the user sent before and before every one sent
// after; the sends only queue the packets, so nobody waits long for it.
void send_publication(const AppState& state, const PresenceRegistry::Publication& publication) {
  auto& presence = *state.presence;
  const std::string& user_id = publication.user_id;
  std::lock_guard order(publication.sending->send_mu);
  std::string preference;
  std::string status;
  json::Value activity = nullptr;
  {
    std::lock_guard lock(presence.mu);
    preference = publication.sending->preference;
    status = current_status(presence, user_id, preference);
    if (status != "OFFLINE")
      if (auto a = presence.activity_for(user_id)) activity = std::move(*a);
  }
  emit_to_user_views(state, publication.audience, events::presence_update(user_id, status, std::move(activity)));
  emit_to_users(state, {user_id}, events::presence_self(std::move(preference), std::move(status)));
}

// Takes a counted publication out of its user's entry once it has been sent (or given up), and
// the entry with the last one.
struct SendingRelease {
  PresenceRegistry& presence;
  PresenceRegistry::Publication& publication;
  ~SendingRelease() {
    if (!publication.sending) return;
    std::lock_guard lock(presence.mu);
    if (--publication.sending->pending == 0) presence.sending.erase(publication.user_id);
  }
};

// Marks the batch prepared and lets the next one start, also when preparing it failed.
struct BatchEnd {
  PresenceRegistry& presence;
  const std::vector<PresenceRegistry::Publication*>& batch;
  ~BatchEnd() {
    std::lock_guard lock(presence.batch_mu);
    for (auto* p : batch) p->ready = true;
    presence.batch_running = false;
    presence.batch_done.notify_all();
  }
};

}  // namespace

void publish_presence(const AppState& state, const std::string& user_id) {
  auto& presence = *state.presence;
  PresenceRegistry::Publication publication;
  publication.user_id = user_id;
  SendingRelease release{presence, publication};
  {
    // The first publication to find no batch running prepares all that are waiting, its own
    // among them; the others wait for theirs.
    std::unique_lock lock(presence.batch_mu);
    presence.batch_waiting.push_back(&publication);
    while (!publication.ready) {
      if (presence.batch_running) {
        presence.batch_done.wait(lock);
        continue;
      }
      presence.batch_running = true;
      const std::vector<PresenceRegistry::Publication*> batch = std::exchange(presence.batch_waiting, {});
      lock.unlock();
      {
        BatchEnd end{presence, batch};
        prepare_publications(state, batch);
      }
      lock.lock();
    }
  }
  if (publication.sending) send_publication(state, publication);
}

namespace stream_internal {

void on_presence_prefer(const Event& e) {
  const std::string value = truthy_text(e["status"]);
  auto user = socket_user_id(e.socket);
  if (!user) return e.reply(false);
  if (value != "ONLINE" && value != "AWAY" && value != "BUSY" && value != "INVISIBLE") return e.reply(false);
  // A write that failed still publishes (the preference that stands) and is acknowledged as
  // refused, so that the client does not show a preference nobody else sees.
  const bool written = attempt([&] { write_presence_preference(e.state, *user, value); });
  publish_presence(e.state, *user);
  if (!written) return e.reply(false);
  if (e.ack.wanted()) e.ack(sio::Args{json_object({{"ok", true}, {"preference", value}})});
}

void on_presence_idle(const Event& e) {
  auto user = socket_user_id(e.socket);
  if (!user) return e.reply(false);
  // An object whose "away", when it has one, is a boolean; anything else changes nothing.
  const json::Value* sent = e["away"];
  if (!is_object(e.payload) || (sent && !sent->is_boolean())) return e.reply(false);
  const bool away = sent && sent->get<bool>();
  {
    std::lock_guard lock(e.state.presence->mu);
    if (away)
      e.state.presence->idle.insert(*user);
    else
      e.state.presence->idle.erase(*user);
  }
  if (e.state.cluster) e.state.cluster->user_state_changed(e.state, *user);
  publish_presence(e.state, *user);
  e.reply(true);
}

}  // namespace stream_internal

namespace {

// ---- organization rooms and the presence snapshot ----

void send_presence_snapshot(const sio::Socket& socket, const AppState& state, const std::string& user_id,
                            const std::string& organization_id, const std::vector<StreamFeature>& features) {
  // Peers' activities.
  std::vector<std::pair<std::string, json::Value>> pairs;
  {
    std::lock_guard lock(state.presence->mu);
    pairs = state.presence->activities;
  }
  std::vector<std::string> candidates;
  for (const auto& [id, activity] : pairs)
    if (id != user_id) candidates.push_back(id);
  std::vector<std::string> related;
  if (!candidates.empty() && !attempt([&] { related = filter_related_users(state, UserId(user_id), candidates); }))
    related.clear();
  std::erase(related, user_id);
  std::unordered_map<std::string, std::string> preferences;
  if (!related.empty()) attempt([&] { preferences = read_presence_preferences(state, related); });
  for (const auto& [id, activity] : pairs) {
    if (id == user_id || !contains(related, id)) continue;
    auto pref = preferences.find(id);
    if (pref == preferences.end() || pref->second == "INVISIBLE") continue;
    emit_to_socket(socket, events::presence_activity(id, activity));
  }
  for (const auto& feature : features)
    if (feature.presence_snapshot) feature.presence_snapshot(socket, state, user_id, organization_id);
}

}  // namespace

namespace stream_internal {

void on_subscribe(const Event& e) {
  const std::string organization_id = truthy_text(e["organizationId"]);
  auto user = socket_user_id(e.socket);
  if (!user || organization_id.empty()) return e.reply(false);
  if (!is_organization_member(e.state, organization_id, *user)) return e.reply(false);
  e.socket.join("org:" + organization_id);
  send_presence_snapshot(e.socket, e.state, *user, organization_id, e.features);
  e.reply(true);
}

void on_presence_snapshot(const Event& e) {
  const std::string organization_id = truthy_text(e["organizationId"]);
  const auto rooms = e.socket.rooms();
  const bool subscribed = contains(rooms, "org:" + organization_id);
  auto user = socket_user_id(e.socket);
  if (!user || organization_id.empty() || !subscribed) return e.reply(false);
  send_presence_snapshot(e.socket, e.state, *user, organization_id, e.features);
  e.reply(true);
}

}  // namespace stream_internal

}  // namespace kovra
