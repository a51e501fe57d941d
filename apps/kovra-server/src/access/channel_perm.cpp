// Channel permissions: the channel overrides and their tiers, a user's access to a channel, the
// channel permission map and the visible channels of one user.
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
// Channel permissions

namespace {

// Works out which permission keys a user holds in a channel: the project permissions are the base,
// and channel overrides then change them tier by tier. The single-channel path gets everything as
// one set of tagged rows, which channel_access_from_rows turns into a ProjectAccess and overrides;
// the map path reads many channels over one lease and loads project access separately. Both end in
// apply_channel_overrides, and the require functions throw when a key is missing.
void apply_tier(std::vector<std::string>& keys, const std::vector<const ChannelOverride*>& tier) {
  if (tier.empty()) return;
  std::vector<std::string> denied;
  std::vector<std::string> allowed;
  for (const auto* o : tier) {
    for (const auto& key : keep_channel_permissions(o->deny)) append_unique(denied, key);
  }
  for (const auto* o : tier) {
    for (const auto& key : keep_channel_permissions(o->allow)) append_unique(allowed, key);
  }
  // Denials of the whole tier go first and its allowances second, so within one tier allow wins.
  // If one role denies a key and another role of the same tier allows it, the user has it.
  std::erase_if(keys, [&](const std::string& key) { return contains(denied, key); });
  for (const auto& key : allowed) append_unique(keys, key);
}

}  // namespace

std::vector<ChannelOverride> load_channel_overrides(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const UserId& user_id) {
  pg::Lease db = sql_lease(state);
  return read_channel_overrides(db, channel_ids, user_id.str());
}

// Applies overrides that the caller has already chosen as one tier; target type and target id are
// not looked at. The pointers refer into `tier` and are used only during the call.
void apply_override_tier(std::vector<std::string>& keys, const std::vector<ChannelOverride>& tier) {
  std::vector<const ChannelOverride*> refs;
  refs.reserve(tier.size());
  for (const auto& o : tier) refs.push_back(&o);
  apply_tier(keys, refs);
}

// Later tiers outrank earlier ones: the everyone role, then the user's other roles, then groups,
// then the user. A key denied to everyone but allowed to the user personally is therefore held.
std::vector<std::string> apply_channel_overrides(const std::vector<std::string>& base, const ProjectAccess& access,
                                                 const std::vector<ChannelOverride>& overrides) {
  std::vector<std::string> keys;
  for (const auto& key : base) append_unique(keys, key);
  // An owner keeps the base permissions; no override can take one away or add one.
  if (access.owner) return keys;

  std::vector<std::string> everyone_ids;
  for (const auto& role : access.roles) {
    if (role.everyone) everyone_ids.push_back(role.id);
  }
  std::vector<const ChannelOverride*> tiers[4];
  for (const auto& o : overrides) {
    if (o.target_type == "ROLE") {
      // The everyone role is tested first, so that its overrides land in the weakest tier even if
      // role_ids lists it too.
      if (contains(everyone_ids, o.target_id)) {
        tiers[0].push_back(&o);
      } else if (contains(access.role_ids, o.target_id)) {
        tiers[1].push_back(&o);
      }
    } else if (o.target_type == "GROUP") {
      if (contains(access.group_ids, o.target_id)) tiers[2].push_back(&o);
    } else if (o.target_type == "USER") {
      if (o.target_id == access.user_id) tiers[3].push_back(&o);
    }
  }
  // The array order is the ranking, so the tiers must be applied from 0 to 3.
  for (const auto& tier : tiers) apply_tier(keys, tier);
  return keys;
}

ChannelAccess compute_channel_access(const AppState& state, const ChannelId& channel_id,
                                     const OrganizationId& organization_id, const UserId& user_id) {
  return channel_access_from_rows(read_channel_access_rows(state, channel_id.str(), organization_id.str(),
                                                           user_id.str()),
                                  channel_id, user_id);
}

