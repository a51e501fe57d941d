// The emit helpers and their audiences.
#include "stream/emit.h"

#include "access/blocks.h"
#include "access/perm.h"
#include "stream/client_event.h"
#include "stream/cluster.h"
#include "stream/presence.h"
#include "stream/presence_store.h"
#include "stream/stream_internal.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_set>

namespace kovra {

namespace stream_internal {

std::optional<sio::Namespace> stream_of(const AppState& state) {
  if (!state.io) return std::nullopt;
  auto handle = state.io->get();
  if (!handle) return std::nullopt;
  return handle->stream;
}

}  // namespace stream_internal

namespace {

// Every socket of the listed users (ids, or views of ids), each once (a user listed twice too),
// gets one copy of one encoding; nothing when the io cell is empty or the list is.
// Cluster mode: the listed users with sockets on other servers get the event there. With `every`
// (the users an event names, emit_to_users) each listed user is forwarded: one with sockets here
// alone may have opened one on another server a moment ago, before its notice has come, and that
// socket gets the event once as the ones here do. Without it (the online audiences, whose state a
// new socket reads afresh) a user known to have sockets here alone is left out; one this server
// knows nothing of is forwarded.
template <class Ids, class Payload>
void forward_to_listed(const AppState& state, const Ids& user_ids, std::string_view event, const Payload& payload,
                       bool every) {
  std::vector<std::string_view> ids;
  {
    auto& presence = *state.presence;
    std::unique_lock lock(presence.mu, std::defer_lock);
    if (!every) lock.lock();
    std::unordered_set<std::string_view> seen;
    for (const auto& id : user_ids) {
      const std::string_view view(id);
      if (!seen.insert(view).second) continue;
      if (!every) {
        const std::string key(view);
        if (presence.connections.contains(key) && !presence.remote.contains(key)) continue;
      }
      ids.push_back(view);
    }
  }
  if (ids.empty()) return;
  if constexpr (std::is_same_v<Payload, JsonText>)
    state.cluster->publish(ClusterNotice::users(event, ids, std::string_view(payload.text)));
  else
    state.cluster->publish(ClusterNotice::users(event, ids, payload));
}

// Cluster mode: the sockets of an organization's room on the other servers get the event there.
void forward_to_organization(const AppState& state, const std::string& organization_id, std::string_view event,
                             const json::Value& payload) {
  state.cluster->publish(ClusterNotice::organization(event, organization_id, payload));
}

// The sockets of the listed users on this server get the event.
template <class Ids, class Payload>
void emit_here(const AppState& state, const Ids& user_ids, std::string_view event, const Payload& payload) {
  auto ns = stream_of(state);
  if (!ns || user_ids.empty()) return;
  auto target = ns->to_each("user:", user_ids);
  if constexpr (std::is_same_v<Payload, JsonText>)
    target.emit_text(event, payload.text);
  else
    target.emit(event, sio::Args{payload});
}

template <class Ids, class Payload>
void emit_to_listed(const AppState& state, const Ids& user_ids, std::string_view event, const Payload& payload,
                    bool every) {
  if (!stream_of(state) || user_ids.empty()) return;
  emit_here(state, user_ids, event, payload);
  if (state.cluster) forward_to_listed(state, user_ids, event, payload, every);
}

// Emits to the users of `audience(online)` (ids, or views into the online list), here and, with
// `forward`, on the other servers of a cluster; a failing audience query drops the event.
template <class Audience, class Payload>
void emit_among(const AppState& state, const OnlineUsers& online, Audience&& audience, std::string_view event,
                const Payload& payload, bool forward) {
  if (online.ids.empty()) return;
  decltype(audience(online)) users;
  if (!attempt([&] { users = audience(online); })) return;
  if (forward)
    emit_to_listed(state, users, event, payload, false);
  else
    emit_here(state, users, event, payload);
}

// Emits to the users of `audience(online users)`.
template <class Audience, class Payload>
void emit_to_online(const AppState& state, Audience&& audience, std::string_view event, const Payload& payload) {
  if (!state.presence || !stream_of(state)) return;
  emit_among(state, *state.presence->online_users(), audience, event, payload, true);
}

// A channel's viewers, as the two channel emits name the channel: by its organization, or by a
// project the caller has already established.
enum class ChannelScope { organization, project };

std::vector<std::string_view> viewers_among(const AppState& state, ChannelScope scope, const std::string& scope_id,
                                            const std::string& channel_id, const OnlineUsers& online) {
  if (scope == ChannelScope::project)
    return project_channel_viewer_views(state, ProjectId(scope_id), ChannelId(channel_id), online.ids, &online.index());
  return channel_viewer_views(state, ChannelId(channel_id), OrganizationId(scope_id), online.ids, &online.index());
}

// The online viewers of the channel get the event. In cluster mode each server works out the
// viewers among its own sockets' users: this one for its own, and the others from a notice that
// says what the audience is, ["V", event, "o" or "p", organization or project, channel, payload],
// which stays small however many viewers there are.
void emit_to_channel_viewers(const AppState& state, ChannelScope scope, const std::string& scope_id,
                             const std::string& channel_id, const ServerEvent& event) {
  if (!state.presence || !stream_of(state)) return;
  const auto online = state.cluster ? state.presence->local_online_users() : state.presence->online_users();
  emit_among(
      state, *online,
      [&](const OnlineUsers& users) { return viewers_among(state, scope, scope_id, channel_id, users); }, event.name,
      event.payload, false);
  // Sent even when no user elsewhere is known: one may have just connected there.
  if (!state.cluster) return;
  state.cluster->publish(
      ClusterNotice::channel_viewers(event.name, scope == ChannelScope::project, scope_id, channel_id, event.payload));
}

}  // namespace

namespace stream_internal {

void deliver_channel_notice(const AppState& state, const json::Value& line, ChannelNoticeMemo& memo) {
  if (!line.is_array() || line.size() < 6 || !line[1].is_string() || !line[2].is_string() || !line[3].is_string() ||
      !line[4].is_string() || !state.presence) {
    memo.forget();
    return;
  }
  const std::string& kind = line[2].get_ref<const std::string&>();
  const std::string& scope_id = line[3].get_ref<const std::string&>();
  const std::string& channel_id = line[4].get_ref<const std::string&>();
  if (kind != "o" && kind != "p") {
    memo.forget();
    return;
  }
  const auto online = state.presence->local_online_users();
  const std::string channel = kind + ' ' + scope_id + ' ' + channel_id;
  if (memo.channel != channel || memo.online != online) {
    memo.forget();
    if (online->ids.empty()) return;
    std::vector<std::string_view> viewers;
    if (!attempt([&] {
          viewers = viewers_among(state, kind == "p" ? ChannelScope::project : ChannelScope::organization, scope_id,
                                  channel_id, *online);
        }))
      return;
    memo.channel = channel;
    memo.online = online;
    memo.viewers = std::move(viewers);
  }
  emit_here(state, memo.viewers, line[1].get_ref<const std::string&>(), line[5]);
}

// The presence audience of each of `users` among the `online` ones: those who share a live
// project with the user (in any organization) or are the user's accepted friends, in the order of
// `online`; the user is in their own audience whenever online (at the end when no project put
// them there). One statement for all the users (read_presence_relations): their live projects,
// the members of those projects and their friendships, so that each audience follows from the
// user's projects; member rows read in one range are matched to the online users in memory.
// The audiences are views into the online list: with everybody coming online at once, each
// audience is most of that list, and copies of its ids would be the bulk of what connecting costs.
std::vector<std::vector<std::string_view>> presence_audiences(const AppState& state,
                                                              const std::vector<std::string>& users,
                                                              const OnlineUsers& online_users) {
  const std::vector<std::string>& online = online_users.ids;
  std::vector<std::vector<std::string_view>> out(users.size());
  if (users.empty() || online.empty()) return out;
  const auto rows = read_presence_relations(state, users, online);
  std::unordered_map<std::string_view, std::vector<std::string_view>> projects_of;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> members;  // of the projects
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> friends_of;
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    if (kind == "P")
      projects_of[row.text(1)].push_back(row.text(2));
    else if (kind == "M")
      members[row.text(1)].insert(row.text(2));
    else if (kind == "F") {
      friends_of[row.text(1)].insert(row.text(2));
      friends_of[row.text(2)].insert(row.text(1));
    }
  }
  static const std::vector<std::string_view> no_projects;
  static const std::unordered_set<std::string_view> no_one;
  for (std::size_t k = 0; k < users.size(); ++k) {
    const std::string& user = users[k];
    auto p = projects_of.find(user);
    const auto& projects = p == projects_of.end() ? no_projects : p->second;
    std::vector<const std::unordered_set<std::string_view>*> sets;
    for (const auto& project : projects)
      if (auto m = members.find(project); m != members.end()) sets.push_back(&m->second);
    auto f = friends_of.find(user);
    const auto& friends = f == friends_of.end() ? no_one : f->second;
    bool self = false;
    const std::string* own = nullptr;  // the user's entry in the online list
    for (const auto& id : online) {
      if (id == user) own = &id;
      const bool related = friends.contains(id) ||
                           std::any_of(sets.begin(), sets.end(), [&](const auto* set) { return set->contains(id); });
      if (!related) continue;
      out[k].push_back(id);
      if (id == user) self = true;
    }
    if (!self && own) out[k].push_back(*own);
  }
  return out;
}

}  // namespace stream_internal

