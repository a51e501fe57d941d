// A release manifest as flat records read straight from the request's JSON text: the paths in
// one text, each distinct chunk once (its hash as 32 bytes and its size), each file's chunks as
// places in that table. Sized for the largest manifests without a JSON value of the file list.
#pragma once

#include "json/json.h"
#include "releases/mapped_array.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

struct ReleaseManifest;

class ManifestRecords {
 public:
  struct File {
    std::uint64_t path_at = 0;
    std::uint64_t chunks_at = 0;   // first place in chunk_places()
    std::uint64_t lengths_at = 0;  // first place in lengths(), when has_lengths
    std::int64_t size = 0;
    std::uint32_t path_size = 0;
    std::uint32_t chunk_count = 0;
    bool has_lengths = false;
  };
  struct Chunk {
    unsigned char hash[32];
    std::int64_t size;  // from the first file that lists it
  };

  std::string executable;
  std::optional<std::string> launch_args;
  std::int64_t total_size = 0;

  std::size_t file_count() const { return files_.size(); }
  std::size_t chunk_count() const { return chunks_.size(); }
  const File& file(std::size_t i) const { return files_[i]; }
  std::string_view path(const File& f) const { return {paths_.data() + f.path_at, f.path_size}; }
  // The chunk table's place of the file's k-th chunk, and the length it lists there.
  std::uint32_t chunk_of(const File& f, std::size_t k) const { return chunk_places_[f.chunks_at + k]; }
  std::int64_t length_of(const File& f, std::size_t k) const { return lengths_[f.lengths_at + k]; }
  const Chunk& chunk(std::size_t c) const { return chunks_[c]; }
  // The chunk's hash as 64 lower-case hexadecimal characters, appended.
  void append_hash(std::string& out, std::size_t c) const;
  std::string hash(std::size_t c) const;

  // The stored form, as ReleaseManifest::to_json_text writes it.
  std::string stored_text() const;
  // The same manifest as values (for callers that want them; the large path does not).
  ReleaseManifest manifest() const;

 private:
  friend class ManifestReader;
  MappedArray<File> files_;
  MappedArray<char> paths_;
  MappedArray<Chunk> chunks_;
  MappedArray<std::uint32_t> chunk_places_;
  MappedArray<std::int64_t> lengths_;
};

// The "files" member of a create request: `text` is checked JSON when `is_array`, an array of
// `items` items.
struct ManifestFilesText {
  bool is_array = false;
  std::string_view text;
  std::size_t items = 0;
};

// Checks a create request's "executable", "launchArgs" (null pointers for absent members) and
// "files" in one walk of the list's text; throws the 400 MANIFEST_* ApiError of the first failure.
ManifestRecords read_release_manifest(const json::Value* executable, const json::Value* launch_args,
                                      const ManifestFilesText& files);

// Whether a stored manifest (the database's JSON text) has the new one's executable, totals and every
// new file with the same size and chunk list, as manifest_matches judges its value, read without a
// JSON value of its files. Text that is not JSON throws, as parse_db_json does.
bool stored_manifest_matches(std::string_view stored, const ManifestRecords& records);

}  // namespace kovra
