// The routes of chat groups: creation, renaming, members and the calls of their members, with the
// gate that every group route opens with.
#include "groups/group_routes.h"

#include "access/blocks.h"
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "calls/calls.h"
#include "core/body.h"
#include "core/ids.h"
#include "core/query.h"
#include "core/response.h"
#include "core/trim.h"
#include "groups/group_message_store.h"
#include "groups/group_names.h"
#include "groups/group_routes.h"
#include "groups/group_rules.h"
#include "groups/group_store.h"
#include "groups/groups.h"
#include "messages/message_store.h"
#include "social/friend_store.h"
#include "social/friends.h"
#include "stream/emit.h"

#include <unordered_set>

namespace kovra {

namespace {

using http::Response;

// Creates, lists and renames chat groups, changes their members and builds the router for the
// whole group API. Handlers for an existing group go through load_chat_group, which answers an
// unknown group with this 404 and checks project membership for project groups. A member change is
// written first; then the running call, a generated name, the SYSTEM notice and the group events
// follow. The LoadedGroup from the start of a request is kept as the "before" state, and the name
// is refreshed by comparing it with the members afterwards.
ApiError group_not_found() { return api_error(404, "GROUP_NOT_FOUND", "Grup bulunamadı."); }

json::Value ok_body() { return json_object({{"ok", true}}); }

// Keeps the order of `ids`, and also any duplicates in it. The set makes each lookup cheap however
// long `drop` is.
std::vector<std::string> without(const std::vector<std::string>& ids, const std::vector<std::string>& drop) {
  std::unordered_set<std::string> dropped(drop.begin(), drop.end());
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!dropped.count(id)) out.push_back(id);
  }
  return out;
}

// Sends the SYSTEM notice as "group:message" to the users.
void announce_notice(const AppState& state, const std::vector<std::string>& user_ids, const std::string& group_id,
                     const json::Value& notice) {
  emit_to_users(state, user_ids, events::group_message(group_id, notice));
}

// When the group's name was generated from the display names `before`, the name generated from
// `after` is written (also when it reads the same).
bool refresh_generated_name(const AppState& state, const LoadedGroup& group, const std::vector<std::string>& before,
                            const std::vector<std::string>& after) {
  // A name that someone chose does not match the old display names and is left alone. With members
  // Ali and Can, "Ali, Can" is replaced when Ece joins, while "Tatil" stays.
  if (!is_auto_group_name(group.name, before)) return false;
  set_chat_group_name(state, group.id, default_group_name(after));
  // True means the stored name was written, so a LoadedGroup read earlier may hold an outdated
  // one.
  return true;
}

// --- running calls -----------------------------------------------------------------------------

// Rings the new members into the group's running call, when it has participants: those already
// in it are skipped, those who would reject are not invited, the others are invited and get
// "call:incoming" (silent for BUSY), then everybody in the call gets "call:state". The room's
// lock is held only for the short reads and changes, never across a query or an emit.
void ring_into_group_call(const AppState& state, const std::string& group_id, const std::vector<std::string>& added) {
  CallRoomPtr room = find_group_call(state, group_id);
  if (!room) return;
  std::vector<std::string> to_ring;
  {
    // First of two short locked blocks. It copies out the ids that are not in the call yet, so
    // that the preference query below can run without the lock.
    std::lock_guard lock(room->mu);
    if (room->participants.empty()) return;
    for (const auto& id : added) {
      if (!has_participant(*room, id)) to_ring.push_back(id);
    }
  }
  if (to_ring.empty()) return;
  std::vector<std::pair<std::string, std::string>> rung = ring_preferences(state, to_ring);
  // Dropped before the edit, so those who reject never become invitees.
  std::erase_if(rung, [](const auto& pair) { return pair.second == "reject"; });
  std::string from;
  {
    // The room may have changed since the first block, as the lock was free during the query. The
    // ringing name is therefore taken here, from the state of the same edit that adds the
    // invitees.
    RoomEdit edit(state, room);
    for (const auto& [id, preference] : rung) add_call_invitee(*room, id);
    // The call's caller is shown as the one who rings. If there is none, the first participant
    // stands in, and with no participants either `from` stays empty.
    if (room->caller) {
      from = *room->caller;
    } else if (!room->participants.empty()) {
      from = room->participants.front().user_id;
    }
  }
  if (rung.empty()) return;
  // Built after the invitees were added, so the call that the new members receive already lists
  // them.
  const json::Value call = call_to_json(state, room);
  const std::string from_name = call_user_display_name(state, from);
  for (const auto& [id, preference] : rung) {
    // Sent to one user at a time because the silent flag differs from person to person.
    emit_to_users(state, {id}, events::call_incoming(call, from, from_name, preference == "silent"));
  }
  broadcast_call_state(state, room);
}

