// The creation of a release from its manifest, and the check of the chunks still missing.
#include "core/body.h"
#include "core/body_in_place.h"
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

Response create_release(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  // A manifest body can be tens of megabytes: what the request leaves free is given back to the
  // system once the handler is done with it.
  const ReturnFreedMemory give_back(f.bytes.size());
  // The file list stays in the body's text, checked but not built; the manifest's records are
  // read from there.
  std::string& text = f.bytes;
  json::ArrayInPlace files_text{"files"};
  json::Value body = parse_json_body_in_place(text, files_text);
  const NewRelease in = NewRelease::read(body);

  ensure_release_store(state);
  require_publisher(state, path);
  ManifestFilesText list;
  if (files_text.found) {
    list = {true, std::string_view(text).substr(files_text.offset, files_text.length), files_text.items};
  } else {
    // Only an array is left in the text, and "files" passed as one.
    list = {true, {}, 0};
  }
  ManifestRecords records = read_release_manifest(in.executable, in.launch_args, list);
  // The records hold all that is needed of the list: the body's text goes now.
  list = {};
  std::string().swap(text);
  return_freed_memory_now();
  const std::string& channel_text = in.channel;
  const std::string& version_text = in.version;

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

  const std::string now = utc_now_millis_text();
  const std::string id = random_uuid_v4();
  {
    // The statement's values are built in place: the stored text (as large as the body) is
    // written once and moved in, never copied.
    const pg::Params row = new_release_values(
        {id, path.project_id, channel_text, version_text, in.notes, records.executable, records.launch_args, "win-x64",
         in.overlay, records.total_size, static_cast<std::int64_t>(records.file_count()),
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

Response check_missing_chunks(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  const MissingChunksQuery& in = f.checked<MissingChunksQuery>();
  ensure_release_store(state);
  require_publisher(state, path);
  if (!release_exists(state, path.project_id, path.release_id)) throw release_not_found();
  std::vector<std::string> hashes = release_chunk_hashes(state, path.release_id);
  const std::size_t total = hashes.size();
  std::vector<std::string> chosen;
  if (in.hashes) {
    chosen.reserve(hashes.size());
    const std::unordered_set<std::string_view> asked(in.hashes->begin(), in.hashes->end());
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
