// The channel visibility of many users at once (ChannelVisibility).
#include "access/blocks.h"
#include "access/channel_perm_store.h"
#include "access/perm.h"
#include "access/perm_internal.h"
#include "text/time.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Channel visibility of many users

// The rows of CHANNEL_VISIBILITY_SQL turned into indices: roles and groups are numbered, and every
// override is filed under its channel (roles and groups) or its member (users).
struct ChannelVisibility::Facts {
  // There is one record per distinct channel id, at the index that Member::own and listed_index
  // refer to. A role or group may stand in its list several times; sees gathers its entries into
  // one tier.
  struct Channel {
    std::string_view id;
    std::size_t project = 0;
    ViewTier everyone;                                     // overrides of the project's everyone roles
    std::vector<std::pair<std::size_t, ViewTier>> roles;   // role index, override
    std::vector<std::pair<std::size_t, ViewTier>> groups;  // group index, override
  };
  // One record per membership, not per user: someone in two projects has two, found through
  // member_of. The three flags come from the member row.
  struct Member {
    bool owner = false;
    bool allow = false;
    bool deny = false;
    bool role_view = false;                             // a held role other than the everyone roles grants it
    std::vector<std::size_t> roles;                     // held roles other than the everyone roles
    std::vector<std::size_t> groups;                    // groups of the project that overrides name
    std::vector<std::pair<std::size_t, ViewTier>> own;  // channel index, the user's override
  };
  std::vector<pg::Row> rows;                             // the views below point into them
  std::vector<std::string> listed_channels;              // the ids given to load
  std::vector<std::optional<std::size_t>> listed_index;  // their channel, when live
  std::vector<Channel> channels;
  std::vector<bool> everyone_view;  // by project: an everyone role grants it
  std::vector<Member> members;
  // User id -> his member index in each project (none when he is no member there).
  std::unordered_map<std::string_view, std::vector<std::optional<std::size_t>>> member_of;

  // The user's verdict in one channel: apply_channel_overrides on his access, channel.view only.
  bool sees(const Member& m, std::size_t channel) const {
    if (m.owner) return true;
    const Channel& c = channels[channel];
    const auto holds = [](const std::vector<std::size_t>& list, std::size_t index) {
      return std::find(list.begin(), list.end(), index) != list.end();
    };
    // The verdict without overrides: one grant is enough, then the member's own deny takes it
    // away. With everyone_view and deny both true the start is false, yet a later tier may still
    // turn it back, as the deny is not looked at again.
    bool view = (everyone_view[c.project] || m.role_view || m.allow) && !m.deny;
    view = c.everyone.apply(view);
    ViewTier tier;
    for (const auto& [role, o] : c.roles) {
      if (holds(m.roles, role)) tier.add(o);
    }
    view = tier.apply(view);
    // Each tier starts empty and is applied as a whole to the verdict so far. Carrying role
    // overrides over into the group tier would merge the two levels and lose their order.
    tier = {};
    for (const auto& [group, o] : c.groups) {
      if (holds(m.groups, group)) tier.add(o);
    }
    view = tier.apply(view);
    tier = {};
    for (const auto& [own_channel, o] : m.own) {
      if (own_channel == channel) tier.add(o);
    }
    return tier.apply(view);
  }
};

