// The routes that edit and delete a release.
#include "core/body.h"
#include "core/field_errors.h"
#include "core/response.h"
#include "core/sql.h"
#include "releases/chunk_tasks.h"
#include "releases/release_manifest.h"
#include "releases/release_routes.h"
#include "stream/emit.h"

namespace kovra::release_routes {

namespace {

json::Value ok_answer() { return json_object({{"ok", true}}); }

}  // namespace

Response update_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const json::Value& body = f.body;
  auto given = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = find_member(body, key);
    return v && !v->is_null() ? v : nullptr;
  };
  const json::Value* channel = given("channel");
  const json::Value* version = given("version");
  const json::Value* notes = given("notes");
  const json::Value* launch_args = given("launchArgs");
  const json::Value* overlay = given("overlay");
  FieldErrors errors;
  push_field_error(
      errors, "channel",
      {{!channel || (channel->is_string() && is_valid_channel_name(channel->get_ref<const std::string&>())), {}}});
  push_field_error(errors, "version",
                   {{!version || (version->is_string() && is_valid_version(version->get_ref<const std::string&>())),
                     {}}});
  push_field_error(errors, "notes", {{body_text_length_ok(body, "notes", 0, MAX_NOTES), {}}});
  push_field_error(errors, "launchArgs", {{body_text_length_ok(body, "launchArgs", 0, MAX_LAUNCH_ARGS), {}}});
  push_field_error(errors, "overlay", {{!overlay || overlay->is_boolean(), {}}});
  check_fields(std::move(errors));

  ensure_release_store(state);
  require_publisher(state, path);
  auto row = sql_one(state, R"(SELECT status, channel, version FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                     {path.release_id, path.project_id});
  if (!row) throw release_not_found();
  // A null key: the nullable notes and launch arguments are cleared, the others stay.
  const json::Value* sent_notes = find_member(body, "notes");
  const json::Value* sent_args = find_member(body, "launchArgs");
  const bool set_notes = sent_notes != nullptr;
  const bool set_args = sent_args != nullptr;
  const std::optional<std::string> new_notes = notes ? trimmed_or_null(*notes) : std::nullopt;
  const std::optional<std::string> new_args = launch_args ? trimmed_or_null(*launch_args) : std::nullopt;
  const std::string new_channel = channel ? stored_channel(channel->get_ref<const std::string&>()) : row->str(1);
  const std::string new_version = version ? version->get<std::string>() : row->str(2);
  const bool renamed = new_channel != row->text(1) || new_version != row->text(2);
  if (renamed) {
    if (row->text(0) != "DRAFT") {
      throw api_error(409, "RELEASE_NOT_DRAFT", "Yayınlanmış sürümün numarası ve kategorisi değiştirilemez.");
    }
    if (sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2 AND version = $3)",
                {path.project_id, new_channel, new_version})) {
      throw with_field(api_error(409, "RELEASE_VERSION_EXISTS", "Bu kategoride bu sürüm numarası kullanılıyor."),
                       "version");
    }
  }
  sql_exec(state, R"(UPDATE "Release" SET
        notes = CASE WHEN $2::boolean THEN $3 ELSE notes END,
        overlay = CASE WHEN $4::boolean THEN $5::boolean ELSE overlay END,
        "launchArgs" = CASE WHEN $6::boolean THEN $7 ELSE "launchArgs" END,
        manifest = CASE WHEN NOT $6::boolean THEN manifest
                        WHEN $7::text IS NULL THEN manifest - 'launchArgs'
                        ELSE jsonb_set(manifest, '{launchArgs}', to_jsonb($7::text)) END,
        channel = CASE WHEN $8::boolean THEN $9 ELSE channel END,
        version = CASE WHEN $8::boolean THEN $10 ELSE version END,
        "updatedAt" = $11::timestamp
      WHERE id = $1)",
           {path.release_id, set_notes, new_notes, overlay != nullptr, overlay ? overlay->get<bool>() : false, set_args,
            new_args, renamed, new_channel, new_version, utc_now_millis_text()});
  json::Value release = load_release_json(state, path.project_id, path.release_id);
  if (text_member(release, "status") == "PUBLISHED") {
    emit_to_project(state, path.organization_id, path.project_id, events::release_updated(path.project_id, release));
  }
  return json_ok(release);
}

Response delete_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  require_publisher(state, path);
  auto row = sql_one(state, R"(SELECT channel, version, status, "liveAt" IS NOT NULL FROM "Release"
                               WHERE id = $1 AND "projectId" = $2)",
                     {path.release_id, path.project_id});
  if (!row) throw release_not_found();
  sql_exec(state, R"(DELETE FROM "Release" WHERE id = $1)", {path.release_id});
  const std::string channel = row->str(0);
  if (row->text(2) == "PUBLISHED") {
    emit_to_project(state, path.organization_id, path.project_id,
                    events::release_deleted(path.project_id, path.release_id, channel, row->str(1)));
  }
  if (row->boolean(3)) {
    auto successor = sql_one(state, R"(SELECT id FROM "Release" WHERE "projectId" = $1 AND channel = $2
                                       AND status = 'PUBLISHED' ORDER BY "publishedAt" DESC LIMIT 1)",
                             {path.project_id, channel});
    if (successor) {
      if (auto project = sql_one(state, R"(SELECT name FROM "Project" WHERE id = $1)", {path.project_id})) {
        make_release_live(state, path.organization_id, path.project_id, project->str(0), successor->str(0),
                          path.user_id);
      }
    }
  }
  delayed_store_sweep(state.db, next_sweep_generation());
  return json_ok(ok_answer());
}

}  // namespace kovra::release_routes
