// The install reports of a release's users and their list.
#include "core/body.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "releases/chunk_tasks.h"
#include "releases/release_routes.h"
#include "stream/emit.h"

#include <algorithm>
#include <cmath>

namespace kovra::release_routes {

namespace {

constexpr std::size_t MAX_DEVICE_ID = 64;
constexpr std::size_t MAX_CLIENT_VERSION = 40;
constexpr double MAX_PLAY_SECONDS = 604800;

bool is_device_id(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > MAX_DEVICE_ID) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

bool is_install_status(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return text == "INSTALLED" || text == "UPDATING" || text == "FAILED" || text == "REMOVED";
}

bool absent_or(const json::Value* value, bool (json::Value::*is)() const noexcept) {
  return !value || value->is_null() || (value->*is)();
}

bool is_play_seconds(const json::Value* value) {
  if (!value || value->is_null()) return true;
  if (!value->is_number()) return false;
  const double seconds = value->get<double>();
  return seconds >= 0 && seconds <= MAX_PLAY_SECONDS && std::floor(seconds) == seconds;
}

}  // namespace

Response report_release_install(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const json::Value& body = f.body;
  const json::Value* device = find_member(body, "deviceId");
  const json::Value* status = find_member(body, "status");
  const json::Value* pinned = find_member(body, "pinned");
  const json::Value* launched = find_member(body, "launched");
  const json::Value* seconds = find_member(body, "playSeconds");
  FieldErrors errors;
  push_field_error(errors, "deviceId", {{is_device_id(device), {}}});
  push_field_error(errors, "status", {{is_install_status(status), {}}});
  push_field_error(errors, "pinned", {{absent_or(pinned, &json::Value::is_boolean), {}}});
  push_field_error(errors, "clientVersion", {{body_text_length_ok(body, "clientVersion", 0, MAX_CLIENT_VERSION), {}}});
  push_field_error(errors, "launched", {{absent_or(launched, &json::Value::is_boolean), {}}});
  push_field_error(errors, "playSeconds", {{is_play_seconds(seconds), {}}});
  check_fields(std::move(errors));

  ensure_release_store(state);
  find_release_project(state, path.organization_id, path.project_id, path.user_id);
  if (!may_read(release_access(state, path.project_id, path.user_id))) {
    throw api_error(404, "PERMISSION_DENIED", "Sürüm indirme yetkin yok.");
  }
  auto release = sql_one(state, R"(SELECT id, channel, version FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                         {path.release_id, path.project_id});
  if (!release) throw release_not_found();
  // NULL keeps the stored flag. Built as a parameter at once: GCC 12 takes the engaged flag of an
  // optional<bool> for uninitialised here.
  const pg::Param pinned_flag = pinned && pinned->is_boolean() ? pg::Param(pinned->get<bool>()) : pg::Param();
  const std::optional<std::string> client_version = body_string(body, "clientVersion");
  const bool was_launched = launched && launched->is_boolean() && launched->get<bool>();
  const std::int64_t played = seconds && seconds->is_number() ? static_cast<std::int64_t>(seconds->get<double>()) : 0;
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
  auto row =
      sql_one(state, sql,
              {random_uuid_v4(), path.project_id, release->str(0), path.user_id, device->get_ref<const std::string&>(),
               release->str(1), release->str(2), status->get_ref<const std::string&>(), pinned_flag, client_version,
               utc_now_millis_text(), was_launched, played});
  if (!row) throw record_missing_error("ReleaseInstall");
  json::Value install = parse_db_json(row->text(0));
  if (played > 0 || was_launched) {
    emit_to_project(state, path.organization_id, path.project_id, events::hub_changed(path.project_id, "playtime"));
  }
  return json_ok(install);
}

Response list_release_installs(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  require_publisher(state, path);
  static const std::string sql =
      join_sql({R"(SELECT json_build_object('deviceId', i."deviceId", 'releaseId', i."releaseId", 'channel', i.channel,
         'version', i.version, 'status', i.status, 'pinned', i.pinned, 'clientVersion', i."clientVersion",
         'installedAt', )",
                iso_timestamp_sql(R"(i."installedAt")"), ", 'lastLaunchedAt', ",
                iso_timestamp_sql(R"(i."lastLaunchedAt")"), R"(, 'playSeconds', i."playSeconds", 'updatedAt', )",
                iso_timestamp_sql(R"(i."updatedAt")"), ", 'user', ", message_author_json_sql(R"(i."userId")"), R"()
       FROM "ReleaseInstall" i WHERE i."projectId" = $1 AND i.status <> 'REMOVED' ORDER BY i."updatedAt" DESC)"});
  return json_ok(json_object({{"installs", parse_db_json_rows(sql_all(state, sql, {path.project_id}))}}));
}

}  // namespace kovra::release_routes
