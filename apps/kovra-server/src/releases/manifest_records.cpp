// A release manifest as flat records read straight from the request's JSON text, sized for the
// largest manifests.
#include "releases/manifest_records.h"

#include "core/body.h"
#include "core/error.h"
#include "core/js.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "json/in_place.h"
#include "json/valid_text.h"
#include "releases/release_manifest.h"
#include "text/strings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

namespace kovra {

namespace {

using Kind = json::ValidTextCursor::Kind;

constexpr double MAX_SAFE_INTEGER = 9007199254740991.0;
constexpr std::size_t MAX_LAUNCH_ARGS_UNITS = 500;
constexpr std::size_t SHOWN_PATH_UNITS = 120;
constexpr std::size_t NONE = static_cast<std::size_t>(-1);
constexpr std::uint32_t EMPTY_SLOT = 0xFFFFFFFFu;

[[noreturn]] void fail(std::string_view code, const std::string& message) { throw api_error(400, code, message); }

// The value at `at` of checked text, built (for the few values read as a whole).
json::Value value_at(std::string_view text, std::size_t at) {
  json::ValidTextCursor cursor(text, at);
  return *json::parse(cursor.skip());
}

// A JSON number that is a whole double within the safe range; its value, else none.
std::optional<double> safe_integer(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > MAX_SAFE_INTEGER) return std::nullopt;
  return d;
}

// safe_integer of the value at `at`.
std::optional<double> safe_integer_at(std::string_view text, std::size_t at) {
  json::ValidTextCursor cursor(text, at);
  if (cursor.peek() != Kind::number) return std::nullopt;
  return safe_integer(*json::parse(cursor.number()));
}

// A stored number as a 64-bit integer: truncated, saturating, NaN to 0; anything else 0.
std::int64_t stored_integer(const json::Value& v) {
  if (!v.is_number()) return 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  const double d = v.get<double>();
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// 64 lower-case hexadecimal characters (is_chunk_hash) to their 32 bytes.
void decode_hash(std::string_view hex, unsigned char* out) {
  for (std::size_t k = 0; k < 32; ++k)
    out[k] = static_cast<unsigned char>(hex_value(hex[2 * k]) * 16 + hex_value(hex[2 * k + 1]));
}

// The table key of a chunk hash. A client chooses the hashes, so they may share all but a few
// bytes: every bit of the key depends on every byte (a final splitmix64 step, since the table's
// slot comes from the key's low bits), and a seed of this process keeps a list that crowds one
// slot from being made in advance. Without both, such lists made the reading quadratic.
std::uint64_t hash_bytes(const unsigned char* bytes) {
  static const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ seed;
  for (int k = 0; k < 4; ++k) {
    std::uint64_t word;
    std::memcpy(&word, bytes + 8 * k, sizeof word);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

std::size_t table_size(std::size_t entries) {
  std::size_t size = 16;
  while (size < entries * 2) size *= 2;
  return size;
}

// An open-addressing table of record places; the records themselves are compared through `same`.
// A slot holds a place + 1, so that the zero pages of a fresh mapping are an empty table.
class PlaceTable {
 public:
  explicit PlaceTable(std::size_t entries) {
    slots_.resize_zeroed(table_size(entries));
    mask_ = slots_.size() - 1;
  }

  // The place of the record equal to the one sought, or `place` once it is entered as new.
  template <class Same>
  std::uint32_t find_or_add(std::uint64_t hash, std::uint32_t place, Same same) {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t at = slots_[s];
      if (at == 0) {
        slots_[s] = place + 1;
        return place;
      }
      if (same(at - 1)) return at - 1;
    }
  }
  // The place of the record equal to the one sought, or EMPTY_SLOT.
  template <class Same>
  std::uint32_t find(std::uint64_t hash, Same same) const {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t at = slots_[s];
      if (at == 0) return EMPTY_SLOT;
      if (same(at - 1)) return at - 1;
    }
  }

 private:
  MappedArray<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

std::int64_t piece_length(std::int64_t size, std::size_t k) {
  const std::int64_t n =
      std::min<std::int64_t>(RELEASE_CHUNK_SIZE, size - static_cast<std::int64_t>(k) * RELEASE_CHUNK_SIZE);
  return std::max<std::int64_t>(n, 0);
}

// Where the members that matter of a file entry hold their (last) values; NONE when absent.
struct EntryMembers {
  std::size_t path = NONE;
  std::size_t size = NONE;
  std::size_t chunks = NONE;
  std::size_t lengths = NONE;
};

EntryMembers read_members(json::ValidTextCursor& cursor, std::string& name) {
  EntryMembers at;
  cursor.enter_object();
  while (cursor.next_member(name)) {
    std::size_t* spot = name == "path"      ? &at.path
                        : name == "size"    ? &at.size
                        : name == "chunks"  ? &at.chunks
                        : name == "lengths" ? &at.lengths
                                            : nullptr;
    if (spot) *spot = cursor.position();
    cursor.skip();
  }
  return at;
}

std::size_t count_items(std::string_view text, std::size_t at) {
  json::ValidTextCursor cursor(text, at);
  cursor.enter_array();
  std::size_t n = 0;
  while (cursor.next_item()) {
    cursor.skip();
    ++n;
  }
  return n;
}

}  // namespace

void ManifestRecords::append_hash(std::string& out, std::size_t c) const {
  platform::text::append_hex_lower(out, chunks_[c].hash, 32);
}

std::string ManifestRecords::hash(std::size_t c) const {
  std::string out;
  append_hash(out, c);
  return out;
}

std::string ManifestRecords::stored_text() const {
  std::size_t estimate = 256 + executable.size() + (launch_args ? launch_args->size() : 0) + paths_.size() +
                         48 * files_.size() + 67 * chunk_places_.size() + 12 * lengths_.size();
  std::string out;
  out.reserve(estimate);
  json::Writer w(out);
  begin_manifest_text(w, executable, launch_args);
  std::string hex;
  for (const File& f : files_) {
    w.begin_object();
    w.key("path").string(path(f));
    w.key("size").value(f.size);
    w.key("chunks").begin_array();
    for (std::size_t k = 0; k < f.chunk_count; ++k) {
      hex.clear();
      append_hash(hex, chunk_of(f, k));
      w.string(hex);
    }
    w.end_array();
    if (f.has_lengths) {
      w.key("lengths").begin_array();
      for (std::size_t k = 0; k < f.chunk_count; ++k) w.value(length_of(f, k));
      w.end_array();
    }
    w.end_object();
  }
  end_manifest_text(w, total_size, static_cast<std::int64_t>(file_count()), static_cast<std::int64_t>(chunk_count()));
  return out;
}

ReleaseManifest ManifestRecords::manifest() const {
  ReleaseManifest m;
  m.executable = executable;
  m.launch_args = launch_args;
  m.total_size = total_size;
  m.file_count = static_cast<std::int64_t>(file_count());
  m.chunk_count = static_cast<std::int64_t>(chunk_count());
  m.files.reserve(files_.size());
  for (const File& f : files_) {
    ManifestFile file;
    file.path = std::string(path(f));
    file.size = f.size;
    for (std::size_t k = 0; k < f.chunk_count; ++k) file.chunks.push_back(hash(chunk_of(f, k)));
    if (f.has_lengths) {
      file.lengths.emplace();
      for (std::size_t k = 0; k < f.chunk_count; ++k) file.lengths->push_back(length_of(f, k));
    }
    m.files.push_back(std::move(file));
  }
  return m;
}

// Fills a ManifestRecords from the file list's text, running the rules entry by entry in their
// order: the entry's kind, path, repeated path, size, chunk list, lengths or piece count, hashes,
// the total size; the start file once all are read.
class ManifestReader {
 public:
  ManifestReader(ManifestRecords& out, const ManifestFilesText& files)
      : out_(out), text_(files.text), paths_seen_(files.items), chunks_seen_(MANIFEST_MAX_CHUNKS + 1) {
    out_.files_.reserve(files.items);
  }

  void read() {
    bool found_start = false;
    json::ValidTextCursor cursor(text_);
    cursor.enter_array();
    while (cursor.next_item()) {
      if (read_entry(cursor)) found_start = true;
    }
    if (!found_start) fail("MANIFEST_EXECUTABLE_MISSING", "Başlatılacak dosya listede yok.");
  }

 private:
  ManifestRecords& out_;
  std::string_view text_;
  PlaceTable paths_seen_;   // places in out_.files_, keyed by the lower-case path
  PlaceTable chunks_seen_;  // places in out_.chunks_
  MappedArray<char> lowered_;
  MappedArray<std::uint64_t> lowered_at_;  // each file's lower-case path: its end in lowered_
  std::string name_;

  std::string_view lowered(std::size_t file) const {
    const std::size_t begin = file == 0 ? 0 : lowered_at_[file - 1];
    return {lowered_.data() + begin, lowered_at_[file] - begin};
  }

  // Whether the entry is the start file.
  bool read_entry(json::ValidTextCursor& cursor) {
    const Kind kind = cursor.peek();
    if (kind != Kind::object && kind != Kind::array) fail("MANIFEST_FILE", "Dosya kaydı geçersiz.");
    EntryMembers at;
    if (kind == Kind::object) {
      at = read_members(cursor, name_);
    } else {
      cursor.skip();
    }

    // The path.
    std::optional<std::string> path;
    if (at.path != NONE) {
      json::ValidTextCursor value(text_, at.path);
      if (value.peek() == Kind::string) path = normalize_manifest_path_text(value.string());
    }
    if (!path) {
      const std::string shown = at.path == NONE ? "undefined" : js_string(value_at(text_, at.path));
      fail("MANIFEST_PATH", "Geçersiz dosya yolu: " + truncate_utf16(shown, SHOWN_PATH_UNITS));
    }
    const std::string& p = *path;
    const std::uint32_t place = static_cast<std::uint32_t>(out_.files_.size());
    const std::string lower = unicode_lower(p);
    lowered_.append(lower.data(), lower.size());
    lowered_at_.push_back(lowered_.size());
    if (paths_seen_.find_or_add(std::hash<std::string_view>{}(lower), place,
                                [&](std::uint32_t other) { return lowered(other) == lower; }) != place) {
      fail("MANIFEST_DUPLICATE", "Aynı yol iki kez geçiyor: " + p);
    }

    // The size.
    const std::optional<double> size = at.size == NONE ? std::nullopt : safe_integer_at(text_, at.size);
    if (!size || *size < 0) fail("MANIFEST_SIZE", "Dosya boyutu geçersiz: " + p);
    ManifestRecords::File file;
    file.size = static_cast<std::int64_t>(*size);

    // The chunk list, and the lengths or the count of 4 MiB pieces.
    if (at.chunks == NONE || json::ValidTextCursor(text_, at.chunks).peek() != Kind::array) {
      fail("MANIFEST_CHUNKS", "Parça listesi geçersiz: " + p);
    }
    const std::size_t count = count_items(text_, at.chunks);
    file.chunks_at = out_.chunk_places_.size();
    file.chunk_count = static_cast<std::uint32_t>(count);
    if (at.lengths != NONE) {
      json::ValidTextCursor lengths(text_, at.lengths);
      if (lengths.peek() != Kind::array || count_items(text_, at.lengths) != count) {
        fail("MANIFEST_CHUNKS", "Parça uzunlukları parça sayısıyla uyuşmuyor: " + p);
      }
      file.has_lengths = true;
      file.lengths_at = out_.lengths_.size();
      std::int64_t sum = 0;
      lengths.enter_array();
      while (lengths.next_item()) {
        const std::optional<double> n = lengths.peek() == Kind::number ? safe_integer(*json::parse(lengths.number()))
                                                                       : (lengths.skip(), std::nullopt);
        if (!n || *n < 1 || *n > static_cast<double>(RELEASE_CHUNK_SIZE)) {
          fail("MANIFEST_CHUNKS", "Parça uzunluğu geçersiz: " + p);
        }
        out_.lengths_.push_back(static_cast<std::int64_t>(*n));
        sum += static_cast<std::int64_t>(*n);
      }
      if (sum != file.size) fail("MANIFEST_CHUNKS", "Parça uzunlukları boyutla uyuşmuyor: " + p);
    } else if (static_cast<std::int64_t>(count) != (file.size + RELEASE_CHUNK_SIZE - 1) / RELEASE_CHUNK_SIZE) {
      fail("MANIFEST_CHUNKS", "Parça sayısı boyutla uyuşmuyor: " + p);
    }

    // The hashes, each distinct one kept once.
    json::ValidTextCursor chunks(text_, at.chunks);
    chunks.enter_array();
    for (std::size_t k = 0; chunks.next_item(); ++k) {
      const bool is_text = chunks.peek() == Kind::string;
      const std::string_view hex = is_text ? std::string_view(chunks.string()) : (chunks.skip(), std::string_view());
      if (!is_text || !is_chunk_hash(hex)) fail("MANIFEST_HASH", "Parça özeti geçersiz: " + p);
      ManifestRecords::Chunk chunk{};
      decode_hash(hex, chunk.hash);
      const std::uint32_t next = static_cast<std::uint32_t>(out_.chunks_.size());
      const std::uint32_t found = chunks_seen_.find_or_add(hash_bytes(chunk.hash), next, [&](std::uint32_t other) {
        return std::memcmp(out_.chunks_[other].hash, chunk.hash, sizeof chunk.hash) == 0;
      });
      if (found == next) {
        chunk.size = file.has_lengths ? out_.lengths_[file.lengths_at + k] : piece_length(file.size, k);
        out_.chunks_.push_back(chunk);
        if (out_.chunks_.size() > MANIFEST_MAX_CHUNKS) {
          fail("MANIFEST_TOO_MANY_CHUNKS", "Parça sayısı " + std::to_string(MANIFEST_MAX_CHUNKS) + " sınırını aşıyor.");
        }
      }
      out_.chunk_places_.push_back(found);
    }

    out_.total_size += file.size;
    if (out_.total_size > MANIFEST_MAX_TOTAL_SIZE) fail("MANIFEST_TOO_LARGE", "Sürüm boyutu sınırı aşıyor.");
    file.path_at = out_.paths_.size();
    file.path_size = static_cast<std::uint32_t>(p.size());
    out_.paths_.append(p.data(), p.size());
    out_.files_.push_back(file);
    return p == out_.executable;
  }
};

ManifestRecords read_release_manifest(const json::Value* executable, const json::Value* launch_args,
                                      const ManifestFilesText& files) {
  if (!files.is_array || files.items == 0) fail("MANIFEST_EMPTY", "Sürümde en az bir dosya olmalı.");
  if (files.items > MANIFEST_MAX_FILES) {
    fail("MANIFEST_TOO_MANY_FILES", "Dosya sayısı " + std::to_string(MANIFEST_MAX_FILES) + " sınırını aşıyor.");
  }

  ManifestRecords out;
  auto exe = normalize_manifest_path(executable);
  const auto ends_exe = [](const std::string& p) {
    if (p.size() < 4) return false;
    std::string tail = p.substr(p.size() - 4);
    for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return tail == ".exe";
  };
  if (!exe || !ends_exe(*exe)) fail("MANIFEST_EXECUTABLE", "Başlatılacak dosya .exe uzantılı geçerli bir yol olmalı.");
  out.executable = std::move(*exe);

  if (launch_args && launch_args->is_string()) {
    std::string args = truncate_utf16(js_trim(launch_args->get_ref<const std::string&>()), MAX_LAUNCH_ARGS_UNITS);
    if (!args.empty()) out.launch_args = std::move(args);
  }

  ManifestReader(out, files).read();
  return out;
}

bool stored_manifest_matches(std::string_view stored, const ManifestRecords& records) {
  json::ArrayInPlace files{"files"};
  const std::optional<json::Value> value = json::parse_in_place(stored, files);
  if (!value) throw std::runtime_error("database answered text that is not JSON");
  if (!value->is_object()) return false;
  const json::Value* exe = find_member(*value, "executable");
  if (!exe || !exe->is_string() || exe->get_ref<const std::string&>() != records.executable) return false;
  const auto number_is = [&](std::string_view key, std::int64_t want) {
    const json::Value* v = find_member(*value, key);
    return v && v->is_number() && v->get<double>() == static_cast<double>(want);
  };
  if (!number_is("totalSize", records.total_size) ||
      !number_is("fileCount", static_cast<std::int64_t>(records.file_count())) ||
      !number_is("chunkCount", static_cast<std::int64_t>(records.chunk_count()))) {
    return false;
  }
  if (!files.found) return false;

  // The new files by path; for each, what the last stored entry of its path says: 0 none yet,
  // 1 the same size and chunks, 2 different.
  const std::size_t count = records.file_count();
  PlaceTable by_path(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view p = records.path(records.file(i));
    by_path.find_or_add(std::hash<std::string_view>{}(p), static_cast<std::uint32_t>(i),
                        [&](std::uint32_t other) { return records.path(records.file(other)) == p; });
  }
  MappedArray<unsigned char> verdict;
  verdict.resize_zeroed(count);

  const std::string_view text = stored.substr(files.offset, files.length);
  json::ValidTextCursor cursor(text);
  cursor.enter_array();
  std::string name, hex;
  while (cursor.next_item()) {
    if (cursor.peek() != Kind::object) {
      cursor.skip();
      continue;  // read as an entry without a path, which no new file has
    }
    const EntryMembers at = read_members(cursor, name);
    if (at.path == NONE) continue;
    json::ValidTextCursor path(text, at.path);
    if (path.peek() != Kind::string) continue;
    const std::string& p = path.string();
    const std::uint32_t i = by_path.find(std::hash<std::string_view>{}(p),
                                         [&](std::uint32_t other) { return records.path(records.file(other)) == p; });
    if (i == EMPTY_SLOT) continue;
    const ManifestRecords::File& f = records.file(i);

    bool same = f.size == (at.size == NONE ? 0 : stored_integer(value_at(text, at.size)));
    std::size_t k = 0;
    if (at.chunks != NONE && json::ValidTextCursor(text, at.chunks).peek() == Kind::array) {
      json::ValidTextCursor chunks(text, at.chunks);
      chunks.enter_array();
      for (; chunks.next_item(); ++k) {
        if (!same || k >= f.chunk_count || chunks.peek() != Kind::string) {
          same = false;
          chunks.skip();
          continue;
        }
        hex.clear();
        records.append_hash(hex, records.chunk_of(f, k));
        if (chunks.string() != hex) same = false;
      }
    }
    verdict[i] = same && k == f.chunk_count ? 1 : 2;
  }
  return std::all_of(verdict.begin(), verdict.end(), [](unsigned char v) { return v == 1; });
}

}  // namespace kovra
