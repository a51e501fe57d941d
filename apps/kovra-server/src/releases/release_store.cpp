// The statements of release rows: one release's JSON and columns, the lists, the draft's creation,
// edits, publishing and the live mark, deletion, the install reports, and the project rows that
// the release routes read and write.
#include "releases/release_store.h"

#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

#include <exception>

namespace kovra {

namespace {

// The select-list expression of a release's JSON over "Release" r.
const std::string& release_json_select() {
  // Built once, at the first call, and shared by the single-release and list statements. The
  // expression refers to the alias r, so each statement that embeds it must name the table
  // "Release" r. The install count is a subquery per release and counts INSTALLED rows alone, so
  // devices that are updating, failed or removed do not add to it.
  static const std::string sql =
      join_sql({R"(json_build_object('id', r.id, 'projectId', r."projectId", 'channel', r.channel, 'version', r.version,
         'notes', r.notes, 'status', r.status, 'executable', r.executable, 'launchArgs', r."launchArgs",
         'platform', r.platform, 'overlay', r.overlay, 'fileCount', r."fileCount", 'chunkCount', r."chunkCount",
         'createdById', r."createdById", 'createdAt', )",
                iso_timestamp_sql(R"(r."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(r."updatedAt")"),
                ", 'publishedAt', ", iso_timestamp_sql(R"(r."publishedAt")"), ", 'archivedAt', ",
                iso_timestamp_sql(R"(r."archivedAt")"), ", 'liveAt', ", iso_timestamp_sql(R"(r."liveAt")"),
                ", 'createdBy', ", message_author_json_sql(R"(r."createdById")"), R"(,
         'totalSize', r."totalSize",
         'installCount', (SELECT count(*) FROM "ReleaseInstall" i WHERE i."releaseId" = r.id AND i.status = 'INSTALLED')))"});
  return sql;
}

// One release of the project, read by a statement of one_release_sql.
std::optional<pg::Row> one_release(const AppState& state, const std::string& sql, const std::string& project_id,
                                   const std::string& release_id) {
  // The parameters go in the statement's order, release first, which is the reverse of this
  // function's own arguments.
  return sql_one(state, sql, {release_id, project_id});
}

// The statement that reads `columns` of one release of the project ($1 the release, $2 the
// project).
std::string one_release_sql(std::string_view columns) {
  // The columns become part of the statement's text rather than a parameter, so callers pass fixed
  // lists. The project condition means that a release id from another project finds no row.
  return fill_sql(R"(SELECT {columns} FROM "Release" WHERE id = $1 AND "projectId" = $2)", {{"{columns}", columns}});
}

// The JSON text of the row's first column, read; none without a row.
std::optional<json::Value> first_json(const std::optional<pg::Row>& row) {
  // No row stays distinct from a row whose JSON is null: the first gives none, the second a parsed
  // value.
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// The release compared: id, status, channel, publication time, manifest.
DiffRelease compared_release(pg::Row row) {
  // The fields are filled in the order id, version, channel, status, time, while the row holds
  // status at 1 and channel at 2; hence the crossed indexes. The version stays empty because
  // find_diff_release does not select it.
  DiffRelease release{row.str(0), {}, row.str(2), row.str(1), row.opt(3), {}};
  // Comes last because it moves the row away; the other columns have to be copied out before.
  release.manifest = RowText(std::move(row), 4);
  return release;
}

// A release compared against: id, version, channel, status, publication time, manifest.
DiffRelease other_release(pg::Row row) {
  // Here the row's columns follow the field order one to one, as diff_columns lists them. A change
  // to that list must be repeated in these indexes.
  DiffRelease release{row.str(0), row.str(1), row.str(2), row.str(3), row.opt(4), {}};
  release.manifest = RowText(std::move(row), 5);
  return release;
}

}  // namespace

// --- projects --------------------------------------------------------------------------------

std::optional<ReleaseProject> find_live_project(const AppState& state, const std::string& project_id,
                                                const std::string& organization_id) {
  // A project that is marked deleted, or that belongs to another organization, looks the same to
  // the caller as one that does not exist.
  auto row =
      sql_one(state,
              R"(SELECT id, name FROM "Project" WHERE id = $1 AND "organizationId" = $2 AND "deletedAt" IS NULL)",
              {project_id, organization_id});
  if (!row) return std::nullopt;
  return ReleaseProject{row->str(0), row->str(1)};
}

// Unlike find_live_project, this applies neither the organization nor the deletion condition, so
// it also names a deleted project.
std::optional<std::string> find_project_name(const AppState& state, const std::string& project_id) {
  auto row = sql_one(state, R"(SELECT name FROM "Project" WHERE id = $1)", {project_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

// The condition on "libraryEnabled" makes a repeated call change nothing, so "updatedAt" moves
// only when the library is really switched on.
void enable_project_library(const AppState& state, const std::string& project_id, const std::string& now) {
  sql_exec(state, R"(UPDATE "Project" SET "libraryEnabled" = true, "updatedAt" = $2::timestamp
                     WHERE id = $1 AND "libraryEnabled" = false)",
           {project_id, now});
}

// --- one release of a project ----------------------------------------------------------------

std::optional<json::Value> find_release_json(const AppState& state, const std::string& project_id,
                                             const std::string& release_id) {
  static const std::string sql =
      join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r WHERE r.id = $1 AND r."projectId" = $2)"});
  return first_json(sql_one(state, sql, {release_id, project_id}));
}

// Archived releases and drafts count as existing too, since one_release_sql has no status
// condition.
bool release_exists(const AppState& state, const std::string& project_id, const std::string& release_id) {
  static const std::string sql = one_release_sql("id");
  return one_release(state, sql, project_id, release_id).has_value();
}

std::optional<std::string> find_release_channel(const AppState& state, const std::string& project_id,
                                                const std::string& release_id) {
  static const std::string sql = one_release_sql("channel");
  auto row = one_release(state, sql, project_id, release_id);
  if (!row) return std::nullopt;
  return row->str(0);
}

// The indexes below follow the column list in the statement: status, channel, version. Both must
// change together.
std::optional<ReleaseNaming> find_release_naming(const AppState& state, const std::string& project_id,
                                                 const std::string& release_id) {
  static const std::string sql = one_release_sql("status, channel, version");
  auto row = one_release(state, sql, project_id, release_id);
  if (!row) return std::nullopt;
  return ReleaseNaming{row->str(0), row->str(1), row->str(2)};
}

std::optional<ReleaseVersion> find_release_version(const AppState& state, const std::string& project_id,
                                                   const std::string& release_id) {
  static const std::string sql = one_release_sql("id, channel, version");
  auto row = one_release(state, sql, project_id, release_id);
  if (!row) return std::nullopt;
  return ReleaseVersion{row->str(0), row->str(1), row->str(2)};
}

// The database reduces "liveAt" to a yes or no, so the caller gets a boolean and not the time of
// the mark.
std::optional<ReleaseLiveState> find_release_live_state(const AppState& state, const std::string& project_id,
                                                        const std::string& release_id) {
  static const std::string sql = one_release_sql(R"(status, "liveAt" IS NOT NULL)");
  auto row = one_release(state, sql, project_id, release_id);
  if (!row) return std::nullopt;
  return ReleaseLiveState{row->str(0), row->boolean(1)};
}

std::optional<StoredManifest> find_stored_manifest(const AppState& state, const std::string& project_id,
                                                   const std::string& release_id) {
  static const std::string sql = one_release_sql("status, manifest::text");
  auto row = one_release(state, sql, project_id, release_id);
  if (!row) return std::nullopt;
  // Copied out before the row is moved into RowText, which takes over the row to hold the manifest
  // text in column 1.
  std::string status = row->str(0);
  return StoredManifest{std::move(status), RowText(std::move(*row), 1)};
}

// Reads channel, version, status and the live mark together, so a caller can still know them once
// delete_release_row has removed the row.
std::optional<ReleaseRemoval> find_release_removal(const AppState& state, const std::string& project_id,
                                                   const std::string& release_id) {
  auto row = sql_one(state, R"(SELECT channel, version, status, "liveAt" IS NOT NULL FROM "Release"
                               WHERE id = $1 AND "projectId" = $2)",
                     {release_id, project_id});
  if (!row) return std::nullopt;
  return ReleaseRemoval{row->str(0), row->str(1), row->str(2), row->boolean(3)};
}

// Matches by id alone, so the caller must have established beforehand that the release belongs to
// its project. The affected count tells whether this call removed the row: of two deletions at the
// same time, one gets true and the other false.
bool delete_release_row(const AppState& state, const std::string& release_id) {
  return sql_exec(state, R"(DELETE FROM "Release" WHERE id = $1)", {release_id}).affected() != 0;
}

// Picks the most recently published release of the channel. No release is excluded, so one that is
// still stored and published can come back as its own successor; a caller replacing a deleted
// release has to delete it first.
std::optional<std::string> find_live_successor(const AppState& state, const std::string& project_id,
                                               const std::string& channel) {
  auto row = sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2
                                       AND status = 'PUBLISHED' ORDER BY "publishedAt" DESC LIMIT 1)",
                     {project_id, channel});
  if (!row) return std::nullopt;
  return row->str(0);
}