// Deletes the user's member row, takes him out of the group's running call and tells him with
// "group:left"; returns the group as loaded, without him.
LoadedGroup take_out_member(const AppState& state, const LoadedGroup& group, const std::string& user_id) {
  delete_chat_group_member(state, group.id, user_id);
  remove_user_from_group_call(state, group.id, user_id);
  // The user has to be addressed directly, since later events go to the remaining members only.
  emit_to_users(state, {user_id}, events::group_left(group.id));
  // Works on a copy: the caller's `group` still lists the removed user, and the name refresh needs
  // that as its "before" state.
  LoadedGroup rest = group;
  std::erase_if(rest.members, [&](const LoadedGroupMember& m) { return m.user_id == user_id; });
  return rest;
}

// --- list and create ---------------------------------------------------------------------------

Response list_chat_groups(Frame& f, const AppState& state) {
  // The listings are tried in the order home, all, project, and the first that applies wins:
  // "home=1" together with a "projectId" gives the home groups. With none of them `rows` stays
  // empty and no listing query runs.
  const GroupPath path = read_group_path(f);
  const QueryMap query = query_map(f.request());
  require_group_member(state, path.organization_id, path.caller);
  const std::string* home = query_value(query, "home");
  const std::string* all = query_value(query, "all");
  const std::string* project = query_value(query, "projectId");

  std::vector<pg::Row> rows;
  if (home && *home == "1") {
    rows = list_chat_group_rows(state, GroupListing::home, path.caller, path.organization_id, std::string());
  } else if (all && *all == "1") {
    rows = list_chat_group_rows(state, GroupListing::all, path.caller, path.organization_id, std::string());
  } else if (project && !project->empty()) {
    // The organization check above is not enough for a project's groups, so membership of the
    // project is required as well.
    require_project_member(state, ProjectId(*project), OrganizationId(path.organization_id), UserId(path.caller));
    rows = list_chat_group_rows(state, GroupListing::project, path.caller, path.organization_id, *project);
  }
  return json_ok(parse_db_json_rows(rows));
}

