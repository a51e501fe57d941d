// Channel permissions: the channel overrides and their tiers, a user's access to a channel, the
// channel permission map and the visible channels of one user.
#include "access/blocks.h"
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

constexpr const char* OVERRIDES_OF_USER_SQL =
    R"(SELECT "channelId", "targetType", "targetId", to_json(allow)::text, to_json(deny)::text
       FROM "ChannelPermission"
       WHERE "channelId" IN (SELECT unnest($1::text[]))
         AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" = $2)))";

ChannelOverride override_of(const pg::Row& row) {
  ChannelOverride o;
  o.channel_id = row.str(0);
  o.target_type = row.str(1);
  o.target_id = row.str(2);
  o.allow = parse_json_text_array(row.text(3));
  o.deny = parse_json_text_array(row.text(4));
  return o;
}

std::vector<ChannelOverride> load_overrides(pg::Session& db, const std::vector<std::string>& channel_ids,
                                            const std::string& user_id) {
  std::vector<ChannelOverride> out;
  for (const auto& row : sql_all(db, OVERRIDES_OF_USER_SQL, {pg::text_array(channel_ids), user_id})) {
    out.push_back(override_of(row));
  }
  return out;
}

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
  std::erase_if(keys, [&](const std::string& key) { return contains(denied, key); });
  for (const auto& key : allowed) append_unique(keys, key);
}

}  // namespace

std::vector<ChannelOverride> load_channel_overrides(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const std::string& user_id) {
  pg::Lease db = sql_lease(state);
  return load_overrides(db, channel_ids, user_id);
}

void apply_override_tier(std::vector<std::string>& keys, const std::vector<ChannelOverride>& tier) {
  std::vector<const ChannelOverride*> refs;
  refs.reserve(tier.size());
  for (const auto& o : tier) refs.push_back(&o);
  apply_tier(keys, refs);
}

std::vector<std::string> apply_channel_overrides(const std::vector<std::string>& base, const ProjectAccess& access,
                                                 const std::vector<ChannelOverride>& overrides) {
  std::vector<std::string> keys;
  for (const auto& key : base) append_unique(keys, key);
  if (access.owner) return keys;

  std::vector<std::string> everyone_ids;
  for (const auto& role : access.roles) {
    if (role.everyone) everyone_ids.push_back(role.id);
  }
  std::vector<const ChannelOverride*> tiers[4];
  for (const auto& o : overrides) {
    if (o.target_type == "ROLE") {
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
  for (const auto& tier : tiers) apply_tier(keys, tier);
  return keys;
}

namespace {

constexpr const char* CHANNEL_PROJECT_SQL =
    R"(SELECT c."projectId" FROM "ProjectChannel" ch
       JOIN "ChannelCategory" c ON c.id = ch."categoryId"
       JOIN "Project" p ON p.id = c."projectId"
       WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2 AND p."deletedAt" IS NULL
       LIMIT 1)";

}  // namespace

// The user's access to one channel in one statement, rows tagged by kind: A the channel's project
// and the user's member row there (no row: a missing channel or a non-member), R the user's roles
// there with their place in role order, G the user's groups there, O the channel's overrides of
// roles and groups and the user's own. $1 is the channel, $2 the organization, $3 the user.
const char* const CHANNEL_ACCESS_SQL = R"(WITH a AS MATERIALIZED (
    SELECT c."projectId", pm.role::text AS role, to_json(pm.permissions)::text AS allow,
           to_json(pm."deniedPermissions")::text AS deny
    FROM "ProjectChannel" ch
    JOIN "ChannelCategory" c ON c.id = ch."categoryId"
    JOIN "Project" p ON p.id = c."projectId"
    JOIN "ProjectMember" pm ON pm."projectId" = c."projectId" AND pm."userId" = $3
    WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."organizationId" = $2 AND p."deletedAt" IS NULL
    LIMIT 1)
  SELECT 'A', "projectId", role, allow, deny, 0::bigint FROM a
  UNION ALL
  SELECT 'R', r.id, r.everyone::text, to_json(r.permissions)::text, NULL,
         row_number() OVER (ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)
    FROM "Role" r
    WHERE r."projectId" = (SELECT "projectId" FROM a)
      AND (r.everyone
           OR EXISTS (SELECT 1 FROM "RoleMember" rm WHERE rm."roleId" = r.id AND rm."userId" = $3)
           OR EXISTS (SELECT 1 FROM "RoleGroup" rg
                      JOIN "UserGroupMember" gm ON gm."groupId" = rg."groupId"
                      WHERE rg."roleId" = r.id AND gm."userId" = $3))
  UNION ALL
  SELECT 'G', gm."groupId", NULL, NULL, NULL, 0 FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
    WHERE gm."userId" = $3 AND g."projectId" = (SELECT "projectId" FROM a)
  UNION ALL
  SELECT 'O', "targetType", "targetId", to_json(allow)::text, to_json(deny)::text, 0 FROM "ChannelPermission"
    WHERE EXISTS (SELECT 1 FROM a) AND "channelId" = $1
      AND ("targetType" IN ('ROLE', 'GROUP') OR ("targetType" = 'USER' AND "targetId" = $3)))";