// --- lists -----------------------------------------------------------------------------------

std::vector<json::Value> list_release_json(const AppState& state, const std::string& project_id,
                                           const std::optional<std::string>& channel) {
  // Passing no channel makes $2 null, which switches the channel condition off; the ::text cast
  // gives PostgreSQL a type for a parameter that is tested for null. Releases without a
  // publication time come first, ordered among themselves by creation time, then the others from
  // newest to oldest publication.
  static const std::string sql = join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r
      WHERE r."projectId" = $1 AND r.status <> 'ARCHIVED' AND ($2::text IS NULL OR r.channel = $2)
      ORDER BY r."publishedAt" DESC NULLS FIRST, r."createdAt" DESC)"});
  std::vector<json::Value> releases;
  for (const auto& row : sql_all(state, sql, {project_id, channel})) releases.push_back(parse_db_json(row.text(0)));
  return releases;
}

std::optional<json::Value> find_live_release_json(const AppState& state, const std::string& project_id,
                                                  const std::optional<std::string>& channel) {
  // Without a channel, several channels may have a live release at once; the one marked last wins.
  // A channel whose releases have no mark gives none, and this function does not fall back to the
  // newest release.
  static const std::string live_sql = join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r
      WHERE r."projectId" = $1 AND r.status = 'PUBLISHED' AND ($2::text IS NULL OR r.channel = $2)
        AND r."liveAt" IS NOT NULL ORDER BY r."liveAt" DESC LIMIT 1)"});
  return first_json(sql_one(state, live_sql, {project_id, channel}));
}

