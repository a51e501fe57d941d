/*
 * Runs the socket.io namespace "/stream": it admits sockets by access token, keeps connections,
 * idle flags and activities in a shared registry, and relays events to users, projects, channels
 * and organizations. mount_stream builds a StreamHandle and puts it in the io cell, where the emit
 * helpers look for the namespace; without a handle they send nothing. A new socket joins its
 * user's room and is counted before its events start. Status changes go through publish_presence,
 * which groups waiting publications into batches of queries. The registry's mutex guards memory
 * work and is released before queries and sends.
 */
#include "stream/realtime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <type_traits>

#include "access/blocks.h"
#include "access/perm.h"
#include "accounts/bans.h"
#include "accounts/tokens.h"
#include "core/body.h"
#include "core/js.h"
#include "core/memory.h"
#include "stream/stream_events.h"

namespace kovra {

// The socket.io server and the state its handlers share. The state is declared first so that it
// outlives the server's sockets and their handlers, which refer to it.
struct StreamHandle {
  AppState state;
  std::vector<StreamFeature> features;
  std::unique_ptr<sio::Server> server;
  // Empty until mount_stream has opened the namespace. It is filled before the handle goes into
  // the io cell, so stream_of finds it set.
  std::optional<sio::Namespace> stream;
};

// ---- io cell ---------------------------------------------------------------------------------

void IoCell::set(std::shared_ptr<StreamHandle> handle) {
  std::lock_guard lock(mu_);
  // The first handle wins and a later one is dropped. Since release leaves filled_ true, the cell
  // cannot be filled again afterwards.
  if (filled_.load()) return;
  handle_ = std::move(handle);
  filled_.store(true);
}

std::shared_ptr<StreamHandle> IoCell::get() const {
  // Before the first set this answers without taking the lock. After release the flag is still
  // true, and the caller gets the null handle_ instead.
  if (!filled_.load()) return nullptr;
  std::lock_guard lock(mu_);
  return handle_;
}

void IoCell::release() {
  // Declared before the lock, so it is destroyed after the lock is given up. If this was the last
  // reference, the server is torn down without mu_ held, and a handler that calls get during the
  // teardown does not deadlock.
  std::shared_ptr<StreamHandle> handle;
  std::lock_guard lock(mu_);
  handle.swap(handle_);
}

// ---- presence registry -----------------------------------------------------------------------

const std::unordered_set<std::string_view>& OnlineUsers::index() const {
  // Built on first use, once even when several threads share the snapshot. The set holds views
  // into ids, so ids must not change for as long as the object lives.
  std::call_once(indexed_, [this] { index_ = std::unordered_set<std::string_view>(ids.begin(), ids.end()); });
  return index_;
}

std::vector<std::string> PresenceRegistry::online_user_ids() { return online_users()->ids; }

// The returned list is an immutable snapshot: the caller may read it without the lock while users
// come and go, and it shows the moment of the call.
std::shared_ptr<const OnlineUsers> PresenceRegistry::online_users() {
  std::lock_guard lock(mu);
  return online_users_locked();
}

// The caller holds mu. The list is rebuilt only when the cached one is gone, so code that adds or
// removes an entry of connections must call online_changed under the same lock. A mere change of a
// user's count leaves the list valid.
std::shared_ptr<const OnlineUsers> PresenceRegistry::online_users_locked() {
  if (!online_) {
    std::vector<std::string> ids;
    ids.reserve(connections.size());
    for (const auto& [id, count] : connections)
      if (count > 0) ids.push_back(id);
    online_ = std::make_shared<const OnlineUsers>(std::move(ids));
  }
  return online_;
}

// Returns a copy, so the caller may let go of mu afterwards; the lock must be held during the
// call, as the list may otherwise change under the loop.
std::optional<json::Value> PresenceRegistry::activity_for(const std::string& user_id) const {
  for (const auto& [id, activity] : activities)
    if (id == user_id) return activity;
  return std::nullopt;
}

// A user has at most one entry. A replaced activity keeps its place, so the snapshot sends
// activities in the order in which the users first set them. The caller holds mu.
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

// ---- payload readers -------------------------------------------------------------------------

namespace {

constexpr double kTwoTo53 = 9007199254740992.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

// Integers beyond 2^53 are rounded to the nearest double, as a JavaScript number would be:
// 9007199254740993 becomes 9007199254740992.
double number_as_double(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case json::Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    default: return v.get<double>();
  }
}

// Shortest round-trip digits: positional while the decimal point falls within 16 places left of
// the first digit and 5 places right of it, scientific ("1.5e-6", "1e21") outside that.
std::string shortest_number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  // The shortest scientific form supplies the digits and the exponent, and the code below only
  // places the point. 1234.5 arrives as "1.2345e+03": digits "12345", exponent 3, point 4, which
  // gives "1234.5".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign, so "+03" would otherwise fail to parse and
  // leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // 0.00015 arrives as "1.5e-04", so point is -3: three zeros follow "0." and then the digits
    // "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

// Whole numbers print without a fraction or exponent, so 5.0 gives "5" and -0.0 gives "0".
// Fractions, and values of magnitude 1e21 or more, go to shortest_number_text.
std::string number_text(const json::Value& v) {
  const double d = number_as_double(v);
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21) {
    std::int64_t i;
    // Casting a double outside the int64 range is undefined behaviour, so such values saturate:
    // 1e19 prints as 9223372036854775807. The lower test is strict because -2^63 itself fits.
    if (d >= kTwoTo63)
      i = std::numeric_limits<std::int64_t>::max();
    else if (d < -kTwoTo63)
      i = std::numeric_limits<std::int64_t>::min();
    else
      i = static_cast<std::int64_t>(d);
    return std::to_string(i);
  }
  return shortest_number_text(d);
}

// Follows JavaScript's string conversion. A null prints as "null" on its own but as nothing inside
// an array, which is what `element` tells: [1,null,"a"] gives "1,,a". Nested arrays run into one
// list, so [[1,2],3] gives "1,2,3".
void append_text(std::string& out, const json::Value& v, bool element) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      if (!element) out += "null";
      return;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: out += number_text(v); return;
    case json::Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case json::Value::value_t::array: {
      bool first = true;
      for (const auto& item : v.get_ref<const json::Array&>()) {
        if (!first) out += ',';
        first = false;
        append_text(out, item, true);
      }
      return;
    }
    case json::Value::value_t::object:
    case json::Value::value_t::binary: out += "[object Object]"; return;
  }
}

}  // namespace

