// The install reports of a release's users and their list.
#include "core/body.h"
#include "core/field_errors.h"
#include "core/response.h"
#include "releases/chunk_tasks.h"
#include "releases/release_routes.h"
#include "releases/release_store.h"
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
  std::optional<ReleaseVersion> release = find_release_version(state, path.project_id, path.release_id);
  if (!release) throw release_not_found();
  // NULL keeps the stored flag. Built as a parameter at once: GCC 12 takes the engaged flag of an
  // optional<bool> for uninitialised here.
  const pg::Param pinned_flag = pinned && pinned->is_boolean() ? pg::Param(pinned->get<bool>()) : pg::Param();
  const std::optional<std::string> client_version = body_string(body, "clientVersion");
  const bool was_launched = launched && launched->is_boolean() && launched->get<bool>();
  const std::int64_t played = seconds && seconds->is_number() ? static_cast<std::int64_t>(seconds->get<double>()) : 0;
  const json::Value install =
      record_release_install(state, {path.project_id, path.user_id, device->get_ref<const std::string&>(),
                                     std::move(*release), status->get_ref<const std::string&>(), pinned_flag,
                                     client_version, was_launched, played});
  if (played > 0 || was_launched) {
    emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                    events::hub_changed(path.project_id, "playtime"));
  }
  return json_ok(install);
}

Response list_release_installs(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  require_publisher(state, path);
  return json_ok(json_object({{"installs", release_installs_json(state, path.project_id)}}));
}

}  // namespace kovra::release_routes