std::optional<json::Value> find_newest_release_json(const AppState& state, const std::string& project_id,
                                                    const std::optional<std::string>& channel) {
  // Ignores the live mark and goes by publication time. If 1.0 is live and 1.1 was published later
  // without being marked, find_live_release_json gives 1.0 and this gives 1.1.
  static const std::string newest_sql = join_sql({"SELECT ", release_json_select(), R"( FROM "Release" r
      WHERE r."projectId" = $1 AND r.status = 'PUBLISHED' AND ($2::text IS NULL OR r.channel = $2)
      ORDER BY r."publishedAt" DESC LIMIT 1)"});
  return first_json(sql_one(state, newest_sql, {project_id, channel}));
}

// --- the diff --------------------------------------------------------------------------------

std::optional<DiffRelease> find_diff_release(const AppState& state, const std::string& project_id,
                                             const std::string& release_id) {
  // The column order here is the one compared_release reads by index: id, status, channel, time,
  // manifest. Status is not restricted, so a draft or an archived release can be the one compared.
  static const std::string sql =
      one_release_sql(join_sql({"id, status, channel, ", iso_timestamp_sql(R"("publishedAt")"), ", manifest::text"}));
  auto row = one_release(state, sql, project_id, release_id);
  if (!row) return std::nullopt;
  return compared_release(std::move(*row));
}

namespace {

// The columns of the releases a diff compares against, before the condition.
const std::string& diff_columns() {
  // The text must keep its trailing space, because the conditions are appended directly after the
  // table name. Its column order is the one other_release expects.
  static const std::string columns =
      join_sql({"SELECT id, version, channel, status, ", iso_timestamp_sql(R"("publishedAt")"),
                R"(, manifest::text FROM "Release" )"});
  return columns;
}

}  // namespace

std::optional<DiffRelease> find_diff_against(const AppState& state, const std::string& project_id,
                                             const std::string& release_id) {
  // An archived release is refused as the other side of a comparison and gives none, like an
  // unknown id.
  static const std::string by_id = diff_columns() + R"(WHERE id = $1 AND "projectId" = $2 AND status <> 'ARCHIVED')";
  auto row = sql_one(state, by_id, {release_id, project_id});
  if (!row) return std::nullopt;
  return other_release(std::move(*row));
}

std::optional<DiffRelease> find_diff_previous(const AppState& state, DiffScope scope, const std::string& project_id,
                                              const std::string& channel, const std::string& release_id,
                                              const std::optional<std::string>& published_at) {
  // A template with {channel} left open for the two scopes. $4 is the publication time of the
  // release compared: with 10:00 given and others published at 09:00 and 11:00, the one from 09:00
  // is found. When it is null the time limit falls away, so an unpublished release is compared
  // with the newest published one. The id condition keeps the release itself out in that case too.
  static const std::string newest = diff_columns() + R"(WHERE "projectId" = $1 AND status = 'PUBLISHED' AND {channel}
      AND id <> $3 AND ($4::timestamp IS NULL OR "publishedAt" < $4::timestamp) ORDER BY "publishedAt" DESC LIMIT 1)";
  static const std::string same_channel = fill_sql(newest, {{"{channel}", "channel = $2"}});
  // Accepts releases from every channel but still mentions $2, so that both statements take the
  // same four parameters and PostgreSQL can tell the type of each.
  static const std::string any_channel = fill_sql(newest, {{"{channel}", "$2::text IS NOT NULL"}});
  auto row = sql_one(state, scope == DiffScope::same_channel ? same_channel : any_channel,
                     {project_id, channel, release_id, published_at});
  if (!row) return std::nullopt;
  return other_release(std::move(*row));
}

