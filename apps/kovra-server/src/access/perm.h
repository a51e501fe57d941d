// Permission model of a project: the permission catalogue, a member's effective permissions from
// member rows, roles and user groups, channel overrides, membership queries, audiences and the
// rule that decides whether one user may contact another.
//
// Nothing here caches: every call reads the database afresh. A database failure is answered with
// the internal error (500, cause logged), thrown as ApiError like every other refusal.
#pragma once

#include "access/perm_key.h"
#include "core/error.h"
#include "core/id.h"
#include "core/sql.h"
#include "core/state.h"
#include "json/json.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Catalogue

struct PermissionDef {
  std::string_view key;    // dotted lower-case key (JSON "id")
  std::string_view group;  // Turkish group title
  std::string_view label;  // Turkish title, also named by PERMISSION_DENIED
  std::string_view hint;   // Turkish one-line description
  bool channel = false;    // may appear in channel overrides
};

// The 29 project permissions in catalogue order.
extern const std::array<PermissionDef, 29> PERMISSION_CATALOG;

// The catalogue row of a key (exact, case-sensitive comparison); nullptr for unknown keys.
const PermissionDef* find_permission(std::string_view key);

// Catalogue keys of the input in first-seen order, each once; everything else dropped.
std::vector<std::string> normalize_permissions(const std::vector<std::string>& keys);
// normalize_permissions, then only the channel-scoped keys.
std::vector<std::string> keep_channel_permissions(const std::vector<std::string>& keys);
// The 29 keys in catalogue order.
std::vector<std::string> list_all_permissions();
// A body field holding a permission list: anything but an array (or an absent field, nullptr)
// is the empty list; non-string elements are dropped; then normalize_permissions.
std::vector<std::string> parse_permission_list(const json::Value* value);
std::vector<std::string> parse_channel_permission_list(const json::Value* value);
// [{"id","group","label","hint","channel"}, ...] in catalogue order.
json::Value build_permission_catalog_json();
// 403 PERMISSION_DENIED "Bu işlem için yetkin yok: <label>." marked safe (the key itself when
// the catalogue does not know it).
ApiError build_permission_denied_error(std::string_view key);

// The 17 keys every member holds through a new project's everyone role.
extern const std::array<std::string_view, 17> DEFAULT_EVERYONE_PERMISSIONS;

// ---------------------------------------------------------------------------------------------
// Project access

// A role as the resolver holds it.
struct AccessRole {
  std::string id;
  std::string handle;
  std::string name;
  std::optional<std::string> color;
  bool everyone = false;
  bool founder = false;
  std::vector<std::string> permissions;  // normalised
};

// One user's access to one project.
struct ProjectAccess {
  std::string user_id;
  bool owner = false;
  // Effective keys: all 29 in catalogue order for an owner; otherwise the keys of the roles in
  // role order, then the personal allow list, each once, less the personal deny list.
  std::vector<std::string> permissions;
  std::vector<AccessRole> roles;  // founder roles, then everyone roles, then by handle
  std::vector<std::string> role_ids;
  std::vector<std::string> group_ids;
  std::vector<std::string> allow;
  std::vector<std::string> deny;  // empty for an owner

  bool has(std::string_view key) const;
};

// Three queries (member row, roles, groups) on one pooled connection. 404 PROJECT_NOT_FOUND
// "Proje bulunamadı." for a non-member, a missing project or one in the recycle bin.
ProjectAccess load_project_access(const AppState& state, const ProjectId& project_id, const UserId& user_id);
ProjectAccess load_project_access(pg::Session& db, const ProjectId& project_id, const UserId& user_id);
// load_project_access of each listed user, in list order, from one statement: the project's roles
// are read once, every user's member row, roles and groups beside them. The same 404 when any of
// them is not a member (or the project is missing or in the recycle bin).
std::vector<ProjectAccess> load_project_accesses(const AppState& state, const ProjectId& project_id,
                                                 const std::vector<std::string>& user_ids);
// The access when `key` is effective, else build_permission_denied_error(key).
ProjectAccess require_project_permission(const AppState& state, const ProjectId& project_id, const UserId& user_id,
                                         PermKey key);