std::string payload_text(const json::Value& value) {
  std::string out;
  append_text(out, value, false);
  return out;
}

// A falsy field becomes an empty string, so the handlers can reject a missing and an unusable id
// with one empty() test.
std::string truthy_text(const json::Value* field) { return js_truthy(field) ? payload_text(*field) : std::string(); }

// Converts as JavaScript's Number does, with no value where the field is missing or has no numeric
// reading. An explicit null is 0, not missing. A one-element array is read through its text, so
// ["5"] is parsed like "5", while longer arrays and objects give nothing.
std::optional<double> payload_number(const json::Value* field) {
  if (!field) return std::nullopt;
  const json::Value& v = *field;
  switch (v.type()) {
    case json::Value::value_t::null: return 0.0;
    case json::Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return number_as_double(v);
    case json::Value::value_t::string: return parse_js_number(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      const auto& a = v.get_ref<const json::Array&>();
      if (a.empty()) return 0.0;
      if (a.size() == 1) return parse_js_number(payload_text(a[0]));
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// JSON has no NaN or infinity, so these become null. Whole values below 2^53 in magnitude are
// stored as integers, so 3.0 goes out as 3; beyond that the double is kept as it is.
json::Value json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  if (std::trunc(value) == value && std::fabs(value) < kTwoTo53) return static_cast<std::int64_t>(value);
  return value;
}

// ---- shared pieces of the handlers -----------------------------------------------------------

namespace {

// Gives no namespace before mount_stream has run and after the io cell was released, so each emit
// helper must be ready to do nothing.
std::optional<sio::Namespace> stream_of(const AppState& state) {
  if (!state.io) return std::nullopt;
  auto handle = state.io->get();
  if (!handle) return std::nullopt;
  return handle->stream;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The "statusPreference" of a user; none when the row is missing or cannot be read.
std::optional<std::string> status_preference(const AppState& state, const std::string& user_id) {
  std::optional<std::string> pref;
  attempt([&] {
    if (auto row = state.db->fetch_optional(R"(SELECT "statusPreference" FROM "User" WHERE "id" = $1)", {user_id}))
      pref = row->str(0);
  });
  return pref;
}

// Every socket of the listed users (ids, or views of ids), each once (a user listed twice too),
// gets one copy of one encoding; nothing when the io cell is empty or the list is.
template <class Ids, class Payload>
void emit_to_listed(const AppState& state, const Ids& user_ids, const std::string& event, const Payload& payload) {
  // A JsonText payload is already encoded and goes out as it stands, which spares encoding a large
  // body again; other payloads are wrapped as the single argument of the event.
  auto ns = stream_of(state);
  if (!ns || user_ids.empty()) return;
  auto target = ns->to_each("user:", user_ids);
  if constexpr (std::is_same_v<Payload, JsonText>)
    target.emit_text(event, payload.text);
  else
    target.emit(event, sio::Args{payload});
}

// Emits to the users of `audience(online users)` (ids, or views into the online list); a failing
// audience query drops the event.
template <class Audience, class Payload>
void emit_to_online(const AppState& state, Audience&& audience, const std::string& event, const Payload& payload) {
  // Checked before the audience is worked out, so that no query is spent when there is nobody to
  // send to.
  if (!state.presence || !stream_of(state)) return;
  // This snapshot has to live until the emit below is done, because the audience may consist of
  // views into its ids.
  const auto online = state.presence->online_users();
  if (online->ids.empty()) return;
  decltype(audience(*online)) users;
  if (!attempt([&] { users = audience(*online); })) return;
  emit_to_listed(state, users, event, payload);
}

// The presence audience of each of `users` among the `online` ones: those who share a live
// project with the user (in any organization) or are the user's accepted friends, in the order of
// `online`; the user is in their own audience whenever online (at the end when no project put
// them there). One statement for all the users: their live projects, the members of those
// projects and their friendships, so that each audience follows from the user's projects. With
// few users online the members are looked up by their ids; otherwise each project's member rows
// are read in one range and matched to the online users in memory, so that the cost follows the
// projects' members and the online users, never their product, whatever plan the database caches.
std::vector<std::vector<std::string>> presence_audiences(const AppState& state, const std::vector<std::string>& users,
                                                         const OnlineUsers& online_users) {
  const std::vector<std::string>& online = online_users.ids;
  std::vector<std::vector<std::string>> out(users.size());
  // The result has one entry per user even on this early return, so callers may index it by the
  // position of the user.
  if (users.empty() || online.empty()) return out;
  static constexpr std::string_view sql = R"(WITH mine AS (
           SELECT pm."userId", pm."projectId" FROM "ProjectMember" pm
           JOIN "Project" p ON p.id = pm."projectId" AND p."deletedAt" IS NULL
           WHERE pm."userId" = ANY($1::text[]))
         SELECT 'P', "userId", "projectId" FROM mine
         UNION ALL
         SELECT 'M', o."projectId", o."userId" FROM "ProjectMember" o
           WHERE o."projectId" IN (SELECT "projectId" FROM mine) {online}
         UNION ALL
         SELECT 'F', f."requesterId", f."addresseeId" FROM "Friendship" f
           WHERE f.status = 'ACCEPTED' AND (f."requesterId" = ANY($1::text[]) OR f."addresseeId" = ANY($1::text[])))";
  // Up to this many online users the statement also filters the member rows by their ids; with
  // more, the filter is left out and the matching happens in the loop below.
  constexpr std::size_t ONLINE_LOOKUPS = 64;
  static const std::string looked_up = fill_sql(sql, {{"{online}", R"(AND o."userId" IN (SELECT unnest($2::text[])))"}});
  static const std::string ranged = fill_sql(sql, {{"{online}", ""}});
  const auto rows = online.size() <= ONLINE_LOOKUPS
                        ? state.db->fetch_all(looked_up, {pg::text_array(users), pg::text_array(online)})
                        : state.db->fetch_all(ranged, {pg::text_array(users)});
  // The keys and values of these maps are views into `rows`, which therefore has to stay alive and
  // unchanged until the audiences are built.
  std::unordered_map<std::string_view, std::vector<std::string_view>> projects_of;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> members;  // of the projects
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> friends_of;
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    // The three parts of the union share their columns but not their meaning: P rows carry user
    // then project, M rows project then user, and F rows the two sides of a friendship.
    if (kind == "P") projects_of[row.text(1)].push_back(row.text(2));
    else if (kind == "M") members[row.text(1)].insert(row.text(2));
    else if (kind == "F") {
      // The user may be either side of the friendship, so it is entered both ways and a lookup by
      // the user's id finds the friend in either case.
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
    // A project without member rows here, for instance when its members are all offline and the id
    // filter applied, simply adds no set.
    for (const auto& project : projects)
      if (auto m = members.find(project); m != members.end()) sets.push_back(&m->second);
    auto f = friends_of.find(user);
    const auto& friends = f == friends_of.end() ? no_one : f->second;
    bool self = false;
    // Walking the online list keeps its order and names a person once, however many projects are
    // shared. With A, B and C online, where A shares a project with B and is a friend of C, the
    // audience of A is A, B, C.
    for (const auto& id : online) {
      const bool related = friends.contains(id) ||
                           std::any_of(sets.begin(), sets.end(), [&](const auto* set) { return set->contains(id); });
      if (!related) continue;
      out[k].push_back(id);
      if (id == user) self = true;
    }
    // A user without a live project is not related to themselves. If A has only the friend C, the
    // loop yields C and this line adds A, giving C, A; an offline user is not added.
    if (!self && contains(online, user)) out[k].push_back(user);
  }
  return out;
}

}  // namespace

// The id is stored by handle_stream_connect once the token is accepted, so a socket without one
// has not been admitted and the handlers refuse its events.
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

// A failed query counts as no membership, so a database error refuses the request instead of
// letting it through.
bool is_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  bool member = false;
  attempt([&] {
    member = state.db
                 ->fetch_optional(R"(SELECT 1 FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $2)",
                                  {organization_id, user_id})
                 .has_value();
  });
  return member;
}