// --- creation --------------------------------------------------------------------------------

std::optional<ExistingRelease> find_release_by_version(const AppState& state, const std::string& project_id,
                                                       const std::string& channel, const std::string& version) {
  // Looks at releases of any status, so a draft or an archived release also occupies its version
  // within the channel. The caller gets the status, creator and manifest to decide what an
  // existing row means.
  auto row = sql_one(state, R"(SELECT id, status, "createdById", manifest::text FROM "Release"
                                    WHERE "projectId" = $1 AND channel = $2 AND version = $3)",
                     {project_id, channel, version});
  if (!row) return std::nullopt;
  ExistingRelease existing{row->str(0), row->str(1), row->str(2), {}};
  // The row is given away here, after the id, status and creator have been copied from it.
  existing.manifest = RowText(std::move(*row), 3);
  return existing;
}

// The order of the values is the contract with insert_release: the first becomes $1, the fifteenth
// $15. A new column needs its value here and its placeholder there at the same position. The
// release is taken by value so that its larger texts, such as the manifest, can be moved instead
// of copied.
pg::Params new_release_values(NewRelease release) {
  pg::Params row;
  row.reserve(15);
  row.emplace_back(std::move(release.id));
  row.emplace_back(std::move(release.project_id));
  row.emplace_back(std::move(release.channel));
  row.emplace_back(std::move(release.version));
  row.emplace_back(release.notes);
  row.emplace_back(std::move(release.executable));
  row.emplace_back(release.launch_args);
  row.emplace_back(std::move(release.platform));
  row.emplace_back(release.overlay);
  row.emplace_back(release.total_size);
  row.emplace_back(release.file_count);
  row.emplace_back(release.chunk_count);
  row.emplace_back(std::move(release.manifest));
  row.emplace_back(std::move(release.created_by_id));
  row.emplace_back(std::move(release.created_at));
  return row;
}