// require_project_member, then load_project_access, with the member row read once.
ProjectAccess load_project_member_access(const AppState& state, const ProjectId& project_id,
                                         const OrganizationId& organization_id, const UserId& user_id);
// require_project_member, then require_project_permission, with the member row read once.
ProjectAccess require_project_member_permission(const AppState& state, const ProjectId& project_id,
                                                const OrganizationId& organization_id, const UserId& user_id,
                                                PermKey key);

// ---------------------------------------------------------------------------------------------
// Channel permissions

// One "ChannelPermission" row as stored (lists not yet cleaned).
struct ChannelOverride {
  std::string channel_id;
  std::string target_type;  // 'ROLE', 'GROUP' or 'USER'
  std::string target_id;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Channel id -> the user's effective keys in that channel.
using ChannelPermissionMap = std::unordered_map<std::string, std::vector<std::string>>;

// The ROLE and GROUP rows of the channels and the USER rows of `user_id`, in database order.
std::vector<ChannelOverride> load_channel_overrides(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const UserId& user_id);
// One tier: remove the union of its deny lists, then append the missing keys of the union of its
// allow lists (channel-scoped keys only); allow wins inside a tier.
void apply_override_tier(std::vector<std::string>& keys, const std::vector<ChannelOverride>& tier);
// The four tiers (everyone roles, other roles, groups, the user) on top of `base`; an owner keeps
// `base` (without duplicates) whatever the overrides say.
std::vector<std::string> apply_channel_overrides(const std::vector<std::string>& base, const ProjectAccess& access,
                                                 const std::vector<ChannelOverride>& overrides);

// The user's keys in a channel and the project they were read from.
struct ChannelAccess {
  // The channel's project when the channel is live, its project is a live project of the
  // organization and the user is a member there; empty otherwise (and then no keys).
  std::string project_id;
  std::vector<std::string> keys;
};
// The project of a live channel whose category belongs to a live project of the organization;
// none otherwise.
std::optional<std::string> find_channel_project(const AppState& state, const ChannelId& channel_id,
                                                const OrganizationId& organization_id);
// The user's access to the channel; no project and no keys for a missing channel or a
// non-member (never 404).
ChannelAccess compute_channel_access(const AppState& state, const ChannelId& channel_id,
                                     const OrganizationId& organization_id, const UserId& user_id);
// The statement of compute_channel_access ($1 the channel, $2 the organization, $3 the user), for
// a caller that appends rows of its own ("UNION ALL SELECT kind, text, text, text, text, bigint"
// with kinds other than "A", "R", "G" and "O") to learn more in the same round trip, and the
// access read back from the rows.
extern const char* const CHANNEL_ACCESS_SQL;
ChannelAccess channel_access_from_rows(const std::vector<pg::Row>& rows, const ChannelId& channel_id,
                                       const UserId& user_id);
// compute_channel_access, then PERMISSION_DENIED for the first required key that is missing.
ChannelAccess require_channel_access(const AppState& state, const ChannelId& channel_id,
                                     const OrganizationId& organization_id, const UserId& user_id,
                                     const std::vector<PermKey>& required);
// PERMISSION_DENIED for the first required key that the access lacks.
void require_channel_keys(const ChannelAccess& access, const std::vector<PermKey>& required);
// The keys of compute_channel_access.
std::vector<std::string> compute_channel_permissions(const AppState& state, const ChannelId& channel_id,
                                                     const OrganizationId& organization_id, const UserId& user_id);
// The keys of require_channel_access.
std::vector<std::string> require_channel_permissions(const AppState& state, const ChannelId& channel_id,
                                                     const OrganizationId& organization_id, const UserId& user_id,
                                                     const std::vector<PermKey>& required);
// The user's keys in many channels: one channel query, one override query and one access load
// per distinct project. Channels the user cannot reach are absent.
ChannelPermissionMap compute_channel_permission_map(const AppState& state, const std::vector<std::string>& channel_ids,
                                                    const OrganizationId& organization_id, const UserId& user_id);
// The ids of the map whose keys hold channel.view.
std::unordered_set<std::string> filter_visible_channels(const AppState& state,
                                                        const std::vector<std::string>& channel_ids,
                                                        const OrganizationId& organization_id, const UserId& user_id);

// The channel.view verdicts of many users over the same channels. One statement reads the
// channels once, with their projects' roles and the overrides of roles and groups, and beside
// them every listed user's member rows, roles, groups and own overrides; each user's set is then
// worked out in memory from those shared rows.
class ChannelVisibility {
 public:
  static ChannelVisibility load(const AppState& state, const std::vector<std::string>& channel_ids,
                                const OrganizationId& organization_id, const std::vector<std::string>& user_ids);
  // What filter_visible_channels answers for that user and the loaded channels, as of the load;
  // empty for a user who was not listed.
  std::unordered_set<std::string> visible_channels(std::string_view user_id) const;
  // The same as one flag per loaded channel id, in the order of the ids given to load (a repeated
  // id is flagged at each place).
  std::vector<bool> visible_channel_flags(std::string_view user_id) const;