// Column 0 tells what a row holds: A the project and membership, R a role, G a group, O an
// override. The kinds may come in any order, because nothing is evaluated until the loop has
// ended.
ChannelAccess channel_access_from_rows(const std::vector<pg::Row>& rows, const ChannelId& channel_id,
                                       const UserId& user_id) {
  ChannelAccess out;
  ProjectAccess access;
  access.user_id = user_id.str();
  std::optional<MemberRow> member;
  std::vector<std::pair<std::int64_t, AccessRole>> roles;
  std::vector<ChannelOverride> overrides;
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    if (kind == "A") {
      out.project_id = row.str(1);
      member = member_row_of(row, 2);
    } else if (kind == "R") {
      AccessRole role;
      role.id = row.str(1);
      role.everyone = row.text(2) == "true";
      role.permissions = normalize_permissions(parse_json_text_array(row.text(3)));
      // Column 5 is kept beside the role as its place for the sort below.
      roles.emplace_back(row.i64(5), std::move(role));
    } else if (kind == "G") {
      access.group_ids.push_back(row.str(1));
    } else if (kind == "O") {
      ChannelOverride o;
      o.channel_id = channel_id.str();
      o.target_type = row.str(1);
      o.target_id = row.str(2);
      o.allow = parse_json_text_array(row.text(3));
      o.deny = parse_json_text_array(row.text(4));
      overrides.push_back(std::move(o));
    }
  }
  // Without a membership the result is empty, project id included, even if role or override rows
  // were read.
  if (!member) return {};
  // Roles with equal places stay in the order in which their rows came.
  std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [place, role] : roles) access.roles.push_back(std::move(role));
  // Must run before the next line, which reads access.permissions; nothing above has set it.
  finish_access(access, *member);
  out.keys = apply_channel_overrides(access.permissions, access, overrides);
  return out;
}

ChannelAccess require_channel_access(const AppState& state, const ChannelId& channel_id,
                                     const OrganizationId& organization_id, const UserId& user_id,
                                     const std::vector<PermKey>& required) {
  ChannelAccess access = compute_channel_access(state, channel_id, organization_id, user_id);
  require_channel_keys(access, required);
  return access;
}

// Throws for the first missing key in the order of `required`, so that order decides which key the
// error names. An empty list passes.
void require_channel_keys(const ChannelAccess& access, const std::vector<PermKey>& required) {
  for (const PermKey key : required) {
    if (!contains(access.keys, key)) throw build_permission_denied_error(key);
  }
}

std::vector<std::string> compute_channel_permissions(const AppState& state, const ChannelId& channel_id,
                                                     const OrganizationId& organization_id, const UserId& user_id) {
  return compute_channel_access(state, channel_id, organization_id, user_id).keys;
}

std::vector<std::string> require_channel_permissions(const AppState& state, const ChannelId& channel_id,
                                                     const OrganizationId& organization_id, const UserId& user_id,
                                                     const std::vector<PermKey>& required) {
  return require_channel_access(state, channel_id, organization_id, user_id, required).keys;
}

// Channels that read_member_channels does not return get no entry, so callers must treat a missing
// channel as one without permissions.
ChannelPermissionMap compute_channel_permission_map(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const OrganizationId& organization_id, const UserId& user_id) {
  ChannelPermissionMap out;
  if (channel_ids.empty()) return out;
  pg::Lease db = sql_lease(state);
  const std::vector<MemberChannel> channels =
      read_member_channels(db, channel_ids, organization_id.str(), user_id.str());
  if (channels.empty()) return out;

  // Overrides are read only for the channels that were found, in one call instead of one per
  // channel.
  std::vector<std::string> found;
  found.reserve(channels.size());
  for (const auto& c : channels) found.push_back(c.channel_id);
  std::unordered_map<std::string, std::vector<ChannelOverride>> by_channel;
  for (auto& o : read_channel_overrides(db, found, user_id.str())) {
    // The id is copied before the override is moved, because the move may empty o.channel_id.
    std::string id = o.channel_id;
    by_channel[id].push_back(std::move(o));
  }

  // Project access is loaded once per project: 20 channels in 2 projects cost 2 loads.
  std::unordered_map<std::string, ProjectAccess> accesses;
  // A lasting empty list for channels without overrides, so the choice below can bind a reference
  // and copies nothing.
  static const std::vector<ChannelOverride> none;
  for (const auto& c : channels) {
    const std::string& channel = c.channel_id;
    const std::string& project = c.project_id;
    auto it = accesses.find(project);
    if (it == accesses.end())
      it = accesses.emplace(project, load_project_access(db, ProjectId(project), user_id)).first;
    auto overrides = by_channel.find(channel);
    out[channel] = apply_channel_overrides(it->second.permissions, it->second,
                                           overrides == by_channel.end() ? none : overrides->second);
  }
  return out;
}

// Keeps the channels whose final keys include CHANNEL_VIEW. Ids missing from the permission map
// are dropped too, and the order of the input is lost in the set.
std::unordered_set<std::string> filter_visible_channels(const AppState& state,
                                                        const std::vector<std::string>& channel_ids,
                                                        const OrganizationId& organization_id, const UserId& user_id) {
  std::unordered_set<std::string> out;
  for (auto& [channel, keys] : compute_channel_permission_map(state, channel_ids, organization_id, user_id)) {
    if (contains(keys, perm::CHANNEL_VIEW)) out.insert(channel);
  }
  return out;
}

}  // namespace kovra
