// Release manifests: the file list of a build with its chunk hashes, checked once when a release
// is created, read back from the stored JSON, compared with a new request and diffed.
#pragma once

#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The largest chunk, and the step in which a file without lengths is cut.
inline constexpr std::int64_t RELEASE_CHUNK_SIZE = 4194304;
inline constexpr std::size_t MANIFEST_MAX_FILES = 200000;
inline constexpr std::size_t MANIFEST_MAX_CHUNKS = 400000;
inline constexpr std::int64_t MANIFEST_MAX_TOTAL_SIZE = 214748364800;

struct ManifestFile {
  std::string path;
  std::int64_t size = 0;
  std::vector<std::string> chunks;
  std::optional<std::vector<std::int64_t>> lengths;
};

struct ReleaseManifest {
  std::string executable;
  std::optional<std::string> launch_args;
  std::vector<ManifestFile> files;
  std::int64_t total_size = 0;
  std::int64_t file_count = 0;
  std::int64_t chunk_count = 0;

  // The stored form: "version", "chunkSize", "platform", "executable", "launchArgs" (only when
  // set), "files", "totalSize", "fileCount", "chunkCount". The text is written straight from the
  // manifest, without a JSON value of it in between; to_json() reads that text back.
  std::string to_json_text() const;
  json::Value to_json() const;
};

// The stored manifest text around its file list: the members before "files", with that array
// opened, and the totals after it, with the object closed.
void begin_manifest_text(json::Writer& w, const std::string& executable, const std::optional<std::string>& launch_args);
void end_manifest_text(json::Writer& w, std::int64_t total_size, std::int64_t file_count, std::int64_t chunk_count);

struct BuiltManifest {
  ReleaseManifest manifest;
  // The distinct chunk hashes, in order of first appearance.
  std::vector<std::string> chunk_hashes;
};

// Checks a create request's "executable", "launchArgs" and "files" (null pointers for absent
// members) in one pass; throws the 400 MANIFEST_* ApiError of the first failure. The list is
// written back to text and judged by read_release_manifest, the reader of the request's text.
BuiltManifest build_release_manifest(const json::Value* executable, const json::Value* launch_args,
                                     const json::Value* files);
// The same, emptying each entry of `files` afterwards. `files` is left unusable (also on failure).
BuiltManifest take_release_manifest(const json::Value* executable, const json::Value* launch_args, json::Value* files);

// The size of each of `built.chunk_hashes`, in that order: taken from the first file that lists
// the hash, as lengths[i] when it has lengths, else its i-th 4 MiB piece (0 past the end).
std::vector<std::int64_t> chunk_sizes(const BuiltManifest& built);

// The relative path with backslashes turned into slashes, or none when the value is absent, not
// a text, or breaks a path rule.
std::optional<std::string> normalize_manifest_path(const json::Value* value);
// The same for a text.
std::optional<std::string> normalize_manifest_path_text(std::string_view text);

// 1 to 24 characters, the first a Unicode letter or number, the others letters, numbers,
// blanks, ".", "_" or "-".
bool is_valid_channel_name(std::string_view text);
// 1 to 40 ASCII letters, digits, "+", "." or "-".
bool is_valid_version(std::string_view text);
// 64 lower-case hexadecimal characters.
bool is_chunk_hash(std::string_view text);

// String() of the value, or "undefined" for a null pointer.
std::string js_string_or_undefined(const json::Value* value);

// The files of a stored manifest, read leniently; none when it is not an object with a "files"
// array.
std::optional<std::vector<ManifestFile>> parse_manifest_files(const json::Value& stored);

// Whether a stored manifest has the new one's executable, totals and every new file with the
// same size and chunk list.
bool manifest_matches(const json::Value& stored, const ReleaseManifest& manifest);

// The difference from `previous` (none counts as empty) to `next`: counts, byte sums and the
// lists of added, removed and changed files, each cut at 300 entries.
json::Value diff_manifests(const std::optional<std::vector<ManifestFile>>& previous,
                           const std::vector<ManifestFile>& next);

}  // namespace kovra