// Answers from the registry's cache when it can and fills it after a query. The lock is dropped
// during the query, so two threads may both look the same name up, which costs a query but does no
// harm. A missing row or a failed query is not cached, and the next call tries again.
std::optional<std::string> display_name(const AppState& state, const std::string& user_id) {
  {
    std::lock_guard lock(state.presence->mu);
    auto it = state.presence->display_names.find(user_id);
    // An empty cached name counts as absent and is read again from the database.
    if (it != state.presence->display_names.end() && !it->second.empty()) return it->second;
  }
  std::optional<std::string> name;
  attempt([&] {
    if (auto row = state.db->fetch_optional(R"(SELECT "displayName" FROM "User" WHERE "id" = $1)", {user_id}))
      name = row->str(0);
  });
  if (!name) return std::nullopt;
  std::lock_guard lock(state.presence->mu);
  state.presence->display_names[user_id] = *name;
  return name;
}

// ---- emit helpers ----------------------------------------------------------------------------

void emit_to_users(const AppState& state, const std::vector<std::string>& user_ids, const std::string& event,
                   const json::Value& payload) {
  emit_to_listed(state, user_ids, event, payload);
}

void emit_to_users(const AppState& state, const std::vector<std::string>& user_ids, const std::string& event,
                   const JsonText& payload) {
  emit_to_listed(state, user_ids, event, payload);
}

void emit_to_project_channel(const AppState& state, const std::string& project_id, const std::string& channel_id,
                             const std::string& event, const json::Value& payload) {
  // Viewers are resolved anew for each event among the users online at that moment, so a change of
  // rights takes effect with the next event. The index spares a linear search of the online list
  // for membership tests.
  emit_to_online(
      state, [&](const OnlineUsers& online) {
        return project_channel_viewer_views(state, project_id, channel_id, online.ids, &online.index());
      },
      event, payload);
}

void emit_to_channel(const AppState& state, const std::string& organization_id, const std::string& channel_id,
                     const std::string& event, const json::Value& payload) {
  emit_to_online(
      state, [&](const OnlineUsers& online) {
        return channel_viewer_views(state, channel_id, organization_id, online.ids, &online.index());
      },
      event, payload);
}

namespace {

template <class Payload>
void emit_to_project_members(const AppState& state, const std::string& organization_id, const std::string& project_id,
                             const std::string& event, const Payload& payload) {
  emit_to_online(
      state, [&](const OnlineUsers& online) {
        return filter_project_members(state, project_id, organization_id, online.ids);
      },
      event, payload);
}

}  // namespace

void emit_to_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& event, const json::Value& payload) {
  emit_to_project_members(state, organization_id, project_id, event, payload);
}

void emit_to_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& event, const JsonText& payload) {
  emit_to_project_members(state, organization_id, project_id, event, payload);
}

void emit_to_presence_audience(const AppState& state, const std::string& user_id, const std::string& event,
                               const json::Value& payload) {
  // Index 0 is valid because presence_audiences returns one entry for each user it was given, even
  // when nobody is online.
  emit_to_online(
      state, [&](const OnlineUsers& online) { return presence_audiences(state, {user_id}, online)[0]; },
      event, payload);
}

void emit_to_organization(const AppState& state, const std::string& organization_id, const std::string& event,
                          const json::Value& payload) {
  auto ns = stream_of(state);
  if (!ns) return;
  // on_subscribe puts a socket into this room after its membership check. A member's socket that
  // is not in the room gets nothing, unlike with the project and channel helpers, which go by
  // user.
  ns->to("org:" + organization_id).emit(event, sio::Args{payload});
}

void emit_to_all(const AppState& state, const std::string& event, const json::Value& payload) {
  auto ns = stream_of(state);
  if (!ns) return;
  ns->emit(event, sio::Args{payload});
}

void disconnect_user_sockets(const AppState& state, const std::string& user_id) {
  auto ns = stream_of(state);
  if (!ns) return;
  // handle_stream_connect joins each admitted socket to this room, so it covers all of the user's
  // devices and tabs.
  ns->disconnect_room("user:" + user_id, true);
}

// ---- presence status -------------------------------------------------------------------------

// One publication: the user, and what its batch prepared for it.
struct PresenceRegistry::Publication {
  // A publication lives on the stack of its publish_presence call while a batch holds a pointer to
  // it. The call does not return before `ready` is set, and the batch must not touch it after
  // that.
  std::string user_id;
  bool ready = false;  // prepared (under batch_mu)
  // The user's row was read: the publication is counted in its user's `sending` entry and will
  // send its notices.
  PresenceRegistry::Sending* sending = nullptr;
  std::vector<std::string> audience;
};