// Fifteen values fill seventeen columns: the status is the fixed text DRAFT, and $15 serves as
// both creation and update time. It runs on the session passed in, so the caller can write other
// rows in the same transaction.
void insert_release(pg::Session& tx, const pg::Params& values) {
  tx.exec(
      R"(INSERT INTO "Release" (id, "projectId", channel, version, notes, status, executable, "launchArgs", platform,
                   overlay, "totalSize", "fileCount", "chunkCount", manifest, "createdById", "createdAt", "updatedAt")
                 VALUES ($1, $2, $3, $4, $5, 'DRAFT', $6, $7, $8, $9::boolean, $10::bigint, $11::int, $12::int, $13::jsonb,
                   $14, $15::timestamp, $15::timestamp))",
      values);
}

// Returns false when the project already has this version in this channel. The guard surrounds the
// whole transaction and not just the insert, because PostgreSQL accepts no further statements in a
// transaction after one has failed. The name given is that of the unique constraint and must match
// the schema.
bool write_new_release(const AppState& state, const std::function<void(pg::Transaction&)>& write) {
  return sql_call_unless_taken({"Release_projectId_channel_version_key"},
                               [&] { state.db->transaction([&](pg::Transaction& tx) { write(tx); }); });
}

// --- edits -----------------------------------------------------------------------------------

bool release_version_taken(const AppState& state, const std::string& project_id, const std::string& channel,
                           const std::string& version) {
  // Has no exception for the release being edited: asked with its own current channel and version,
  // it answers true. The answer can also be outdated by the time of the write, which is why
  // update_release_row still watches the unique constraint.
  return sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2 AND version = $3)",
                 {project_id, channel, version})
      .has_value();
}

// Applies the chosen parts of an edit in one statement, so they are stored together or not at all.
// A rename needs a draft: if a published release gets new notes and a new version in one edit, no
// row matches and the notes stay unchanged as well.
ReleaseEditOutcome update_release_row(const AppState& state, const std::string& release_id, const ReleaseEdit& edit) {
  // Kept outside the lambda because the call's own result only says whether the name was free.
  std::uint64_t written = 0;
  const bool free = sql_call_unless_taken({"Release_projectId_channel_version_key"}, [&] {
    // Each flag parameter decides whether its value is used, which lets a null value clear the
    // notes or launch arguments; COALESCE could not tell "clear" from "keep". The manifest holds
    // its own launchArgs and is changed along with the column. A null value removes that key in a
    // separate branch, because jsonb_set returns null for a null argument and would wipe the whole
    // manifest. With the rename flag, $9 and $10 replace channel and version together, so both
    // must be filled.
    written = state.db
                  ->exec(R"(UPDATE "Release" SET
        notes = CASE WHEN $2::boolean THEN $3 ELSE notes END,
        overlay = CASE WHEN $4::boolean THEN $5::boolean ELSE overlay END,
        "launchArgs" = CASE WHEN $6::boolean THEN $7 ELSE "launchArgs" END,
        manifest = CASE WHEN NOT $6::boolean THEN manifest
                        WHEN $7::text IS NULL THEN manifest - 'launchArgs'
                        ELSE jsonb_set(manifest, '{launchArgs}', to_jsonb($7::text)) END,
        channel = CASE WHEN $8::boolean THEN $9 ELSE channel END,
        version = CASE WHEN $8::boolean THEN $10 ELSE version END,
        "updatedAt" = $11::timestamp
      WHERE id = $1 AND (NOT $8::boolean OR status = 'DRAFT'))",
                         {release_id, edit.set_notes, edit.notes, edit.set_overlay, edit.overlay, edit.set_launch_args,
                          edit.launch_args, edit.rename, edit.channel, edit.version, utc_now_millis_text()})
                  .affected();
  });
  // Has to be tested first: when the name was taken, written is still 0 and would read as
  // not_written.
  if (!free) return ReleaseEditOutcome::version_taken;
  // Zero rows means that the release is gone or that a rename met a release that is no longer a
  // draft; the two are not told apart.
  return written != 0 ? ReleaseEditOutcome::written : ReleaseEditOutcome::not_written;
}

