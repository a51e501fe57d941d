// The client events that relay what a user is doing to the others concerned: typing, user
// activities, library announcements and document cursors.
#include "access/blocks.h"
#include "access/perm.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/js.h"
#include "core/utf8.h"
#include "stream/client_event.h"
#include "stream/cluster.h"
#include "stream/emit.h"
#include "stream/lookup_store.h"
#include "stream/payload.h"
#include "stream/presence.h"
#include "stream/stream_internal.h"

#include <algorithm>

namespace kovra {

namespace stream_internal {

// ---- typing ----

void on_typing(const Event& e) {
  // The order of refusals matters: no signed-in user on the socket, then no display name, since
  // the relay carries both and is built once for either branch below.
  auto user = socket_user_id(e.socket);
  if (!user) return e.reply(false);
  auto name = display_name(e.state, *user);
  if (!name) return e.reply(false);

  // Stands in for a missing payload so that the reference below always has a value to bind to;
  // static, so it outlives the call and is built only once.
  static const json::Value none;
  const json::Value& payload = e.payload ? *e.payload : none;
  const json::Value* typing = e["typing"];
  // An id that is missing or falsy goes out as null. Only an explicit boolean false means that
  // typing stopped: a missing "typing", the text "false" or the number 0 all relay as true.
  const ServerEvent relay = events::typing(*user, *name, json_truthy_field(payload, "channelId").value_or(nullptr),
                                           json_truthy_field(payload, "conversationId").value_or(nullptr),
                                           !(typing && typing->is_boolean() && !typing->get<bool>()));

  // The conversation is looked at first, so a payload naming both a conversation and a channel is
  // handled as a conversation and never falls through to the channel branch.
  if (is_object(e.payload) && js_truthy(e["conversationId"])) {
    const std::string conversation_id = payload_text(*e["conversationId"]);
    std::optional<std::pair<std::string, std::string>> pair;
    // A lookup that fails leaves the pair empty, so it is refused just as a conversation in which
    // the lookup finds no pair for this user.
    attempt([&] { pair = lookup_typing_pair(e.state, conversation_id, *user); });
    if (!pair) return e.reply(false);
    // Nothing reaches a conversation in which one side blocks the other; a failed check counts
    // as a block.
    bool blocked = true;
    attempt([&] { blocked = is_blocked_between(e.state, pair->first, pair->second); });
    if (blocked) return e.reply(false);
    emit_to_users(e.state, {pair->first, pair->second}, relay);
    return e.reply(true);
  }

  if (js_truthy(e["organizationId"]) && js_truthy(e["channelId"])) {
    const std::string organization_id = payload_text(*e["organizationId"]);
    const std::string channel_id = payload_text(*e["channelId"]);
    if (!is_organization_member(e.state, organization_id, *user)) return e.reply(false);
    // One viewer resolution for the sender and the users online now: the sender must be able
    // to view the channel, and the relay reaches the online viewers.
    std::vector<std::string> candidates = e.state.presence->online_user_ids();
    // The sender may be absent from the online list, and the filter answers only for the ids it is
    // given, so the sender is added once here to be checked below.
    if (!contains(candidates, *user)) candidates.push_back(*user);
    std::vector<std::string> viewers;
    if (!attempt([&] {
          viewers = filter_channel_viewers(e.state, ChannelId(channel_id), OrganizationId(organization_id), candidates);
        }))
      return e.reply(false);
    if (!contains(viewers, *user)) return e.reply(false);
    // The sender is still among the viewers here, so the sender's own connections are addressed
    // too; on_library_announce takes the sender out instead.
    emit_to_users(e.state, viewers, relay);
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
  // A missing payload or a falsy "kind" is the request to clear the activities, not an error. The
  // lock ends with this branch, before the cluster is told.
  if (!is_object(e.payload) || !js_truthy(kind)) {
    std::lock_guard lock(presence.mu);
    presence.remove_activities(*user);
  } else {
    static constexpr std::string_view kinds[] = {"playing", "working", "downloading", "uploading"};
    // A truthy kind that is not text, or not in the list, is refused before anything is stored, so
    // the earlier activity stays in place.
    if (!kind->is_string() ||
        std::find(std::begin(kinds), std::end(kinds), kind->get_ref<const std::string&>()) == std::end(kinds))
      return e.reply(false);
    const std::string& kind_text = kind->get_ref<const std::string&>();
    const std::string project_id = truncate_utf16(truthy_text(e["projectId"]), 64);
    const std::string project_name = truncate_utf16(truthy_text(e["projectName"]), 80);
    if (project_id.empty() || project_name.empty()) return e.reply(false);
    std::optional<std::int64_t> percent;
    // Halves round up and the result is kept within 0 to 100: 41.5 gives 42, -3 gives 0 and 250
    // gives 100. The finite check and the clamp come before the cast, because casting a double
    // that does not fit the integer is undefined.
    if (auto x = payload_number(e["percent"]); x && std::isfinite(*x))
      percent = static_cast<std::int64_t>(std::clamp(std::floor(*x + 0.5), 0.0, 100.0));
    const std::string detail = truncate_utf16(truthy_text(e["detail"]), 80);
    const auto client_since = payload_number(e["since"]);

    // Held from reading the old activity until the new one is stored, so no other holder of this
    // lock can change it between the two steps.
    std::lock_guard lock(presence.mu);
    json::Value since;
    auto old = presence.activity_for(*user);
    const json::Value* old_kind = old ? find_member(*old, "kind") : nullptr;
    const json::Value* old_project = old ? find_member(*old, "projectId") : nullptr;
    // The same kind on the same project continues the old activity and keeps its start, whatever
    // "since" the client sends. A download going from 10 to 60 percent therefore keeps its first
    // start time; a change of kind or project starts anew.
    if (old_kind && old_kind->is_string() && old_kind->get_ref<const std::string&>() == kind_text && old_project &&
        old_project->is_string() && old_project->get_ref<const std::string&>() == project_id) {
      const json::Value* old_since = find_member(*old, "since");
      // A client's start time counts only for a new activity, and 0 is treated as not given, which
      // leads to the server's clock.
      since = old_since ? *old_since : json::Value();
    } else if (client_since && *client_since != 0) {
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
  // Both branches have released the presence lock by now. The cluster is told before the
  // visibility check, so it hears of the change for invisible users too.
  if (e.state.cluster) e.state.cluster->user_state_changed(e.state, *user);

  auto pref = status_preference(e.state, *user);
  // The activity is already stored at this point; an invisible user, or one whose preference is
  // not found, gets a true reply but nothing is announced.
  if (!pref || *pref == "INVISIBLE") return e.reply(true);
  json::Value current = nullptr;
  {
    // Reads back what presence holds now instead of reusing the value above, which was moved away.
    // With no activity held, null is announced. The lock covers only this read, not the sending.
    std::lock_guard lock(presence.mu);
    if (auto a = presence.activity_for(*user)) current = std::move(*a);
  }
  emit_to_presence_audience(e.state, UserId(*user), events::presence_activity(*user, std::move(current)));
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
  // A check that could not be made refuses as it refuses a non-member: the sender is not known to
  // be one.
  std::vector<std::string> members;
  if (!attempt([&] {
        members = filter_project_members(e.state, ProjectId(project_id), OrganizationId(organization_id), candidates);
      }))
    return e.reply(false);
  if (!contains(members, *user)) return e.reply(false);
  // From here on the list means recipients, and the sender is not told of their own announcement.
  std::erase(members, *user);

  std::optional<LibraryAnnouncer> profile;
  attempt([&] { profile = lookup_library_announcer(e.state, *user); });
  // The sender has passed the membership check, so a missing profile or an invisible status
  // answers true and simply sends nothing.
  if (!profile || profile->status_preference == "INVISIBLE") return e.reply(true);
  if (members.empty()) return e.reply(true);

  json::Value card = json_object({
      {"id", profile->id},
      {"username", profile->username},
      {"displayName", profile->display_name},
      {"avatarUrl", profile->avatar_url ? json::Value(*profile->avatar_url) : json::Value()},
  });
  // The project name is the client's own text, cut to 80 UTF-16 units and not compared with the
  // project; an empty one is let through.
  emit_to_users(e.state, members,
                events::library_playing(std::move(card), project_id, truncate_utf16(truthy_text(e["projectName"]), 80),
                                        now_millis()));
  e.reply(true);
}

}  // namespace stream_internal

namespace {

// ---- document cursors ----

// A coordinate the client left out is 0; one outside -100000..100000 is brought to the nearer end.
double cursor_coordinate(const json::Value* value) {
  // For example, 250000 gives 100000, while -42.5 stays as it is.
  const double x = payload_number(value).value_or(0.0);
  return std::min(std::max(x, -100000.0), 100000.0);
}

bool is_filled_text(const json::Value* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The payload as its schema has it: the three ids as texts (not empty), "area" PAGE or CANVAS, and
// "x" and "y", when given, numbers.
bool is_cursor_move(const Event& e) {
  if (!is_object(e.payload)) return false;
  for (std::string_view key : {"organizationId", "projectId", "documentId"}) {
    if (!is_filled_text(e[key])) return false;
  }
  const json::Value* area = e["area"];
  if (!area || !area->is_string()) return false;
  const std::string& area_text = area->get_ref<const std::string&>();
  if (area_text != "PAGE" && area_text != "CANVAS") return false;
  for (std::string_view key : {"x", "y"}) {
    // A coordinate of another type, such as the text "12", refuses the whole event; it is not
    // taken as 0.
    if (const json::Value* coordinate = e[key]; coordinate && !coordinate->is_number()) return false;
  }
  return true;
}

}  // namespace

namespace stream_internal {

void on_document_cursor(const Event& e) {
  auto user = socket_user_id(e.socket);
  // The shape check has to come first: the code below dereferences "area" and the three ids
  // without testing them again.
  if (!user || !is_cursor_move(e)) return e.reply(false);
  const json::Value& area = *e["area"];

  std::string owner;
  std::vector<std::string> holders;
  bool found = false;
  // A failed lookup and a document that is not found for this user end in the same refusal;
  // "found" marks the one case in which owner and holders were filled.
  if (!attempt([&] {
        auto document = lookup_cursor_document(e.state, payload_text(*e["documentId"]), payload_text(*e["projectId"]),
                                               payload_text(*e["organizationId"]), *user);
        if (!document) return;
        owner = std::move(document->owner);
        holders = std::move(document->holders);
        found = true;
      }) ||
      !found)
    return e.reply(false);

  std::optional<CursorSender> sender;
  attempt([&] { sender = lookup_cursor_sender(e.state, *user); });
  if (!sender) return e.reply(false);

  std::vector<std::string> recipients;
  // The sender is left out both as owner and as holder, since they already know where their own
  // cursor is.
  if (owner != *user) recipients.push_back(owner);
  for (auto& id : holders)
    if (id != *user) recipients.push_back(std::move(id));

  // The document id and area go out as the client sent them, which the shape check allows; the
  // coordinates are the clamped ones, and the time is the server's.
  emit_to_users(e.state, recipients,
                events::document_cursor(*e["documentId"], *user, sender->display_name, sender->avatar_url, area,
                                        json_number(cursor_coordinate(e["x"])), json_number(cursor_coordinate(e["y"])),
                                        now_millis()));
  e.reply(true);
}

}  // namespace stream_internal

}  // namespace kovra
