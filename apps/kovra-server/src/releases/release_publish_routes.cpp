// The publishing routes of releases: publish a draft, make a release the live one of its channel.
#include "core/body.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/utf8.h"
#include "projects/activity.h"
#include "projects/projects.h"
#include "releases/chunk_tasks.h"
#include "releases/release_routes.h"
#include "stream/emit.h"

namespace kovra::release_routes {

namespace {

constexpr std::size_t MAX_POST = 4000;

void notify_release_published(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& actor_id, const std::string& preview) {
  try {
    std::vector<std::string> members;
    for (const auto& row : sql_all(state, R"(SELECT "userId" FROM "OrganizationMember" WHERE "organizationId" = $1)",
                                   {organization_id})) {
      members.push_back(row.str(0));
    }
    std::vector<NewActivity> records;
    for (const auto& user_id : filter_project_members(state, project_id, organization_id, members)) {
      NewActivity a = new_activity_default();
      a.organization_id = organization_id;
      a.user_id = user_id;
      a.actor_id = actor_id;
      a.kind = "RELEASE";
      a.project_id = project_id;
      a.preview = preview;
      records.push_back(std::move(a));
    }
    create_activity(state, std::move(records));
  } catch (const std::exception&) {
    // The fan-out never fails the request.
  }
}

void post_release_to_hub(const AppState& state, const std::string& organization_id, const std::string& project_id,
                         const std::string& author_id, const std::string& release_id, const std::string& content) {
  try {
    state.db->exec(
        R"(INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, kind, "releaseId", "createdAt", "updatedAt")
                      VALUES ($1, $2, $3, $4, 'RELEASE', $5, $6::timestamp, $6::timestamp))",
        {random_uuid_v4(), project_id, author_id, truncate_utf16(content, MAX_POST), release_id,
         utc_now_millis_text()});
  } catch (const std::exception&) {
    return;
  }
  emit_to_project(state, organization_id, project_id, events::hub_changed(project_id, "posts"));
}

}  // namespace

// Hand-overs of one channel are serialised by a
// transaction-scoped lock on (project, channel), so that at most one release of it ends live.
json::Value make_release_live(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& project_name, const std::string& release_id,
                              const std::string& actor_id) {
  auto row =
      sql_one(state, R"(SELECT channel FROM "Release" WHERE id = $1 AND "projectId" = $2)", {release_id, project_id});
  if (!row) throw release_not_found();
  const std::string channel = row->str(0);
  const std::string now = utc_now_millis_text();
  sql_transaction(state, [&](pg::Transaction& tx) {
    tx.exec(R"(SELECT pg_advisory_xact_lock(hashtext('release-live'), hashtext($1 || '|' || $2)))",
            {project_id, channel});
    tx.exec(R"(UPDATE "Release" SET "liveAt" = NULL, "updatedAt" = $3::timestamp
               WHERE "projectId" = $1 AND channel = $2 AND "liveAt" IS NOT NULL)",
            {project_id, channel, now});
    if (tx.exec(R"(UPDATE "Release" SET "liveAt" = $2::timestamp, "updatedAt" = $2::timestamp WHERE id = $1)",
                {release_id, now})
            .affected() == 0) {
      throw type_error("release update");
    }
  });
  json::Value release = load_release_json(state, project_id, release_id);
  emit_to_project(state, organization_id, project_id, events::release_live(project_id, project_name, release));
  notify_release_published(state, organization_id, project_id, actor_id,
                           project_name + " " + text_member(release, "version") + " (" +
                               text_member(release, "channel") + ") canlıya alındı");
  return release;
}

Response publish_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  const ReleaseProject project = require_publisher(state, path);
  std::vector<std::string> hashes;
  for (const auto& row :
       sql_all(state, R"(SELECT c.hash FROM "ReleaseChunkRef" c JOIN "Release" r ON r.id = c."releaseId"
                                           WHERE c."releaseId" = $1 AND r."projectId" = $2)",
               {path.release_id, path.project_id})) {
    hashes.push_back(row.str(0));
  }
  const std::vector<std::string> missing = missing_chunks(hashes);
  if (!missing.empty()) {
    ApiError error = api_error(409, "RELEASE_INCOMPLETE", std::to_string(missing.size()) + " parça henüz yüklenmedi.");
    error.set("missing", static_cast<std::int64_t>(missing.size()));
    throw error;
  }
  const std::string now = utc_now_millis_text();
  if (sql_exec(state,
               R"(UPDATE "Release" SET status = 'PUBLISHED', "publishedAt" = $3::timestamp, "updatedAt" = $3::timestamp
                         WHERE id = $1 AND "projectId" = $2 AND status = 'DRAFT')",
               {path.release_id, path.project_id, now})
          .affected() == 0) {
    throw api_error(409, "RELEASE_NOT_DRAFT", "Sürüm zaten yayınlanmış.");
  }
  sql_exec(state, R"(UPDATE "Project" SET "libraryEnabled" = true, "updatedAt" = $2::timestamp
                     WHERE id = $1 AND "libraryEnabled" = false)",
           {path.project_id, now});
  json::Value release = load_release_json(state, path.project_id, path.release_id);
  const std::string channel = text_member(release, "channel");
  const bool channel_has_live =
      sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2 AND status = 'PUBLISHED'
                        AND "liveAt" IS NOT NULL LIMIT 1)",
              {path.project_id, channel})
          .has_value();
  emit_to_project(state, path.organization_id, path.project_id,
                  events::release_published(path.project_id, project.name, release));
  const std::string version = text_member(release, "version");
  if (!channel_has_live) {
    release =
        make_release_live(state, path.organization_id, path.project_id, project.name, path.release_id, path.user_id);
  } else {
    notify_release_published(state, path.organization_id, path.project_id, path.user_id,
                             project.name + " " + version + " (" + channel + ") yayınlandı");
  }
  std::string post = "🚀 **" + text_member(release, "version") + "** · " + text_member(release, "channel") + " " +
                     (channel_has_live ? "yayınlandı" : "yayınlandı ve canlıya alındı");
  const std::string notes = text_member(release, "notes");
  if (!notes.empty()) post += "\n\n" + notes;
  post_release_to_hub(state, path.organization_id, path.project_id, path.user_id, path.release_id, post);
  return json_response(201, release);
}

Response set_release_live(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  const ReleaseProject project = require_publisher(state, path);
  auto row = sql_one(state, R"(SELECT status, "liveAt" IS NOT NULL FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                     {path.release_id, path.project_id});
  if (!row) throw release_not_found();
  if (row->text(0) != "PUBLISHED") throw api_error(409, "RELEASE_NOT_PUBLISHED", "Önce sürümü yayınla.");
  if (row->boolean(1)) return json_response(201, load_release_json(state, path.project_id, path.release_id));
  json::Value release =
      make_release_live(state, path.organization_id, path.project_id, project.name, path.release_id, path.user_id);
  post_release_to_hub(state, path.organization_id, path.project_id, path.user_id, path.release_id,
                      "📡 **" + text_member(release, "version") + "** · " + text_member(release, "channel") +
                          " canlıya alındı — kurulu oyunlar bu sürüme güncelleniyor.");
  return json_response(201, release);
}

}  // namespace kovra::release_routes