// --- publishing and the live mark ------------------------------------------------------------

bool publish_draft(const AppState& state, const std::string& project_id, const std::string& release_id,
                   const std::string& now) {
  // The DRAFT condition sits in the update itself, so when two requests publish the same release
  // at once, only one gets true and can go on to announce it. Status and publication time are set
  // together, which the orderings by "publishedAt" rely on. The live mark is left alone.
  return sql_exec(
             state,
             R"(UPDATE "Release" SET status = 'PUBLISHED', "publishedAt" = $3::timestamp, "updatedAt" = $3::timestamp
                         WHERE id = $1 AND "projectId" = $2 AND status = 'DRAFT')",
             {release_id, project_id, now})
             .affected() != 0;
}

// Requires the published status as well as the mark, in line with find_live_release_json.
bool channel_has_live_release(const AppState& state, const std::string& project_id, const std::string& channel) {
  return sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2 AND status = 'PUBLISHED'
                        AND "liveAt" IS NOT NULL LIMIT 1)",
                 {project_id, channel})
      .has_value();
}

// Keeps at most one live release per project and channel among callers of this function. The
// session must be inside an open transaction: the lock lasts until that ends, and the clearing and
// the setting have to take effect together.
bool move_live_mark(pg::Session& tx, const std::string& project_id, const std::string& channel,
                    const std::string& release_id, const std::string& now) {
  // Makes two moves in the same channel wait for each other. Without it, both could clear the old
  // mark and then each set their own, leaving two live releases. The key is a hash of project and
  // channel, so a collision merely makes unrelated channels wait.
  tx.exec(R"(SELECT pg_advisory_xact_lock(hashtext('release-live'), hashtext($1 || '|' || $2)))",
          {project_id, channel});
  // Must run before the mark is set, or it would wipe the new one too. A release that is already
  // live is cleared here and marked again below with the new time.
  tx.exec(R"(UPDATE "Release" SET "liveAt" = NULL, "updatedAt" = $3::timestamp
               WHERE "projectId" = $1 AND channel = $2 AND "liveAt" IS NOT NULL)",
          {project_id, channel, now});
  // Matches by id alone, so the caller has to pass the channel that the release really belongs to.
  // False means that the row is gone; the old mark has been cleared by then, so the transaction
  // must be rolled back if that mark is to stay.
  return tx.exec(R"(UPDATE "Release" SET "liveAt" = $2::timestamp, "updatedAt" = $2::timestamp WHERE id = $1)",
                 {release_id, now})
             .affected() != 0;
}

// Returns the members in no particular order, and an empty list for an organization without
// members.
std::vector<std::string> organization_member_ids(const AppState& state, const std::string& organization_id) {
  std::vector<std::string> members;
  for (const auto& row :
       sql_all(state, R"(SELECT "userId" FROM "OrganizationMember" WHERE "organizationId" = $1)", {organization_id})) {
    members.push_back(row.str(0));
  }
  return members;
}