 private:
  struct Facts;
  std::shared_ptr<const Facts> facts_;
};

// The listed users who hold channel.view in the channel, in member-row order, each once: one
// statement whatever the number of users (no rows for an unreachable channel), the same verdicts as
// compute_channel_permissions.
std::vector<std::string> filter_channel_viewers(const AppState& state, const ChannelId& channel_id,
                                                const OrganizationId& organization_id,
                                                const std::vector<std::string>& user_ids);
// The same for a channel whose project the caller has already established (a live channel of
// that live project), the channel's project not looked up again.
std::vector<std::string> filter_project_channel_viewers(const AppState& state, const ProjectId& project_id,
                                                        const ChannelId& channel_id,
                                                        const std::vector<std::string>& user_ids);
// The two above as views into `user_ids`, which must outlive them (a caller that only passes the
// viewers on need not copy each id). `listed`, when given, is the set of exactly the ids of
// `user_ids` (a caller that keeps one, so that a long list is not indexed anew for each call).
std::vector<std::string_view> channel_viewer_views(const AppState& state, const ChannelId& channel_id,
                                                   const OrganizationId& organization_id,
                                                   const std::vector<std::string>& user_ids,
                                                   const std::unordered_set<std::string_view>* listed = nullptr);
std::vector<std::string_view> project_channel_viewer_views(
    const AppState& state, const ProjectId& project_id, const ChannelId& channel_id,
    const std::vector<std::string>& user_ids, const std::unordered_set<std::string_view>* listed = nullptr);

// ---------------------------------------------------------------------------------------------
// Membership, audiences, contact

bool is_project_member(const AppState& state, const ProjectId& project_id, const UserId& user_id);
bool is_project_member_in_org(const AppState& state, const ProjectId& project_id, const OrganizationId& organization_id,
                              const UserId& user_id);
// 404 PROJECT_NOT_FOUND "Proje bulunamadı." unless a member of that live project of that organization.
void require_project_member(const AppState& state, const ProjectId& project_id, const OrganizationId& organization_id,
                            const UserId& user_id);
// The user's live projects of the organization, oldest first (then by id).
std::vector<std::string> list_user_project_ids(const AppState& state, const UserId& user_id,
                                               const OrganizationId& organization_id);
// True at the first of those projects whose effective permissions hold the key.
bool has_permission_in_organization(const AppState& state, const UserId& user_id, const OrganizationId& organization_id,
                                    PermKey key);
// Live projects (any organization) both users belong to, oldest first.
std::vector<std::string> list_shared_project_ids(const AppState& state, const UserId& user_id,
                                                 const UserId& other_user_id);
// The listed users with a member row of that live project of that organization; input order, each once.
std::vector<std::string> filter_project_members(const AppState& state, const ProjectId& project_id,
                                                const OrganizationId& organization_id,
                                                const std::vector<std::string>& user_ids);
// Candidates who share a live project with the user or are the user's friends, in candidate
// order (repeats kept); the user's own id is always kept when listed.
std::vector<std::string> filter_related_users(const AppState& state, const UserId& user_id,
                                              const std::vector<std::string>& candidates);
// USER_BLOCKED, then friends pass, then NO_SHARED_PROJECT, then the key in a shared project, else
// PERMISSION_DENIED for the key.
void check_contact_allowed(const AppState& state, const UserId& user_id, const UserId& other_user_id, PermKey key);

}  // namespace kovra