// Creates a project group or a home group with the caller as first member. Both kinds need a role
// in the organization, but they choose the other members by different rules.
Response create_chat_group(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const NewChatGroup& in = f.checked<NewChatGroup>();
  const std::optional<std::string>& project_id = in.project_id;

  require_group_member(state, path.organization_id, path.caller);
  std::vector<std::string> candidates;
  {
    // Starting the set with the caller removes them and duplicates in one pass: for caller A, the
    // ids B, A, B, C become B, C.
    std::unordered_set<std::string> seen{path.caller};
    for (const auto& id : in.user_ids) {
      if (seen.insert(id).second) candidates.push_back(id);
    }
  }
  std::vector<std::string> members{path.caller};
  if (project_id) {
    // A project group needs both the GROUP_CREATE permission and project membership. Candidates
    // outside the project are left out without an error, so the group may start with the caller
    // alone.
    require_project_permission(state, ProjectId(*project_id), UserId(path.caller), perm::GROUP_CREATE);
    require_project_member(state, ProjectId(*project_id), OrganizationId(path.organization_id), UserId(path.caller));
    for (auto& id :
         filter_project_members(state, ProjectId(*project_id), OrganizationId(path.organization_id), candidates)) {
      members.push_back(std::move(id));
    }
  } else {
    std::vector<std::string> allowed = check_group_candidates(state, path.caller, candidates);
    // A home group, unlike a project group, is refused when none of the chosen people qualifies.
    if (allowed.empty()) {
      throw mark_safe(
          api_error(403, "NO_SHARED_PROJECT", "Seçtiğin kişilerle arkadaş değilsin ve ortak bir projen yok."));
    }
    // A home group's members may come from outside the organization, so they are added to it
    // before the group exists.
    for (const auto& id : allowed) add_organization_member(state, path.organization_id, id);
    members.insert(members.end(), allowed.begin(), allowed.end());
  }

  std::string name = in.name;
  // The generated name uses the final member list, caller included, and not the list that was
  // requested.
  if (name.empty()) name = default_group_name(user_display_names(state, members));
  const std::string group_id = random_uuid_v4();
  // One time for the group and its member rows, so they all carry the same moment.
  const std::string now = utc_now_millis_text();
  // The group and its members are written together: a failure on any member row leaves no
  // half-filled group behind.
  sql_transaction(state, [&](pg::Transaction& tx) {
    insert_chat_group(tx, group_id, path.organization_id, name, path.caller, project_id, now);
    for (const auto& user_id : members) insert_chat_group_member(tx, group_id, user_id, now);
  });
  // Read after the transaction, because it goes through `state` and not through `tx`. The true in
  // the next call goes with users for whom the group is new.
  json::Value group = chat_group_json(state, group_id, path.caller);
  emit_chat_group(state, members, group_id, group, true);
  return json_response(201, group);
}

// --- rename ------------------------------------------------------------------------------------

Response rename_chat_group(Frame& f, const AppState& state) {
  // An empty name in the request means going back to the generated one.
  const GroupPath path = read_group_path(f);
  const ChatGroupRename& in = f.checked<ChatGroupRename>();
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  const std::vector<std::string> receivers = group.member_ids();
  std::string name = in.name;
  if (name.empty()) name = default_group_name(group.display_names());
  // An unchanged name writes nothing and posts no notice. The group event below is still sent and
  // the response is the same.
  if (name != group.name) {
    const LoadedGroupMember* me = group.find_member(path.caller);
    // The caller may have no display name, and then the notice starts with an empty one.
    const std::string caller_name = me && me->display_name ? *me->display_name : std::string();
    // The name and its notice in one transaction: neither without the other.
    const std::string notice_id = sql_transaction(state, [&](pg::Transaction& tx) {
      set_chat_group_name(tx, group.id, name);
      return insert_group_notice(tx, group.id, path.caller, caller_name + " grubun adını «" + name + "» yaptı.");
    });
    // The notice is loaded by id once the transaction has returned, since a read on another
    // connection would not see the row before the commit.
    announce_notice(state, receivers, group.id, group_message_json(state, notice_id));
  }
  json::Value json = chat_group_json(state, group.id, path.caller);
  emit_chat_group(state, receivers, group.id, json, false);
  return json_ok(json);
}

// --- members -----------------------------------------------------------------------------------

