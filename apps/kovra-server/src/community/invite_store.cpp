// The statements of project invites: previews, the invite of a code, and locking and counting
// its uses.
#include "community/invite_store.h"

#include "core/sql.h"

#include <cstddef>

namespace kovra {

namespace {

// An invite's use from a row: its expiry, limit and count in the columns from `first` on, whether
// it is revoked in the column `revoked`.
InviteUse read_invite_use(const pg::Row& row, std::size_t first, std::size_t revoked) {
  InviteUse use;
  use.revoked = row.boolean(revoked);
  if (!row.is_null(first)) use.expires_at_millis = row.i64(first);
  if (!row.is_null(first + 1)) use.max_uses = static_cast<std::int32_t>(row.i64(first + 1));
  use.use_count = static_cast<std::int32_t>(row.i64(first + 2));
  return use;
}

}  // namespace

std::optional<InvitePreview> find_invite_preview(const AppState& state, const std::string& code) {
  auto row = sql_one(state,
                     R"(SELECT i.code,
                json_build_object('id', p.id, 'name', p.name, 'description', p.description, 'iconUrl', p."iconUrl",
                  'coverUrl', p."coverUrl",
                  'memberCount', (SELECT count(*) FROM "ProjectMember" pm WHERE pm."projectId" = p.id)::integer),
                floor(extract(epoch FROM i."expiresAt") * 1000)::bigint, i."maxUses", i."useCount", i.revoked
         FROM "ProjectInvite" i JOIN "Project" p ON p.id = i."projectId"
         WHERE i.code = $1 AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL
         LIMIT 1)",
                     {code});
  if (!row) return std::nullopt;
  InvitePreview preview;
  preview.code = row->str(0);
  preview.project_json = row->str(1);
  preview.use = read_invite_use(*row, 2, 5);
  return preview;
}

std::optional<StoredInvite> find_invite(const AppState& state, const std::string& code) {
  auto row = sql_one(state,
                     R"(SELECT i."id", i."projectId", p."organizationId",
                floor(extract(epoch FROM i."expiresAt") * 1000)::BIGINT, i."maxUses", i."useCount", i."revoked"
         FROM "ProjectInvite" i JOIN "Project" p ON p."id" = i."projectId"
         WHERE i."code" = $1 AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL
         LIMIT 1)",
                     {code});
  if (!row) return std::nullopt;
  StoredInvite invite;
  invite.id = row->str(0);
  invite.project_id = row->str(1);
  invite.organization_id = row->str(2);
  invite.use = read_invite_use(*row, 3, 6);
  return invite;
}

bool organization_invite_code_exists(const AppState& state, const std::string& code) {
  return sql_one(state, R"(SELECT 1 FROM "OrganizationInvite" WHERE "code" = $1)", {code}).has_value();
}

std::optional<InviteUse> lock_invite_use(pg::Session& tx, const std::string& invite_id) {
  // The invite row stays locked until the transaction ends: joins through one invite queue up
  // here, and each sees the uses counted before it.
  auto invite = tx.fetch_optional(
      R"(SELECT "revoked", floor(extract(epoch FROM "expiresAt") * 1000)::BIGINT, "maxUses", "useCount"
           FROM "ProjectInvite" WHERE "id" = $1 FOR UPDATE)",
      {invite_id});
  if (!invite) return std::nullopt;
  return read_invite_use(*invite, 1, 0);
}

void count_invite_use(pg::Session& tx, const std::string& invite_id) {
  tx.exec(R"(UPDATE "ProjectInvite" SET "useCount" = "useCount" + 1 WHERE "id" = $1)", {invite_id});
}

}  // namespace kovra