ChannelVisibility ChannelVisibility::load(const AppState& state, const std::vector<std::string>& channel_ids,
                                          const OrganizationId& organization_id,
                                          const std::vector<std::string>& user_ids) {
  auto facts = std::make_shared<Facts>();
  ChannelVisibility out;
  out.facts_ = facts;
  facts->listed_channels = channel_ids;
  facts->listed_index.resize(channel_ids.size());
  // Nothing to ask: no query runs, and with member_of still empty visible_channel_flags answers
  // one false per listed channel.
  if (channel_ids.empty() || user_ids.empty()) return out;
  // Set before any parsing, as the ids kept as string views in Facts and in the maps below point
  // into these rows. Changing rows later would leave them dangling.
  facts->rows = read_channel_visibility_rows(state, channel_ids, organization_id.str(), user_ids);

  const auto yes = [](std::string_view text) { return text == "true"; };
  struct Role {
    std::size_t index;
    std::size_t project;
    bool everyone;
  };
  std::unordered_map<std::string_view, std::size_t> projects;
  std::unordered_map<std::string_view, std::size_t> channels;
  std::unordered_map<std::string_view, Role> roles;
  std::unordered_map<std::string_view, std::size_t> groups;
  std::vector<bool> role_view;
  std::vector<const pg::Row*> role_links;
  std::vector<const pg::Row*> group_links;
  std::vector<const pg::Row*> overrides;
  const auto project_index = [&](std::string_view id) {
    // projects.size() is read before the insertion, so the first project gets 0 and the next 1. A
    // new number also gets its everyone_view slot, which keeps the two the same length whichever
    // kind of row names the project first.
    auto [it, added] = projects.emplace(id, projects.size());
    if (added) facts->everyone_view.push_back(false);
    return it->second;
  };
  // Null when the user has no member row in the project. The pointer stays good only while members
  // does not grow, so this is called after the pass that fills it.
  const auto member_at = [&](std::size_t project, std::string_view user_id) -> Facts::Member* {
    auto it = facts->member_of.find(user_id);
    if (it == facts->member_of.end() || project >= it->second.size() || !it->second[project]) return nullptr;
    return &facts->members[*it->second[project]];
  };

  // Channels, members and roles first: the links and overrides refer to them.
  for (const auto& row : facts->rows) {
    const std::string_view kind = row.text(0);
    if (kind == "C") {
      Facts::Channel c;
      c.id = row.text(1);
      c.project = project_index(row.text(2));
      if (channels.emplace(c.id, facts->channels.size()).second) facts->channels.push_back(std::move(c));
    } else if (kind == "M") {
      const std::size_t project = project_index(row.text(1));
      auto& slots = facts->member_of[row.text(2)];
      // Slots are indexed by project number and grow on demand: a first membership in project 2
      // gives three slots, with 0 and 1 left empty.
      if (slots.size() <= project) slots.resize(project + 1);
      slots[project] = facts->members.size();
      Facts::Member m;
      m.owner = yes(row.text(3));
      m.allow = yes(row.text(4));
      m.deny = yes(row.text(5));
      facts->members.push_back(std::move(m));
    } else if (kind == "P") {
      const std::size_t project = project_index(row.text(2));
      const bool everyone = yes(row.text(3));
      const bool view = yes(row.text(4));
      // The index is the position in role_view, so both must be extended together. For a repeated
      // role id the first entry stands.
      roles.emplace(row.text(1), Role{role_view.size(), project, everyone});
      role_view.push_back(view);
      if (everyone && view) facts->everyone_view[project] = true;
    } else if (kind == "R") {
      role_links.push_back(&row);
    } else if (kind == "G") {
      group_links.push_back(&row);
    } else if (kind == "O") {
      overrides.push_back(&row);
    }
  }
  // Links wait until the members and roles are known, so the order of the rows does not matter. A
  // link to an unread role, or of a user who is not a member of the role's project, is ignored.
  for (const auto* row : role_links) {
    auto role = roles.find(row->text(1));
    if (role == roles.end()) continue;
    if (Facts::Member* m = member_at(role->second.project, row->text(2))) {
      m->roles.push_back(role->second.index);
      m->role_view = m->role_view || role_view[role->second.index];
    }
  }
  for (const auto* row : group_links) {
    auto project = projects.find(row->text(3));
    if (project == projects.end()) continue;
    if (Facts::Member* m = member_at(project->second, row->text(2))) {
      // Groups get their number here, on the first link of a loaded member. This pass must come
      // before the overrides, which look the number up.
      auto group = groups.emplace(row->text(1), groups.size()).first;
      m->groups.push_back(group->second);
    }
  }
  for (const auto* row : overrides) {
    auto channel = channels.find(row->text(1));
    if (channel == channels.end()) continue;
    Facts::Channel& c = facts->channels[channel->second];
    const std::string_view type = row->text(2);
    const std::string_view target = row->text(3);
    const ViewTier tier{yes(row->text(5)), yes(row->text(4))};
    if (type == "ROLE") {
      // A role of another project is none of the member's roles in this channel.
      auto role = roles.find(target);
      if (role == roles.end() || role->second.project != c.project) continue;
      // Everyone overrides are merged at once because they touch all members alike; those of other
      // roles stay apart until sees knows who holds the role.
      if (role->second.everyone)
        c.everyone.add(tier);
      else
        c.roles.emplace_back(role->second.index, tier);
    } else if (type == "GROUP") {
      // A group without a number is held by no loaded member, so its override could change no
      // verdict.
      if (auto group = groups.find(target); group != groups.end()) c.groups.emplace_back(group->second, tier);
    } else if (type == "USER") {
      if (Facts::Member* m = member_at(c.project, target)) m->own.emplace_back(channel->second, tier);
    }
  }
  for (std::size_t k = 0; k < channel_ids.size(); ++k) {
    if (auto it = channels.find(channel_ids[k]); it != channels.end()) facts->listed_index[k] = it->second;
  }
  return out;
}

std::vector<bool> ChannelVisibility::visible_channel_flags(std::string_view user_id) const {
  std::vector<bool> out(facts_->listed_channels.size(), false);
  auto slots = facts_->member_of.find(user_id);
  if (slots == facts_->member_of.end()) return out;
  // Verdicts are kept per channel so that a repeated id is worked out once. For ids a, b, a with b
  // not found, listed_index is 0, none, 0: sees runs at most once, and its answer fills the first
  // and third flag.
  std::vector<std::optional<bool>> seen(facts_->channels.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const auto channel = facts_->listed_index[k];
    if (!channel) continue;
    if (!seen[*channel]) {
      const std::size_t project = facts_->channels[*channel].project;
      // The slot list may end before this project's number, when the user's last membership has a
      // lower one. Both branches give a temporary optional, kept alive by the reference.
      const auto& member = project < slots->second.size() ? slots->second[project] : std::nullopt;
      seen[*channel] = member && facts_->sees(facts_->members[*member], *channel);
    }
    out[k] = *seen[*channel];
  }
  return out;
}

std::unordered_set<std::string> ChannelVisibility::visible_channels(std::string_view user_id) const {
  std::unordered_set<std::string> out;
  const std::vector<bool> flags = visible_channel_flags(user_id);
  for (std::size_t k = 0; k < flags.size(); ++k) {
    if (flags[k]) out.insert(facts_->listed_channels[k]);
  }
  return out;
}

}  // namespace kovra