namespace {

// The order of the tests is the precedence: no connection beats any preference, and a chosen BUSY
// or AWAY beats idleness, so a busy user who goes idle stays BUSY. INVISIBLE looks like OFFLINE to
// others. Idleness matters only for the remaining preferences.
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
  auto it = presence.connections.find(user_id);
  const bool connected = it != presence.connections.end() && it->second != 0;
  return effective_status(connected, preference, presence.idle.contains(user_id));
}

// The statements of a batch of publications: the users' rows, the changed statuses, the
// audiences. Each failure is that of the publications it serves: an unread row sends nothing, a
// failed write is ignored, a failed audience drops the presence update.
void prepare_publications(const AppState& state, const std::vector<PresenceRegistry::Publication*>& batch) {
  // A user may stand in the batch several times, for example when two sockets connect together.
  // The queries take each user once, while the loops over `batch` serve each publication.
  std::vector<std::string> users;
  std::unordered_set<std::string_view> listed;
  for (auto* p : batch)
    if (listed.insert(p->user_id).second) users.push_back(p->user_id);

  std::unordered_map<std::string, std::pair<std::string, std::string>> rows;  // id -> status, preference
  // When this read fails, `sending` stays null for the whole batch, and publish_presence then
  // sends nothing for these publications.
  if (!attempt([&] {
        for (const auto& row : state.db->fetch_all(
                 R"(SELECT id, "status"::text, "statusPreference" FROM "User" WHERE id = ANY($1::text[]))",
                 {pg::text_array(users)}))
          rows.emplace(row.str(0), std::make_pair(row.str(1), row.str(2)));
      }))
    return;

  std::shared_ptr<const OnlineUsers> online;
  std::vector<std::string> changed_ids;
  std::vector<std::string> changed_statuses;
  std::unordered_set<std::string_view> changed;
  {
    auto& presence = *state.presence;
    std::lock_guard lock(presence.mu);
    // Taken under the same lock as the statuses below, so the audiences and the statuses describe
    // the same moment.
    online = presence.online_users_locked();
    for (auto* p : batch) {
      auto row = rows.find(p->user_id);
      if (row == rows.end()) continue;
      const std::string& preference = row->second.second;
      // Batches run one at a time, so this read is the latest of the user's preference.
      auto& sending = presence.sending[p->user_id];
      sending.preference = preference;
      // Counted per publication, not per user: a user listed twice in the batch raises it to 2,
      // and the entry goes with the second release.
      ++sending.pending;
      p->sending = &sending;
      const std::string status = current_status(presence, p->user_id, preference);
      // Only a status that differs from the stored one is written, and once per user, so a second
      // tab opened by an online user causes no update.
      if (row->second.first != status && changed.insert(p->user_id).second) {
        changed_ids.push_back(p->user_id);
        changed_statuses.push_back(status);
      }
    }
  }
  if (!changed_ids.empty()) {
    attempt([&] {
      // The two arrays are matched by position, so ids and statuses must be pushed in pairs, as
      // above.
      state.db->exec(R"(UPDATE "User" u SET "status" = v.status::"UserStatus", "updatedAt" = CURRENT_TIMESTAMP
                        FROM unnest($1::text[], $2::text[]) AS v(id, status) WHERE u.id = v.id)",
                     {pg::text_array(changed_ids), pg::text_array(changed_statuses)});
    });
  }

  std::vector<std::string> found;
  for (const auto& id : users)
    if (rows.contains(id)) found.push_back(id);
  std::vector<std::vector<std::string>> audiences;
  // When the audience query fails, the publication keeps an empty audience: others hear nothing,
  // but the user's own sockets still get "presence:self".
  if (!stream_of(state) || !attempt([&] { audiences = presence_audiences(state, found, *online); })) return;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t k = 0; k < found.size(); ++k) index.emplace(found[k], k);
  // A publication with `sending` set had a row, so its user is in `found` and at() succeeds. The
  // audience is copied, not moved, because another publication of the batch may be for the same
  // user.
  for (auto* p : batch)
    if (p->sending) p->audience = audiences[index.at(p->user_id)];
}

// Sends a prepared publication's two notices with the user's status as it is now. The user's
// send lock orders them after every notice of the user sent before and before every one sent
// after; the sends only queue the packets, so nobody waits long for it.
void send_publication(const AppState& state, const PresenceRegistry::Publication& publication) {
  auto& presence = *state.presence;
  const std::string& user_id = publication.user_id;
  // send_mu is taken before the registry's mutex. Code that needs both must keep this order, or
  // two threads could block each other.
  std::lock_guard order(publication.sending->send_mu);
  std::string preference;
  std::string status;
  json::Value activity = nullptr;
  {
    // The status is worked out again here, since connections or idleness may have changed after
    // the batch was prepared. Notices that overtake one another in preparation thus still end with
    // the current state.
    std::lock_guard lock(presence.mu);
    preference = publication.sending->preference;
    status = current_status(presence, user_id, preference);
    // An invisible user counts as OFFLINE here, so the activity stays null and does not give the
    // user away.
    if (status != "OFFLINE")
      if (auto a = presence.activity_for(user_id)) activity = std::move(*a);
  }
  emit_to_users(state, publication.audience, "presence:update",
                json_object({{"userId", user_id}, {"status", status}, {"activity", std::move(activity)}}));
  // The preference goes to the user's own sockets alone; the audience sees an invisible user as
  // plain OFFLINE.
  emit_to_users(state, {user_id}, "presence:self",
                json_object({{"preference", std::move(preference)}, {"status", std::move(status)}}));
}

// Takes a counted publication out of its user's entry once it has been sent (or given up), and
// the entry with the last one.
struct SendingRelease {
  PresenceRegistry& presence;
  PresenceRegistry::Publication& publication;
  // Must run after send_publication has let go of send_mu, because erasing the entry destroys that
  // mutex. publish_presence ensures this by holding the object for the whole call.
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
  // Takes batch_mu itself, so the thread that ran the batch must not hold it here. Setting `ready`
  // under this lock means a waiter cannot wake and destroy its publication while the loop is still
  // going through the batch.
  ~BatchEnd() {
    std::lock_guard lock(presence.batch_mu);
    for (auto* p : batch) p->ready = true;
    presence.batch_running = false;
    presence.batch_done.notify_all();
  }
};

}  // namespace