// ---- emit helpers ----------------------------------------------------------------------------

void emit_to_users(const AppState& state, const std::vector<std::string>& user_ids, const ServerEvent& event) {
  emit_to_listed(state, user_ids, event.name, event.payload, true);
}

void emit_to_users(const AppState& state, const std::vector<std::string>& user_ids, const ServerTextEvent& event) {
  emit_to_listed(state, user_ids, event.name, event.payload, true);
}

void emit_to_user_views(const AppState& state, const std::vector<std::string_view>& user_ids,
                        const ServerEvent& event) {
  emit_to_listed(state, user_ids, event.name, event.payload, true);
}

void emit_to_project_channel(const AppState& state, const ProjectId& project_id, const ChannelId& channel_id,
                             const ServerEvent& event) {
  emit_to_channel_viewers(state, ChannelScope::project, project_id.str(), channel_id.str(), event);
}

void emit_to_channel(const AppState& state, const OrganizationId& organization_id, const ChannelId& channel_id,
                     const ServerEvent& event) {
  emit_to_channel_viewers(state, ChannelScope::organization, organization_id.str(), channel_id.str(), event);
}

namespace {

template <class Payload>
void emit_to_project_members(const AppState& state, const OrganizationId& organization_id, const ProjectId& project_id,
                             std::string_view event, const Payload& payload) {
  emit_to_online(
      state,
      [&](const OnlineUsers& online) { return filter_project_members(state, project_id, organization_id, online.ids); },
      event, payload);
}

}  // namespace