Response add_group_members_handler(Frame& f, const AppState& state) {
  // Adds people to an existing group. The rest of the handler also runs when nobody qualifies, and
  // the answer is then the unchanged group with 201.
  const GroupPath path = read_group_path(f);
  const NewGroupMembers& in = f.checked<NewGroupMembers>();
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // Current members are taken out first, so they get no second row and are not named in the
  // notice.
  const std::vector<std::string> requested = without(in.user_ids, group.member_ids());
  const std::vector<std::string> eligible =
      group.project_id
          ? filter_project_members(state, ProjectId(*group.project_id), OrganizationId(path.organization_id), requested)
          : check_group_candidates(state, path.caller, requested);

  if (!eligible.empty()) {
    std::string text;
    // Joins the names for a single notice: two new members Ali and Can give "Ali, Can gruba
    // eklendi."
    for (const auto& name : user_display_names(state, eligible)) text += (text.empty() ? "" : ", ") + name;
    // The new member rows and their notice in one transaction: a failure half-way adds nobody.
    const std::string notice_id = sql_transaction(state, [&](pg::Transaction& tx) {
      for (const auto& user_id : eligible) add_chat_group_member(tx, group.id, user_id);
      return insert_group_notice(tx, group.id, path.caller, text + " gruba eklendi.");
    });
    // Comes after the commit, so nobody is rung into the call of a group they failed to join.
    ring_into_group_call(state, group.id, eligible);
    // The member ids are read again because `group` predates the insert; with its list the new
    // members would miss their own notice.
    announce_notice(state, chat_group_member_ids(state, group.id), group.id, group_message_json(state, notice_id));
  }

  LoadedGroup current = load_chat_group(state, group.id, path.organization_id, path.caller);
  // The old name is tested against the old members, and the new one is built from the reloaded
  // list. Testing against the new list could take a chosen name that equals a newcomer's display
  // name for a generated one.
  if (refresh_generated_name(state, group, group.display_names(), current.display_names())) {
    current = load_chat_group(state, group.id, path.organization_id, path.caller);
  }
  json::Value json = chat_group_json(state, group.id, path.caller);
  // New and existing members get the same JSON with a different flag. Leaving the eligible ids out
  // of the second call keeps them from receiving the group twice.
  emit_chat_group(state, eligible, group.id, json, true);
  emit_chat_group(state, without(current.member_ids(), eligible), group.id, json, false);
  return json_response(201, json);
}

Response remove_group_member(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  // Only the creator may remove members, and this is settled before the member is looked up, so
  // others get 403 whether or not the id is in the group.
  if (group.created_by_id != path.caller) {
    throw api_error(403, "NOT_OWNER", "Yalnızca grubu kuran kişi üye çıkarabilir.");
  }
  // Leaving has its own route, which also handles the group's last member.
  if (path.member_id == path.caller) throw api_error(403, "NOT_SELF", "Kendini çıkaramazsın; gruptan ayrıl.");
  const LoadedGroupMember* removed = group.find_member(path.member_id);
  if (!removed) throw api_error(404, "MEMBER_NOT_FOUND", "Üye bulunamadı.");
  const std::string removed_name = removed->display_name.value_or(std::string());

  const LoadedGroup rest = take_out_member(state, group, path.member_id);
  const std::vector<std::string> remaining = rest.member_ids();
  // `group` still holds the removed member's name, so a generated name that contains it is
  // recognised and rebuilt without it.
  refresh_generated_name(state, group, group.display_names(), rest.display_names());
  json::Value notice = insert_group_message(state, group.id, path.caller, removed_name + " gruptan çıkarıldı.",
                                            "SYSTEM", std::nullopt, std::nullopt);
  // The remaining members may have left in the meantime and taken the group with them, so its JSON
  // is built only if it still exists.
  if (chat_group_exists(state, group.id)) {
    announce_notice(state, remaining, group.id, notice);
    emit_chat_group(state, remaining, group.id, chat_group_json(state, group.id, path.caller), false);
  }
  return json_ok(ok_body());
}

// Takes the caller out, deletes the group if no member row is left, and otherwise tells those who
// remain.
Response leave_chat_group(Frame& f, const AppState& state) {
  const GroupPath path = read_group_path(f);
  const LoadedGroup group = load_chat_group(state, path.group_id, path.organization_id, path.caller);
  const LoadedGroupMember* me = group.find_member(path.caller);
  // A missing or empty display name is replaced by "Bir üye", so that the notice still reads as a
  // sentence.
  const std::string my_name = me && me->display_name && !me->display_name->empty() ? *me->display_name : "Bir üye";
  const LoadedGroup others = take_out_member(state, group, path.caller);
  const std::vector<std::string> receivers = others.member_ids();
  // The group goes with its last member row, decided by the rows that remain now: a member who
  // joined meanwhile keeps it, and of members leaving together the last one removes it.
  const bool deleted = delete_chat_group_if_empty(state, group.id);
  // Must come before the notice is inserted: there is no group to write into, or nobody to send it
  // to.
  if (deleted || receivers.empty()) return json_response(201, ok_body());

  json::Value notice = insert_group_message(state, group.id, path.caller, my_name + " gruptan ayrıldı.", "SYSTEM",
                                            std::nullopt, std::nullopt);
  refresh_generated_name(state, group, group.display_names(), others.display_names());
  if (chat_group_exists(state, group.id)) {
    // The JSON is made for one particular viewer. The caller is no longer a member, so the first
    // remaining one is used.
    json::Value json = chat_group_json(state, group.id, receivers.front());
    announce_notice(state, receivers, group.id, notice);
    emit_chat_group(state, receivers, group.id, json, false);
  }
  return json_response(201, ok_body());
}

}  // namespace