// Announces the user's present status and stores it if it changed; call it after changing the
// registry or the preference, and without the registry's mutex, which it takes. Example: A starts
// a batch alone, and B and C arrive while it runs. When it ends, one of them takes both, so three
// publications cost two batches.
void publish_presence(const AppState& state, const std::string& user_id) {
  auto& presence = *state.presence;
  PresenceRegistry::Publication publication;
  publication.user_id = user_id;
  // Declared after the publication, so it is destroyed first and can still read the publication's
  // user id and entry.
  SendingRelease release{presence, publication};
  {
    // The first publication to find no batch running prepares all that are waiting, its own
    // among them; the others wait for theirs.
    std::unique_lock lock(presence.batch_mu);
    presence.batch_waiting.push_back(&publication);
    while (!publication.ready) {
      if (presence.batch_running) {
        // After waking, the loop tests again: this publication may be ready, another waiter may
        // have started the next batch, or it falls to this thread to start it.
        presence.batch_done.wait(lock);
        continue;
      }
      presence.batch_running = true;
      const std::vector<PresenceRegistry::Publication*> batch = std::exchange(presence.batch_waiting, {});
      // The queries run without batch_mu, so that new publications can queue up for the next batch
      // meanwhile.
      lock.unlock();
      {
        BatchEnd end{presence, batch};
        prepare_publications(state, batch);
      }
      lock.lock();
    }
  }
  // Sending happens outside the batch, so publications of different users go out in parallel and
  // only those of the same user wait for each other.
  if (publication.sending) send_publication(state, publication);
}

namespace {

void on_presence_prefer(const Event& e) {
  const std::string value = truthy_text(e["status"]);
  auto user = socket_user_id(e.socket);
  if (!user) return e.reply(false);
  // Checked here against the four accepted words, as the value goes into the user's row and
  // effective_status treats an unknown one like ONLINE.
  if (value != "ONLINE" && value != "AWAY" && value != "BUSY" && value != "INVISIBLE") return e.reply(false);
  // The write has to come before publish_presence, which reads the preference back from this row.
  attempt([&] {
    e.state.db->exec(R"(UPDATE "User" SET "statusPreference" = $2, "updatedAt" = CURRENT_TIMESTAMP WHERE "id" = $1)",
                     {*user, value});
  });
  publish_presence(e.state, *user);
  if (e.ack.wanted()) e.ack(sio::Args{json_object({{"ok", true}, {"preference", value}})});
}

void on_presence_idle(const Event& e) {
  auto user = socket_user_id(e.socket);
  if (!user) return e.reply(false);
  // Idleness is kept per user, not per socket: the last report from any of the user's sockets
  // decides. A payload that is no object counts as not away.
  const bool away = is_object(e.payload) && js_truthy(e["away"]);
  {
    std::lock_guard lock(e.state.presence->mu);
    if (away)
      e.state.presence->idle.insert(*user);
    else
      e.state.presence->idle.erase(*user);
  }
  publish_presence(e.state, *user);
  e.reply(true);
}

// ---- organization rooms and the presence snapshot ----

void send_presence_snapshot(const sio::Socket& socket, const AppState& state, const std::string& user_id,
                            const std::string& organization_id,
                            const std::vector<StreamFeature>& features) {
  // Peers' activities.
  std::vector<std::pair<std::string, json::Value>> pairs;
  {
    // The list is copied so that the queries and sends below run without the lock.
    std::lock_guard lock(state.presence->mu);
    pairs = state.presence->activities;
  }
  std::vector<std::string> candidates;
  for (const auto& [id, activity] : pairs)
    if (id != user_id) candidates.push_back(id);
  std::vector<std::string> related;
  // If the relation to the peers cannot be checked, none of their activities are sent; the
  // features' snapshots still go out.
  if (!candidates.empty() && !attempt([&] { related = filter_related_users(state, user_id, candidates); }))
    related.clear();
  std::erase(related, user_id);
  std::unordered_map<std::string, std::string> preferences;
  if (!related.empty()) {
    attempt([&] {
      for (const auto& row : state.db->fetch_all(R"(SELECT "id", "statusPreference" FROM "User" WHERE "id" = ANY($1::text[]))",
                                                 {pg::text_array(related)}))
        preferences.emplace(row.str(0), row.str(1));
    });
  }
  for (const auto& [id, activity] : pairs) {
    if (id == user_id || !contains(related, id)) continue;
    auto pref = preferences.find(id);
    // A peer without a preference, because the row is gone or the query failed, is treated like an
    // invisible one, so an error does not reveal an activity.
    if (pref == preferences.end() || pref->second == "INVISIBLE") continue;
    socket.emit("presence:activity", sio::Args{json_object({{"userId", id}, {"activity", activity}})});
  }
  for (const auto& feature : features)
    if (feature.presence_snapshot) feature.presence_snapshot(socket, state, user_id, organization_id);
}

void on_subscribe(const Event& e) {
  const std::string organization_id = truthy_text(e["organizationId"]);
  auto user = socket_user_id(e.socket);
  if (!user || organization_id.empty()) return e.reply(false);
  // The check must come before the join, since emit_to_organization sends to the room without
  // asking about membership again.
  if (!is_organization_member(e.state, organization_id, *user)) return e.reply(false);
  e.socket.join("org:" + organization_id);
  send_presence_snapshot(e.socket, e.state, *user, organization_id, e.features);
  e.reply(true);
}

void on_presence_snapshot(const Event& e) {
  const std::string organization_id = truthy_text(e["organizationId"]);
  const auto rooms = e.socket.rooms();
  // Being in the room stands for the membership check made by on_subscribe, so no query is needed
  // to repeat the snapshot.
  const bool subscribed = contains(rooms, "org:" + organization_id);
  auto user = socket_user_id(e.socket);
  if (!user || organization_id.empty() || !subscribed) return e.reply(false);
  send_presence_snapshot(e.socket, e.state, *user, organization_id, e.features);
  e.reply(true);
}

// ---- typing ----

void on_typing(const Event& e) {
  auto user = socket_user_id(e.socket);
  if (!user) return e.reply(false);
  auto name = display_name(e.state, *user);
  if (!name) return e.reply(false);

  static const json::Value none;
  const json::Value& payload = e.payload ? *e.payload : none;
  const json::Value* typing = e["typing"];
  // The ids are echoed as the client sent them, or as null when falsy. Typing ends only with an
  // explicit boolean false; a missing field or a value such as 0 still means typing.
  json::Value body = json_object({
      {"userId", *user},
      {"displayName", *name},
      {"channelId", json_truthy_field(payload, "channelId").value_or(nullptr)},
      {"conversationId", json_truthy_field(payload, "conversationId").value_or(nullptr)},
      {"typing", !(typing && typing->is_boolean() && !typing->get<bool>())},
  });

  // A conversation id takes precedence: when it is given, the organization and channel in the same
  // payload do not affect where the event goes.
  if (is_object(e.payload) && js_truthy(e["conversationId"])) {
    const std::string conversation_id = payload_text(*e["conversationId"]);
    std::optional<std::pair<std::string, std::string>> pair;
    attempt([&] {
      // The query matches only a conversation in which the sender is one of the two sides, so a
      // stranger's id finds no row and is refused.
      if (auto row = e.state.db->fetch_optional(R"(SELECT "userAId", "userBId" FROM "DirectConversation"
                                                  WHERE "id" = $1 AND ("userAId" = $2 OR "userBId" = $2) LIMIT 1)",
                                                {conversation_id, *user}))
        pair.emplace(row->str(0), row->str(1));
    });
    if (!pair) return e.reply(false);
    // Nothing reaches a conversation in which one side blocks the other; a failed check counts
    // as a block.
    bool blocked = true;
    attempt([&] { blocked = is_blocked_between(e.state, pair->first, pair->second); });
    if (blocked) return e.reply(false);
    // Both sides are addressed, so the sender's own sockets get the event as well.
    emit_to_users(e.state, {pair->first, pair->second}, "typing", body);
    return e.reply(true);
  }