void emit_to_project(const AppState& state, const OrganizationId& organization_id, const ProjectId& project_id,
                     const ServerEvent& event) {
  emit_to_project_members(state, organization_id, project_id, event.name, event.payload);
}

void emit_to_project(const AppState& state, const OrganizationId& organization_id, const ProjectId& project_id,
                     const ServerTextEvent& event) {
  emit_to_project_members(state, organization_id, project_id, event.name, event.payload);
}

void emit_to_presence_audience(const AppState& state, const UserId& user_id, const ServerEvent& event) {
  emit_to_online(
      state, [&](const OnlineUsers& online) { return presence_audiences(state, {user_id.str()}, online)[0]; },
      event.name, event.payload);
}

void emit_to_organization(const AppState& state, const OrganizationId& organization_id, const ServerEvent& event) {
  auto ns = stream_of(state);
  if (!ns) return;
  ns->to("org:" + organization_id.str()).emit(event.name, sio::Args{event.payload});
  if (state.cluster) forward_to_organization(state, organization_id.str(), event.name, event.payload);
}

void emit_to_all(const AppState& state, const ServerEvent& event) {
  auto ns = stream_of(state);
  if (!ns) return;
  // Not forwarded in cluster mode: its one sender, the update-folder watcher, runs on every server
  // over the shared folder and reaches that server's sockets.
  ns->emit(event.name, sio::Args{event.payload});
}

void disconnect_user_sockets(const AppState& state, const UserId& user_id) {
  auto ns = stream_of(state);
  if (!ns) return;
  ns->disconnect_room("user:" + user_id.str(), true);
  if (state.cluster) {
    state.cluster->publish(ClusterNotice::disconnect(user_id.str()));
  }
}

}  // namespace kovra