// --- the gate ----------------------------------------------------------------------------------

LoadedGroup load_chat_group(const AppState& state, const std::string& group_id, const std::string& organization_id,
                            const std::string& caller_id) {
  // Throws unless the caller may use the group. A home group needs only the lookup by group,
  // organization and caller; a project group also needs current membership of its project.
  LoadedGroup group;
  {
    // The group and its members are read on one connection.
    pg::Lease db = sql_lease(state);
    std::optional<LoadedGroup> found = find_chat_group(db, group_id, organization_id, caller_id);
    if (!found) throw group_not_found();
    group = std::move(*found);
  }
  // The order matters: a home group returns before the project test. A group that is neither home
  // nor tied to a project gets the same 404 as a missing one.
  if (group.home) return group;
  if (!group.project_id) throw group_not_found();
  require_project_member(state, ProjectId(*group.project_id), OrganizationId(organization_id), UserId(caller_id));
  return group;
}

void require_group_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  require_organization_role(state, organization_id, user_id);
}

// Returns the candidates that the caller may bring into a home group, in the order given.
std::vector<std::string> check_group_candidates(const AppState& state, const std::string& caller_id,
                                                const std::vector<std::string>& candidates) {
  const std::vector<std::string> related_list = filter_related_users(state, UserId(caller_id), candidates);
  const std::unordered_set<std::string> related(related_list.begin(), related_list.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const auto& id : candidates) {
    if (id == caller_id || !related.count(id) || taken.count(id)) continue;
    // Marked before the block check, so an id listed twice is checked for a block only once. For
    // candidates B, C, B with C blocked, the result is B.
    taken.insert(id);
    if (is_blocked_between(state, caller_id, id)) continue;
    out.push_back(id);
  }
  return out;
}

GroupPath read_group_path(const Frame& f) {
  // The fields are filled by position, so this order must follow the declaration of GroupPath. All
  // routes share the one struct, and a handler should use only the ids that its own path contains.
  return GroupPath{f.caller.sub, f.param("organizationId"), f.param("groupId"), f.param("messageId"),
                   f.param("memberId")};
}

platform::http::Router groups_router(const AppState& state) {
  RouteTable routes(state);
  const std::string base = "/organizations/{organizationId}/groups";
  routes.get(base, "list_chat_groups", list_chat_groups).bearer().path();
  // The type given to json_body must be the one the handler asks for with f.checked; the two are
  // changed together.
  routes.post(base, "create_chat_group", create_chat_group).bearer().path().json_body<NewChatGroup>();
  routes.patch(base + "/{groupId}", "rename_chat_group", rename_chat_group)
      .bearer()
      .path()
      .json_body<ChatGroupRename>();
  routes.post(base + "/{groupId}/members", "add_group_members_handler", add_group_members_handler)
      .bearer()
      .path()
      .json_body<NewGroupMembers>();
  routes.del(base + "/{groupId}/members/{memberId}", "remove_group_member", remove_group_member).bearer().path();
  routes.post(base + "/{groupId}/leave", "leave_chat_group", leave_chat_group).bearer().path().no_body();
  // The message routes join the same table under the same base, so one router serves both.
  add_group_message_routes(routes, base);
  return routes.build();
}

}  // namespace kovra