  if (js_truthy(e["organizationId"]) && js_truthy(e["channelId"])) {
    const std::string organization_id = payload_text(*e["organizationId"]);
    const std::string channel_id = payload_text(*e["channelId"]);
    if (!is_organization_member(e.state, organization_id, *user)) return e.reply(false);
    // One viewer resolution for the sender and the users online now: the sender must be able
    // to view the channel, and the relay reaches the online viewers.
    std::vector<std::string> candidates = e.state.presence->online_user_ids();
    // The sender may be missing from the online list, for instance if the last connection closed
    // meanwhile. Without this line the viewer test below would refuse them whatever their rights.
    if (!contains(candidates, *user)) candidates.push_back(*user);
    std::vector<std::string> viewers;
    if (!attempt([&] { viewers = filter_channel_viewers(e.state, channel_id, organization_id, candidates); }))
      return e.reply(false);
    if (!contains(viewers, *user)) return e.reply(false);
    emit_to_users(e.state, viewers, "typing", body);
    return e.reply(true);
  }
  e.reply(false);
}

// ---- user activities ----

void on_activity_set(const Event& e) {
  auto user = socket_user_id(e.socket);
  if (!user) return e.reply(false);
  auto& presence = *e.state.presence;
  const json::Value* kind = e["kind"];
  // No object or a falsy kind clears the activity; the code after the branch then reads a null one
  // and tells the audience.
  if (!is_object(e.payload) || !js_truthy(kind)) {
    std::lock_guard lock(presence.mu);
    presence.remove_activities(*user);
  } else {
    static constexpr std::string_view kinds[] = {"playing", "working", "downloading", "uploading"};
    // The string test comes first because get_ref on a value of another type throws.
    if (!kind->is_string() ||
        std::find(std::begin(kinds), std::end(kinds), kind->get_ref<const std::string&>()) == std::end(kinds))
      return e.reply(false);
    const std::string& kind_text = kind->get_ref<const std::string&>();
    // The lengths are counted in UTF-16 units, as JavaScript counts them. An id or name that is
    // missing refuses the activity, and this happens before the lock is taken.
    const std::string project_id = truncate_utf16(truthy_text(e["projectId"]), 64);
    const std::string project_name = truncate_utf16(truthy_text(e["projectName"]), 80);
    if (project_id.empty() || project_name.empty()) return e.reply(false);
    std::optional<std::int64_t> percent;
    // Halves round up and the result is kept within 0 to 100: 49.5 gives 50, 150 gives 100 and -3
    // gives 0. A value that is not a finite number leaves the percentage out.
    if (auto x = payload_number(e["percent"]); x && std::isfinite(*x))
      percent = static_cast<std::int64_t>(std::clamp(std::floor(*x + 0.5), 0.0, 100.0));
    const std::string detail = truncate_utf16(truthy_text(e["detail"]), 80);
    const auto client_since = payload_number(e["since"]);

    // Held from reading the old activity to storing the new one, so that two sockets of the same
    // user cannot both build on the same old state.
    std::lock_guard lock(presence.mu);
    json::Value since;
    auto old = presence.activity_for(*user);
    const json::Value* old_kind = old ? find_member(*old, "kind") : nullptr;
    const json::Value* old_project = old ? find_member(*old, "projectId") : nullptr;
    // Repeating the same kind for the same project is an update, for example of the percentage,
    // and keeps the first start time. A client that reports downloading at 10 and then at 20
    // percent thus has one running activity, whatever "since" it sends.
    if (old_kind && old_kind->is_string() && old_kind->get_ref<const std::string&>() == kind_text && old_project &&
        old_project->is_string() && old_project->get_ref<const std::string&>() == project_id) {
      const json::Value* old_since = find_member(*old, "since");
      since = old_since ? *old_since : json::Value();
    } else if (client_since && *client_since != 0) {
      // Zero counts as no start time, because payload_number also reads null and an empty array as
      // 0; those cases get the server's clock.
      since = json_number(*client_since);
    } else {
      since = now_millis();
    }
    json::Value activity = json::Value::object();
    json::append_member(activity, "kind", kind_text);
    json::append_member(activity, "projectId", project_id);
    json::append_member(activity, "projectName", project_name);
    if (!detail.empty()) json::append_member(activity, "detail", detail);
    if (percent) json::append_member(activity, "percent", *percent);
    json::append_member(activity, "since", std::move(since));
    presence.upsert_activity(*user, std::move(activity));
  }

  auto pref = status_preference(e.state, *user);
  // The activity stays stored although nobody is told: when the user becomes visible,
  // publish_presence sends it with the new status. An unreadable preference is treated in the same
  // way.
  if (!pref || *pref == "INVISIBLE") return e.reply(true);
  json::Value current = nullptr;
  {
    std::lock_guard lock(presence.mu);
    // Read again instead of reusing the value built above, since another socket of the user may
    // have replaced or cleared it during the preference query. Null tells the audience that there
    // is none.
    if (auto a = presence.activity_for(*user)) current = std::move(*a);
  }
  emit_to_presence_audience(e.state, *user, "presence:activity",
                            json_object({{"userId", *user}, {"activity", std::move(current)}}));
  e.reply(true);
}

