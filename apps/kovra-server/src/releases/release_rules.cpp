// The readers of the release routes' bodies.
#include "releases/release_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/trim.h"
#include "releases/release_manifest.h"

#include <algorithm>
#include <cmath>

namespace kovra::release_routes {

namespace {

// Counted in bytes by size(), which equals characters here because is_device_id accepts ASCII
// only.
constexpr std::size_t MAX_DEVICE_ID = 64;
constexpr std::size_t MAX_CLIENT_VERSION = 40;
constexpr double MAX_PLAY_SECONDS = 604800;

// A missing member arrives as a null pointer and fails. The ranges are spelled out so that the
// result does not depend on the locale: "pc-01_A" passes, while "pc 01", an empty text and a text
// of 65 characters fail.
bool is_device_id(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > MAX_DEVICE_ID) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

// The comparison is exact, so "installed" fails. The store's statements test for INSTALLED and
// REMOVED in this same spelling.
bool is_install_status(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return text == "INSTALLED" || text == "UPDATING" || text == "FAILED" || text == "REMOVED";
}

// Takes the type test as a member pointer so that one helper serves several kinds. The null
// pointer test must come first, as the later ones dereference the value.
bool absent_or(const json::Value* value, bool (json::Value::*is)() const noexcept) {
  return !value || value->is_null() || (value->*is)();
}

// Absent and null pass and later count as 0. 90 and 90.0 pass; 12.5, -1 and 604801 fail. These
// bounds keep the later cast to an integer exact.
bool is_play_seconds(const json::Value* value) {
  if (!value || value->is_null()) return true;
  if (!value->is_number()) return false;
  const double seconds = value->get<double>();
  return seconds >= 0 && seconds <= MAX_PLAY_SECONDS && std::floor(seconds) == seconds;
}

// Needs a non-null pointer to a text, so callers test the kind first. The reference points into
// the parsed body.
const std::string& text_of(const json::Value* value) { return value->get_ref<const std::string&>(); }

}  // namespace

std::string stored_channel(std::string_view sent) { return collapse_whitespace(js_trim(sent)); }

// The result keeps pointers to executable and launchArgs, so the body must outlive it.
NewRelease NewRelease::read(const json::Value& body) {
  const json::Value* channel = find_member(body, "channel");
  const json::Value* version = find_member(body, "version");
  const json::Value* overlay = find_member(body, "overlay");
  const json::Value* executable = find_member(body, "executable");
  const json::Value* files = find_member(body, "files");
  FieldErrors errors;
  // The name is judged as sent, before stored_channel changes it. The && chain keeps text_of away
  // from a missing or non-text member.
  push_field_error(errors, "channel",
                   {{channel && channel->is_string() && is_valid_channel_name(text_of(channel)), {}}});
  push_field_error(errors, "version", {{version && version->is_string() && is_valid_version(text_of(version)), {}}});
  push_field_error(errors, "notes", {{body_text_length_ok(body, "notes", 0, MAX_NOTES), {}}});
  push_field_error(errors, "executable", {{executable && executable->is_string(), {}}});
  push_field_error(errors, "launchArgs", {{body_text_length_ok(body, "launchArgs", 0, MAX_LAUNCH_ARGS), {}}});
  push_field_error(errors, "overlay", {{!overlay || overlay->is_null() || overlay->is_boolean(), {}}});
  // Looks at the kind alone; the elements are not examined here.
  push_field_error(errors, "files", {{files && files->is_array(), {}}});
  // Must stay ahead of the reads below, which dereference channel and version without testing them
  // again.
  check_fields(std::move(errors));

  const json::Value* notes = find_member(body, "notes");
  // Absent, null and true all give overlay = true.
  NewRelease in{stored_channel(text_of(channel)),
                text_of(version),
                notes && notes->is_string() ? js_trimmed_or_none(text_of(notes)) : std::nullopt,
                executable,
                find_member(body, "launchArgs"),
                !(overlay && overlay->is_boolean() && !overlay->get<bool>())};
  return in;
}

ReleasePatch ReleasePatch::read(const json::Value& body) {
  // Folds null into absent, so the checks below can treat a null pointer as "nothing to set".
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
  push_field_error(errors, "channel",
                   {{!channel || (channel->is_string() && is_valid_channel_name(text_of(channel))), {}}});
  push_field_error(errors, "version", {{!version || (version->is_string() && is_valid_version(text_of(version))), {}}});
  push_field_error(errors, "notes", {{body_text_length_ok(body, "notes", 0, MAX_NOTES), {}}});
  push_field_error(errors, "launchArgs", {{body_text_length_ok(body, "launchArgs", 0, MAX_LAUNCH_ARGS), {}}});
  push_field_error(errors, "overlay", {{!overlay || overlay->is_boolean(), {}}});
  check_fields(std::move(errors));

  ReleasePatch in;
  if (channel) in.channel = stored_channel(text_of(channel));
  if (version) in.version = text_of(version);
  // Asks the body again because given() hides null. Absent gives false; null gives true with no
  // notes; " hi " gives true with "hi". launchArgs works the same way.
  in.set_notes = find_member(body, "notes") != nullptr;
  if (notes) in.notes = js_trimmed_or_none(text_of(notes));
  in.set_launch_args = find_member(body, "launchArgs") != nullptr;
  if (launch_args) in.launch_args = js_trimmed_or_none(text_of(launch_args));
  if (overlay) in.overlay = overlay->get<bool>();
  return in;
}

MissingChunksQuery MissingChunksQuery::read(const json::Value& body) {
  const json::Value* wanted = find_member(body, "hashes");
  if (wanted && !wanted->is_null() && !wanted->is_array()) throw invalid_field("hashes");
  MissingChunksQuery in;
  if (wanted && wanted->is_array() && !wanted->empty()) {
    // Created before the loop, so [1, 2] yields an empty list, which differs from the none left by
    // [].
    in.hashes.emplace();
    for (const auto& element : *wanted) {
      if (element.is_string()) in.hashes->push_back(element.get_ref<const std::string&>());
    }
  }
  return in;
}

ReportedInstall ReportedInstall::read(const json::Value& body) {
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

  ReportedInstall in;
  in.device_id = text_of(device);
  in.status = text_of(status);
  // Left unset when absent or null, which lets record_release_install keep the stored pin.
  if (pinned && pinned->is_boolean()) in.pinned = pinned->get<bool>();
  in.client_version = body_string(body, "clientVersion");
  in.launched = launched && launched->is_boolean() && launched->get<bool>();
  // is_play_seconds has admitted only whole numbers from 0 to the limit, so the cast loses
  // nothing.
  in.play_seconds = seconds && seconds->is_number() ? static_cast<std::int64_t>(seconds->get<double>()) : 0;
  return in;
}

}  // namespace kovra::release_routes