std::optional<std::string> find_channel_project(const AppState& state, const std::string& channel_id,
                                                const std::string& organization_id) {
  auto row = sql_one(state, CHANNEL_PROJECT_SQL, {channel_id, organization_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

ChannelAccess compute_channel_access(const AppState& state, const std::string& channel_id,
                                     const std::string& organization_id, const std::string& user_id) {
  return channel_access_from_rows(sql_all(state, CHANNEL_ACCESS_SQL, {channel_id, organization_id, user_id}),
                                  channel_id, user_id);
}

ChannelAccess channel_access_from_rows(const std::vector<pg::Row>& rows, const std::string& channel_id,
                                       const std::string& user_id) {
  ChannelAccess out;
  ProjectAccess access;
  access.user_id = user_id;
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
      roles.emplace_back(row.i64(5), std::move(role));
    } else if (kind == "G") {
      access.group_ids.push_back(row.str(1));
    } else if (kind == "O") {
      ChannelOverride o;
      o.channel_id = channel_id;
      o.target_type = row.str(1);
      o.target_id = row.str(2);
      o.allow = parse_json_text_array(row.text(3));
      o.deny = parse_json_text_array(row.text(4));
      overrides.push_back(std::move(o));
    }
  }
  if (!member) return {};
  std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [place, role] : roles) access.roles.push_back(std::move(role));
  finish_access(access, *member);
  out.keys = apply_channel_overrides(access.permissions, access, overrides);
  return out;
}

ChannelAccess require_channel_access(const AppState& state, const std::string& channel_id,
                                     const std::string& organization_id, const std::string& user_id,
                                     const std::vector<PermKey>& required) {
  ChannelAccess access = compute_channel_access(state, channel_id, organization_id, user_id);
  require_channel_keys(access, required);
  return access;
}

void require_channel_keys(const ChannelAccess& access, const std::vector<PermKey>& required) {
  for (const PermKey key : required) {
    if (!contains(access.keys, key)) throw build_permission_denied_error(key);
  }
}

std::vector<std::string> compute_channel_permissions(const AppState& state, const std::string& channel_id,
                                                     const std::string& organization_id, const std::string& user_id) {
  return compute_channel_access(state, channel_id, organization_id, user_id).keys;
}

std::vector<std::string> require_channel_permissions(const AppState& state, const std::string& channel_id,
                                                     const std::string& organization_id, const std::string& user_id,
                                                     const std::vector<PermKey>& required) {
  return require_channel_access(state, channel_id, organization_id, user_id, required).keys;
}

ChannelPermissionMap compute_channel_permission_map(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const std::string& organization_id, const std::string& user_id) {
  ChannelPermissionMap out;
  if (channel_ids.empty()) return out;
  pg::Lease db = sql_lease(state);
  // The ids as one index condition on the primary key (one pass over the sorted keys), not a
  // semi-join that looks up each id of the list on its own; with real constants the planner may
  // take the category's channels instead and test them against the list by hash.
  auto rows = sql_all(db,
                      R"(SELECT ch.id, c."projectId" FROM "ProjectChannel" ch
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         JOIN "Project" p ON p.id = c."projectId"
         WHERE ch.id = ANY($1::text[]) AND ch."deletedAt" IS NULL
           AND p."organizationId" = $2 AND p."deletedAt" IS NULL
           AND EXISTS (SELECT 1 FROM "ProjectMember" pm WHERE pm."projectId" = c."projectId" AND pm."userId" = $3))",
                      {pg::text_array(channel_ids), organization_id, user_id});
  if (rows.empty()) return out;

  std::vector<std::string> found;
  found.reserve(rows.size());
  for (const auto& row : rows) found.push_back(row.str(0));
  std::unordered_map<std::string, std::vector<ChannelOverride>> by_channel;
  for (auto& o : load_overrides(db, found, user_id)) {
    std::string id = o.channel_id;
    by_channel[id].push_back(std::move(o));
  }

  std::unordered_map<std::string, ProjectAccess> accesses;
  static const std::vector<ChannelOverride> none;
  for (const auto& row : rows) {
    std::string channel = row.str(0);
    std::string project = row.str(1);
    auto it = accesses.find(project);
    if (it == accesses.end()) it = accesses.emplace(project, load_project_access(db, project, user_id)).first;
    auto overrides = by_channel.find(channel);
    out[channel] = apply_channel_overrides(it->second.permissions, it->second,
                                           overrides == by_channel.end() ? none : overrides->second);
  }
  return out;
}

std::unordered_set<std::string> filter_visible_channels(const AppState& state,
                                                        const std::vector<std::string>& channel_ids,
                                                        const std::string& organization_id,
                                                        const std::string& user_id) {
  std::unordered_set<std::string> out;
  for (auto& [channel, keys] : compute_channel_permission_map(state, channel_ids, organization_id, user_id)) {
    if (contains(keys, perm::CHANNEL_VIEW)) out.insert(channel);
  }
  return out;
}

}  // namespace kovra