// ---- library announcements ----

void on_library_announce(const Event& e) {
  const std::string organization_id = truthy_text(e["organizationId"]);
  const std::string project_id = truncate_utf16(truthy_text(e["projectId"]), 64);
  auto user = socket_user_id(e.socket);
  if (!user || organization_id.empty() || project_id.empty()) return e.reply(false);

  // Only a member of the project announces it. One membership query answers for the sender and
  // for the other users online now.
  std::vector<std::string> candidates{*user};
  for (auto& id : e.state.presence->online_user_ids())
    if (id != *user) candidates.push_back(std::move(id));
  std::vector<std::string> members;
  // A failed query is acknowledged as accepted though nothing is sent, while a sender who proves
  // not to be a member is refused.
  if (!attempt([&] { members = filter_project_members(e.state, project_id, organization_id, candidates); }))
    return e.reply(true);
  if (!contains(members, *user)) return e.reply(false);
  std::erase(members, *user);

  std::optional<pg::Row> row;
  attempt([&] {
    row = e.state.db->fetch_optional(
        R"(SELECT "id", "username", "displayName", "avatarUrl", "statusPreference" FROM "User" WHERE "id" = $1)",
        {*user});
  });
  // An invisible sender gets the same answer as after a real announcement, but no one is told.
  if (!row || row->text(4) == "INVISIBLE") return e.reply(true);
  if (members.empty()) return e.reply(true);

  json::Value card = json_object({
      {"id", row->str(0)},
      {"username", row->str(1)},
      {"displayName", row->str(2)},
      {"avatarUrl", row->is_null(3) ? json::Value() : json::Value(row->str(3))},
  });
  json::Value body = json_object({
      {"user", std::move(card)},
      {"projectId", project_id},
      {"projectName", truncate_utf16(truthy_text(e["projectName"]), 80)},
      {"at", now_millis()},
  });
  emit_to_users(e.state, members, "library:playing", body);
  e.reply(true);
}

// ---- document cursors ----

double cursor_coordinate(const json::Value* value) {
  // A missing or unreadable coordinate counts as 0, and others are held within -100000 and 100000.
  // A NaN passes both comparisons unchanged, and json_number then turns it into null.
  const double x = payload_number(value).value_or(0.0);
  return std::min(std::max(x, -100000.0), 100000.0);
}

void on_document_cursor(const Event& e) {
  const json::Value* area = e["area"];
  const std::string area_text = area ? payload_text(*area) : "undefined";
  // Besides checking the input, this guarantees that the fields dereferenced further down are
  // present; `area` cannot be null here because "undefined" matches neither name.
  const bool valid = is_object(e.payload) && js_truthy(e["organizationId"]) && js_truthy(e["projectId"]) &&
                     js_truthy(e["documentId"]) && (area_text == "PAGE" || area_text == "CANVAS");
  auto user = socket_user_id(e.socket);
  if (!user || !valid) return e.reply(false);

  std::string owner;
  std::vector<std::string> holders;
  bool found = false;
  if (!attempt([&] {
        // One statement checks that the document lies in the given project and organization, that
        // the project is live and that the sender owns the document or holds a permission.
        // json_agg over no rows is null, hence the COALESCE to an empty array.
        auto row = e.state.db->fetch_optional(
            R"(SELECT d."ownerId",
                      COALESCE((SELECT json_agg(p."userId") FROM "DocumentPermission" p WHERE p."documentId" = d."id"),
                               '[]'::json)::text
               FROM "ProjectDocument" d
               JOIN "Project" pr ON pr."id" = d."projectId"
               WHERE d."id" = $1 AND d."projectId" = $2 AND pr."organizationId" = $3 AND pr."deletedAt" IS NULL
                 AND (d."ownerId" = $4
                      OR EXISTS (SELECT 1 FROM "DocumentPermission" p WHERE p."documentId" = d."id" AND p."userId" = $4)))",
            {payload_text(*e["documentId"]), payload_text(*e["projectId"]), payload_text(*e["organizationId"]), *user});
        if (!row) return;
        owner = row->str(0);
        holders = parse_json_text_array(row->text(1));
        found = true;
      }) ||
      !found)
    return e.reply(false);

  std::optional<pg::Row> sender;
  attempt([&] {
    sender = e.state.db->fetch_optional(R"(SELECT "displayName", "avatarUrl" FROM "User" WHERE "id" = $1)", {*user});
  });
  if (!sender) return e.reply(false);

  std::vector<std::string> recipients;
  // The sender is left out, so their other sockets do not get the cursor either. The owner may
  // also hold a permission and be listed twice, which emit_to_listed evens out. Recipients who are
  // offline have no sockets in their rooms and need no filtering.
  if (owner != *user) recipients.push_back(owner);
  for (auto& id : holders)
    if (id != *user) recipients.push_back(std::move(id));

  json::Value body = json_object({
      {"documentId", *e["documentId"]},
      {"userId", *user},
      {"displayName", sender->str(0)},
      {"avatarUrl", sender->is_null(1) ? json::Value() : json::Value(sender->str(1))},
      {"area", *area},
      {"x", json_number(cursor_coordinate(e["x"]))},
      {"y", json_number(cursor_coordinate(e["y"]))},
      {"at", now_millis()},
  });
  emit_to_users(e.state, recipients, "document:cursor", body);
  e.reply(true);
}

// ---- connection ----

// The stream's own client events, registered on every authenticated socket in this order before
// those of the features.
constexpr ClientEvent kClientEvents[] = {
    {"subscribe", on_subscribe},
    {"presence:snapshot", on_presence_snapshot},
    {"presence:prefer", on_presence_prefer},
    {"presence:idle", on_presence_idle},
    {"typing", on_typing},
    {"activity:set", on_activity_set},
    {"library:announce", on_library_announce},
    {"document:cursor", on_document_cursor},
};