bool insert_release_post(const AppState& state, const std::string& project_id, const std::string& author_id,
                         const std::string& release_id, const std::string& content) {
  // A post that cannot be written is reported as false instead of an exception. The insert goes
  // through state.db and not through a caller's transaction, so its failure does not undo release
  // changes already stored.
  try {
    state.db->exec(
        R"(INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, kind, "releaseId", "createdAt", "updatedAt")
                      VALUES ($1, $2, $3, $4, 'RELEASE', $5, $6::timestamp, $6::timestamp))",
        {random_uuid_v4(), project_id, author_id, content, release_id, utc_now_millis_text()});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// --- installs --------------------------------------------------------------------------------

json::Value record_release_install(const AppState& state, const InstallReport& report) {
  // Play time adds up in the statement itself, so that reports at the same time all count; the
  // sum stops at the column's largest value instead of failing the report.
  static const std::string sql =
      join_sql({R"(WITH x AS (
        INSERT INTO "ReleaseInstall" AS i (id, "projectId", "releaseId", "userId", "deviceId", channel, version, status,
          pinned, "clientVersion", "installedAt", "lastLaunchedAt", "updatedAt", "playSeconds")
        VALUES ($1, $2, $3, $4, $5, $6, $7, $8, COALESCE($9::boolean, false), $10, $11::timestamp,
          CASE WHEN $12::boolean THEN $11::timestamp END, $11::timestamp, $13::int)
        ON CONFLICT ("projectId", "userId", "deviceId") DO UPDATE SET
          "releaseId" = EXCLUDED."releaseId", channel = EXCLUDED.channel, version = EXCLUDED.version,
          status = EXCLUDED.status, pinned = COALESCE($9::boolean, i.pinned),
          "clientVersion" = COALESCE($10, i."clientVersion"),
          "installedAt" = CASE WHEN EXCLUDED.status = 'INSTALLED' THEN EXCLUDED."installedAt" ELSE i."installedAt" END,
          "lastLaunchedAt" = CASE WHEN $12::boolean THEN EXCLUDED."updatedAt" ELSE i."lastLaunchedAt" END,
          "playSeconds" = LEAST(i."playSeconds"::bigint + EXCLUDED."playSeconds", 2147483647)::int,
          "updatedAt" = EXCLUDED."updatedAt"
        RETURNING *)
      SELECT json_build_object('deviceId', x."deviceId", 'releaseId', x."releaseId", 'channel', x.channel,
        'version', x.version, 'status', x.status, 'pinned', x.pinned, 'installedAt', )",
                iso_timestamp_sql(R"(x."installedAt")"), ", 'lastLaunchedAt', ",
                iso_timestamp_sql(R"(x."lastLaunchedAt")"), R"(, 'playSeconds', x."playSeconds") FROM x)"});
  // The values follow $1 to $13. The fresh id is used for a first report; later ones for the same
  // project, user and device update the existing row, which keeps its id. An unset pin becomes
  // false on a new row but leaves a stored pin alone, which is why the update reads $9 and not
  // EXCLUDED.pinned, where the default is already filled in. The sum is widened to bigint before
  // LEAST: 2147483600 plus 100 would overflow an int, and ends as 2147483647.
  auto row = sql_one(state, sql,
                     {random_uuid_v4(), report.project_id, report.release.id, report.user_id, report.device_id,
                      report.release.channel, report.release.version, report.status, report.pinned,
                      report.client_version, utc_now_millis_text(), report.launched, report.play_seconds});
  // The insert or update is expected to return its row, so an empty result is raised as an error
  // instead of being passed on as an empty report.
  if (!row) throw record_missing_error("ReleaseInstall");
  return parse_db_json(row->text(0));
}

json::Value release_installs_json(const AppState& state, const std::string& project_id) {
  // Removed installs stay in the table but are left out here. The order is by latest report,
  // newest first, and each entry carries its user through the same JSON expression that
  // release_json_select uses for a release's creator.
  static const std::string sql =
      join_sql({R"(SELECT json_build_object('deviceId', i."deviceId", 'releaseId', i."releaseId", 'channel', i.channel,
         'version', i.version, 'status', i.status, 'pinned', i.pinned, 'clientVersion', i."clientVersion",
         'installedAt', )",
                iso_timestamp_sql(R"(i."installedAt")"), ", 'lastLaunchedAt', ",
                iso_timestamp_sql(R"(i."lastLaunchedAt")"), R"(, 'playSeconds', i."playSeconds", 'updatedAt', )",
                iso_timestamp_sql(R"(i."updatedAt")"), ", 'user', ", message_author_json_sql(R"(i."userId")"), R"()
       FROM "ReleaseInstall" i WHERE i."projectId" = $1 AND i.status <> 'REMOVED' ORDER BY i."updatedAt" DESC)"});
  // Each row holds one finished JSON object in its single column; they are gathered into one value
  // for the response.
  return parse_db_json_rows(sql_all(state, sql, {project_id}));
}

}  // namespace kovra
