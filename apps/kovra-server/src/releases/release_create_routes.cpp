// The creation of a release from its manifest, and the check of the chunks still missing.
#include "core/body.h"
#include "core/body_in_place.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/memory.h"
#include "core/response.h"
#include "core/sql.h"
#include "releases/chunk_store.h"
#include "releases/chunk_tasks.h"
#include "releases/manifest_records.h"
#include "releases/release_manifest.h"
#include "releases/release_routes.h"
#include "releases/release_store.h"

#include <cstring>
#include <unordered_set>

namespace kovra::release_routes {

namespace {

// The creation answer, written straight from the records: the release, the hashes of the chunks
// not yet stored (in the order of the chunk table) and whether a draft was resumed.
std::string creation_answer(const json::Value& release, const ManifestRecords& records,
                            const std::vector<std::uint32_t>& missing, bool resumed) {
  std::string out = "{\"release\":";
  json::write_to(out, release);
  out.reserve(out.size() + 67 * missing.size() + 32);
  out += ",\"missing\":[";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) out += ',';
    out += '"';
    records.append_hash(out, missing[i]);
    out += '"';
  }
  out += resumed ? "],\"resumed\":true}" : "],\"resumed\":false}";
  return out;
}

std::vector<std::uint32_t> missing_places(const ManifestRecords& records) {
  return missing_chunk_places(records.chunk_count(), [&](std::size_t c) { return records.hash(c); });
}

}  // namespace

Response create_release(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  // A manifest body can be tens of megabytes: what the request leaves free is given back to the
  // system once the handler is done with it.
  const ReturnFreedMemory give_back(f.bytes.size());
  // The file list stays in the body's text, checked but not built; the manifest's records are
  // read from there.
  std::string& text = f.bytes;
  json::ArrayInPlace files_text{"files"};
  json::Value body = parse_json_body_in_place(text, files_text);
  const json::Value* channel = find_member(body, "channel");
  const json::Value* version = find_member(body, "version");
  const json::Value* overlay = find_member(body, "overlay");
  const json::Value* executable = find_member(body, "executable");
  const json::Value* files = find_member(body, "files");
  FieldErrors errors;
  push_field_error(errors, "channel",
                   {{channel && channel->is_string() && is_valid_channel_name(channel->get_ref<const std::string&>()),
                     {}}});
  push_field_error(errors, "version",
                   {{version && version->is_string() && is_valid_version(version->get_ref<const std::string&>()), {}}});
  push_field_error(errors, "notes", {{body_text_length_ok(body, "notes", 0, MAX_NOTES), {}}});
  push_field_error(errors, "executable", {{executable && executable->is_string(), {}}});
  push_field_error(errors, "launchArgs", {{body_text_length_ok(body, "launchArgs", 0, MAX_LAUNCH_ARGS), {}}});
  push_field_error(errors, "overlay", {{!overlay || overlay->is_null() || overlay->is_boolean(), {}}});
  push_field_error(errors, "files", {{files && files->is_array(), {}}});
  check_fields(std::move(errors));

  ensure_release_store(state);
  require_publisher(state, path);
  ManifestFilesText list;
  if (files_text.found) {
    list = {true, std::string_view(text).substr(files_text.offset, files_text.length), files_text.items};
  } else {
    // Only an array is left in the text, and "files" passed as one.
    list = {true, {}, 0};
  }
  ManifestRecords records = read_release_manifest(executable, find_member(body, "launchArgs"), list);
  // The records hold all that is needed of the list: the body's text goes now.
  list = {};
  std::string().swap(text);
  return_freed_memory_now();
  const std::string channel_text = stored_channel(channel->get_ref<const std::string&>());
  const std::string& version_text = version->get_ref<const std::string&>();

  // The answer to a version that a release holds already: the caller's own draft of the same
  // build resumes, anything else is refused.
  auto answer_existing = [&](std::optional<ExistingRelease> existing) {
    const std::string id = existing->id;
    if (existing->status == "DRAFT" && existing->created_by_id == path.user_id &&
        stored_manifest_matches(existing->manifest.text(), records)) {
      existing.reset();
      const json::Value release = load_release_json(state, path.project_id, id);
      return json_text_response(201, creation_answer(release, records, missing_places(records), true));
    }
    throw with_field(api_error(409, "RELEASE_VERSION_EXISTS",
                               channel_text + " kategorisinde " + version_text +
                                   " sürümü zaten var. Yeni bir sürüm numarası ver."),
                     "version");
  };
  if (auto existing = find_release_by_version(state, path.project_id, channel_text, version_text)) {
    return answer_existing(std::move(existing));
  }

  const json::Value* notes = find_member(body, "notes");
  const std::optional<std::string> notes_text = notes && notes->is_string() ? trimmed_or_null(*notes) : std::nullopt;
  const bool overlay_on = !(overlay && overlay->is_boolean() && !overlay->get<bool>());
  const std::string now = utc_now_millis_text();
  const std::string id = random_uuid_v4();
  {
    // The statement's values are built in place: the stored text (as large as the body) is
    // written once and moved in, never copied.
    const pg::Params row = new_release_values(
        {id, path.project_id, channel_text, version_text, notes_text, records.executable, records.launch_args,
         "win-x64", overlay_on, records.total_size, static_cast<std::int64_t>(records.file_count()),
         static_cast<std::int64_t>(records.chunk_count()), records.stored_text(), path.user_id, now});
    // Another creation of the version that got there first makes this one answer as it would a
    // moment later, against the release that one made (written again if that one is gone already).
    while (!write_new_release(state, [&](pg::Transaction& tx) {
      insert_release(tx, row);
      record_release_chunks(
          tx, id, records.chunk_count(), [&](std::size_t c) { return records.hash(c); },
          [&](std::size_t a, std::size_t b) {
            return std::memcmp(records.chunk(a).hash, records.chunk(b).hash, 32) < 0;
          },
          [&](std::size_t c) { return records.chunk(c).size; }, now);
    })) {
      if (auto existing = find_release_by_version(state, path.project_id, channel_text, version_text)) {
        return answer_existing(std::move(existing));
      }
    }
  }
  return_freed_memory_now();
  const json::Value release = load_release_json(state, path.project_id, id);
  return json_text_response(201, creation_answer(release, records, missing_places(records), false));
}

Response check_missing_chunks(Frame& f, AppState& state) {
  const ReleasePath path = read_release_path(f);
  const json::Value& body = f.body;
  const json::Value* wanted = find_member(body, "hashes");
  if (wanted && !wanted->is_null() && !wanted->is_array()) throw invalid_field("hashes");
  ensure_release_store(state);
  require_publisher(state, path);
  if (!release_exists(state, path.project_id, path.release_id)) throw release_not_found();
  std::vector<std::string> hashes = release_chunk_hashes(state, path.release_id);
  const std::size_t total = hashes.size();
  std::vector<std::string> chosen;
  if (wanted && wanted->is_array() && !wanted->empty()) {
    chosen.reserve(hashes.size());
    std::unordered_set<std::string_view> asked;
    for (const auto& element : *wanted) {
      if (element.is_string()) asked.insert(element.get_ref<const std::string&>());
    }
    for (auto& hash : hashes) {
      if (asked.count(hash)) chosen.push_back(std::move(hash));
    }
  } else {
    chosen = std::move(hashes);
  }
  json::Value missing = json::Value::array();
  for (auto& hash : missing_chunks(chosen)) missing.push_back(std::move(hash));
  return json_response(201, json_object({{"missing", missing}, {"total", static_cast<std::int64_t>(total)}}));
}

}  // namespace kovra::release_routes