void handle_stream_disconnect(const sio::Socket& socket, const AppState& state,
                              const std::vector<StreamFeature>& features) {
  note_connection_closed();
  auto user = socket_user_id(socket);
  if (!user) return;
  bool last = false;
  {
    std::lock_guard lock(state.presence->mu);
    auto& connections = state.presence->connections;
    auto it = connections.find(*user);
    // With two or more connections only the count drops, from 2 to 1 for example, and the user
    // stays online. Otherwise this was the last one: the entry is removed, not left at 0, and
    // idleness and activity go with it so that the next connection starts without them.
    if (it != connections.end() && it->second >= 2) {
      --it->second;
    } else {
      if (it != connections.end()) {
        connections.erase(it);
        // Needed whenever an entry leaves the map; without it online_users would go on returning
        // the cached list with this user in it.
        state.presence->online_changed();
      }
      state.presence->idle.erase(*user);
      state.presence->remove_activities(*user);
      last = true;
    }
  }
  if (last) {
    // The features are called after the lock is released, so they may use the registry themselves.
    for (const auto& feature : features)
      if (feature.last_disconnect) feature.last_disconnect(state, *user);
  }
  publish_presence(state, *user);
}

// The handlers of kClientEvents and of the features' events, built once for every socket of the
// namespace.
std::shared_ptr<const sio::EventTable> client_event_table(const AppState* shared,
                                                          const std::vector<StreamFeature>* features) {
  auto table = std::make_shared<sio::EventTable>();
  // Own events first, then those of the features in the order in which they were mounted.
  std::vector<ClientEvent> events(std::begin(kClientEvents), std::end(kClientEvents));
  for (const auto& feature : *features) events.insert(events.end(), feature.events.begin(), feature.events.end());
  table->reserve(events.size());
  for (const auto& [name, handler, nonblocking] : events) {
    table->push_back({name,
                      [shared, features, handler](sio::Socket s, sio::Args args, sio::Ack ack) {
                        // Only the first argument is used as payload, and it is null when the
                        // client sent none. It points into `args`, so a handler must not keep it
                        // beyond its return.
                        handler(Event{*shared, s, args.empty() ? nullptr : &args[0], ack, *features});
                      },
                      nonblocking});
  }
  return table;
}

void handle_stream_connect(const sio::Socket& socket, const json::Value& auth, const AppState& state,
                           const std::vector<StreamFeature>* features,
                           const std::shared_ptr<const sio::EventTable>& events) {
  std::string token;
  if (const json::Value* t = find_member(auth, "token"); js_truthy(t)) token = payload_text(*t);
  auto claims = decode_access_token(token, state.config->jwt_access_secret);
  // A refused socket never had a user: its connection has no use left and is closed after the
  // disconnect packet has gone out.
  if (!claims || is_server_banned(claims->sub)) return socket.disconnect(true);
  const std::string user = claims->sub;
  // From here on socket_user_id finds the user, which the event and disconnect handlers set up
  // below depend on.
  socket.set_data(user);
  socket.join("user:" + user);
  {
    std::lock_guard lock(state.presence->mu);
    // A first connection is inserted with 0 and raised to 1, a further one just raises the count.
    // The online list changes only in the first case, so only then is the cache dropped.
    auto [it, added] = state.presence->connections.try_emplace(user, 0);
    ++it->second;
    if (added) state.presence->online_changed();
  }
  // Runs for every admitted socket, not just for the user's first one.
  for (const auto& feature : *features)
    if (feature.admitted) feature.admitted(state, user);
  // One table of handlers for all sockets: a socket holds a pointer to it, not copies.
  socket.on_events(events);
  const AppState* shared = &state;
  // Set before the events start, so the count taken above is given back even if the socket closes
  // early in its life.
  socket.on_disconnect(
      [shared, features](sio::Socket s, std::string) { handle_stream_disconnect(s, *shared, *features); });
  // Events that came in meanwhile are handled from here on, while the presence goes out.
  socket.start_events();
  // Comes last because it may wait for other batches and their queries, which would hold up the
  // client's first events.
  publish_presence(state, user);
}

// Only the two queue limits come from the settings; the rest is fixed here. With these values a
// client gives up on a silent server after the interval plus the timeout, 25 s + 20 s = 45 s.
sio::Options stream_options(const StreamSettings& settings) {
  sio::Options o;
  o.path = "/socket.io";
  o.polling = true;
  o.websocket = true;
  o.allow_upgrades = true;
  o.ping_interval = std::chrono::milliseconds(25000);
  o.ping_timeout = std::chrono::milliseconds(20000);
  o.connect_timeout = std::chrono::milliseconds(45000);
  o.ack_timeout = std::chrono::milliseconds(5000);
  o.max_payload = 100000;
  o.max_attachments = 10;
  o.max_queued_packets = settings.max_queued_packets;
  o.max_queued_bytes = settings.max_queued_bytes;
  o.ws_max_frame = std::size_t{16} << 20;
  return o;
}

}  // namespace

std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime& runtime, const AppState& state,
                                                         const std::vector<StreamFeature>& features) {
  return mount_stream(runtime, state, StreamSettings{}, features);
}

std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime& runtime, const AppState& state,
                                                         const StreamSettings& settings,
                                                         const std::vector<StreamFeature>& features) {
  auto handle = std::make_shared<StreamHandle>();
  // The handlers work with this copy and the copy of the features, so the caller's objects need
  // not live as long as the server.
  handle->state = state;
  handle->features = features;
  handle->server = std::make_unique<sio::Server>(runtime, stream_options(settings));
  sio::Namespace stream = handle->server->namespace_("/stream");
  // These addresses stay valid because the handle is allocated on the heap and is not moved; only
  // the pointer to it changes hands below.
  const AppState* shared = &handle->state;
  const std::vector<StreamFeature>* added = &handle->features;
  // The event table is built right here from the copied features, so features added later would
  // have no handlers.
  stream.on_connect([shared, added, events = client_event_table(shared, added)](sio::Socket socket, sio::Value auth) {
    handle_stream_connect(socket, auth, *shared, added, events);
  });
  handle->stream = stream;
  // Taken before the handle is moved into the io cell, after which this local pointer is empty.
  auto raw = handle->server->raw_handler();
  // Done last, when the namespace is in place: from this moment the emit helpers can find the
  // handle and send through it.
  state.io->set(std::move(handle));
  return raw;
}

}  // namespace kovra
