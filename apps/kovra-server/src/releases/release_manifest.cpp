// Release manifests: the file list of a build with its chunk hashes, checked at creation, read
// back, compared with a new request and diffed.
#include "releases/release_manifest.h"

#include "core/body.h"
#include "core/error.h"
#include "core/js.h"
#include "core/pattern.h"
#include "core/utf8.h"
#include "releases/manifest_records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace kovra {

namespace {

// Turns a create request into a checked manifest, writes that manifest as the stored JSON text,
// reads the stored form back and compares file lists. Building goes through read_release_manifest;
// to_json_text frames its file array with begin_manifest_text and end_manifest_text.
// parse_manifest_files reads stored JSON without rejecting damaged entries, and manifest_matches
// works on its result, while diff_manifests takes two such lists. chunk_length is the shared rule
// for the size of a chunk, used by chunk_sizes and for the download sum of a diff.
constexpr std::size_t MAX_PATH_UNITS = 1024;
constexpr std::size_t MAX_SEGMENT_UNITS = 255;
constexpr std::size_t MAX_SEGMENTS = 64;
constexpr std::size_t DIFF_LIST_LIMIT = 300;

// Windows reserves these names in any letter case and with any extension: `NUL`, `com1.txt` and
// `aux.tar.gz` match, while `com10` and `console` do not.
bool is_reserved_device_name(std::string_view segment) {
  static const CompiledPattern pattern("(?i)^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$",
                                       PatternOptions{.ucp = true});
  return pattern.matches(segment);
}

// A stored number as a 64-bit integer: truncated, saturating, NaN to 0; anything else 0.
std::int64_t stored_integer(const json::Value* v) {
  if (!v || !v->is_number()) return 0;
  // Signed integers are returned directly. Unsigned ones go through the double below, where a
  // value beyond the int64 range saturates instead of wrapping.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  const double d = v->get<double>();
  if (std::isnan(d)) return 0;
  // The largest int64 has no exact double, so this literal rounds to 2^63. The `>=` therefore
  // catches every value from 2^63 up, whose cast would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Recorded lengths take precedence, and an index past their end gives 0. Without them the size
// follows from the fixed step: a file of 10000000 bytes gives 4194304, 4194304 and 1611392 for i =
// 0, 1 and 2, and the negative result for i = 3 is raised to 0.
std::int64_t chunk_length(const ManifestFile& file, std::size_t i) {
  std::int64_t n = 0;
  if (file.lengths) {
    n = i < file.lengths->size() ? (*file.lengths)[i] : 0;
  } else {
    n = std::min<std::int64_t>(RELEASE_CHUNK_SIZE, file.size - static_cast<std::int64_t>(i) * RELEASE_CHUNK_SIZE);
  }
  return std::max<std::int64_t>(n, 0);
}

}  // namespace

// The caller must go on with the same writer: first the file objects, then end_manifest_text.
// Until then the text is not complete JSON.
void begin_manifest_text(json::Writer& w, const std::string& executable,
                         const std::optional<std::string>& launch_args) {
  w.begin_object();
  w.key("version").value(1);
  w.key("chunkSize").value(RELEASE_CHUNK_SIZE);
  w.key("platform").string("win-x64");
  w.key("executable").string(executable);
  if (launch_args) w.key("launchArgs").string(*launch_args);
  w.key("files").begin_array();
}

// Because the totals follow the file array, a caller may add them up while it writes the entries.
void end_manifest_text(json::Writer& w, std::int64_t total_size, std::int64_t file_count, std::int64_t chunk_count) {
  w.end_array();
  w.key("totalSize").value(total_size);
  w.key("fileCount").value(file_count);
  w.key("chunkCount").value(chunk_count);
  w.end_object();
}

std::string ReleaseManifest::to_json_text() const {
  // The estimate only sizes the reservation, so a wrong one costs memory or a reallocation but
  // never changes the text. The 67 per chunk is a hash of 64 characters, its two quotes and a
  // comma.
  std::size_t estimate = 256 + executable.size() + (launch_args ? launch_args->size() : 0);
  for (const auto& f : files)
    estimate += 48 + f.path.size() + 67 * f.chunks.size() + (f.lengths ? 12 * f.lengths->size() : 0);
  std::string out;
  out.reserve(estimate);
  json::Writer w(out);
  begin_manifest_text(w, executable, launch_args);
  for (const auto& f : files) {
    w.begin_object();
    w.key("path").string(f.path);
    w.key("size").value(f.size);
    w.key("chunks").begin_array();
    for (const auto& h : f.chunks) w.string(h);
    w.end_array();
    // A file without lengths gets no member at all, so reading it back leaves the optional empty
    // and chunk_length uses the fixed step again.
    if (f.lengths) {
      w.key("lengths").begin_array();
      for (const std::int64_t n : *f.lengths) w.value(n);
      w.end_array();
    }
    w.end_object();
  }
  end_manifest_text(w, total_size, file_count, chunk_count);
  return out;
}

json::Value ReleaseManifest::to_json() const { return *json::parse(to_json_text()); }

std::optional<std::string> normalize_manifest_path(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return normalize_manifest_path_text(value->get_ref<const std::string&>());
}

// Slashes are unified on a copy before the split, so `bin\game.exe` becomes `bin/game.exe` and
// `a\..\b` is refused for its `..` segment. Refusing the colon also rules out drive letters such
// as `C:`.
std::optional<std::string> normalize_manifest_path_text(std::string_view text) {
  std::string path(text);
  // The empty text is refused here, which the later path.front() depends on.
  const std::size_t units = utf16_length(path);
  if (units == 0 || units > MAX_PATH_UNITS) return std::nullopt;
  for (char& c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') {
      return std::nullopt;
    }
    if (c == '\\') c = '/';
  }
  if (path.front() == '/') return std::nullopt;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    // For the last segment find returns npos, which min turns into the end of the path. A trailing
    // slash leads to one more, empty segment, so `a/` is refused just like `a//b`.
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (++segments > MAX_SEGMENTS) return std::nullopt;
    const std::string_view seg = std::string_view(path).substr(start, end - start);
    // The test for an empty segment must come first, because back() needs a character. Windows
    // drops trailing blanks and dots, so `a.` and `a` would end up as the same file.
    if (seg.empty() || seg == "." || seg == ".." || seg.back() == ' ' || seg.back() == '.') return std::nullopt;
    if (is_reserved_device_name(seg) || utf16_length(seg) > MAX_SEGMENT_UNITS) return std::nullopt;
    if (end == path.size()) break;
    start = end + 1;
  }
  return path;
}

bool is_valid_channel_name(std::string_view text) {
  static const CompiledPattern pattern("^[\\p{L}\\p{N}][\\p{L}\\p{N} ._-]{0,23}$", PatternOptions{.ucp = true});
  return pattern.matches(text);
}

bool is_valid_version(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
           c == '-';
  });
}

bool is_chunk_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string js_string_or_undefined(const json::Value* value) { return value ? js_string(*value) : "undefined"; }

BuiltManifest build_release_manifest(const json::Value* executable, const json::Value* launch_args,
                                     const json::Value* files) {
  // The list is judged by the very reader of the request's text: written back to text first.
  ManifestFilesText list;
  // Declared outside the block so that the text is still alive while read_release_manifest works
  // on `list`.
  std::string text;
  // A missing value or one that is not an array leaves `list` at its default, and
  // read_release_manifest judges that case too.
  if (files && files->is_array()) {
    text = json::write(*files);
    list = {true, text, files->size()};
  }
  const ManifestRecords records = read_release_manifest(executable, launch_args, list);
  BuiltManifest out;
  out.manifest = records.manifest();
  out.chunk_hashes.reserve(records.chunk_count());
  for (std::size_t c = 0; c < records.chunk_count(); ++c) out.chunk_hashes.push_back(records.hash(c));
  return out;
}

BuiltManifest take_release_manifest(const json::Value* executable, const json::Value* launch_args, json::Value* files) {
  BuiltManifest out = build_release_manifest(executable, launch_args, files);
  // Runs only when the build did not throw. The entries become null, while the array keeps its
  // length.
  for (json::Value& entry : *files) entry = nullptr;
  return out;
}

std::vector<std::int64_t> chunk_sizes(const BuiltManifest& built) {
  // The keys are views of strings inside `built`, which has to stay unchanged as long as the map
  // is in use.
  std::unordered_map<std::string_view, std::int64_t> first;
  first.reserve(built.chunk_hashes.size());
  for (const auto& f : built.manifest.files) {
    // try_emplace keeps the length found first, so a later file that lists the same hash does not
    // alter it.
    for (std::size_t i = 0; i < f.chunks.size(); ++i) first.try_emplace(f.chunks[i], chunk_length(f, i));
  }
  std::vector<std::int64_t> out;
  out.reserve(built.chunk_hashes.size());
  // A hash that no file lists gets 0 from the map's default value.
  for (const auto& h : built.chunk_hashes) out.push_back(first[h]);
  return out;
}

std::optional<std::vector<ManifestFile>> parse_manifest_files(const json::Value& stored) {
  const json::Value* files = find_member(stored, "files");
  if (!files || !files->is_array()) return std::nullopt;
  std::vector<ManifestFile> out;
  out.reserve(files->size());
  // A damaged entry keeps its place in the list: one that is not an object becomes a file with an
  // empty path, size 0 and no chunks.
  for (const json::Value& e : *files) {
    ManifestFile f;
    if (e.is_object()) {
      if (const json::Value* p = find_member(e, "path"); p && p->is_string()) f.path = p->get<std::string>();
      f.size = stored_integer(find_member(e, "size"));
      if (const json::Value* c = find_member(e, "chunks"); c && c->is_array()) {
        f.chunks.reserve(c->size());
        // A hash that is not a text becomes an empty string instead of being skipped, since chunks
        // and lengths belong together by index.
        for (const json::Value& h : *c) f.chunks.push_back(h.is_string() ? h.get<std::string>() : std::string());
      }
      if (const json::Value* l = find_member(e, "lengths"); l && l->is_array()) {
        // An empty array also sets the optional. chunk_length then gives 0 for the file's chunks
        // instead of cutting it by the fixed step.
        f.lengths.emplace();
        f.lengths->reserve(l->size());
        for (const json::Value& n : *l) f.lengths->push_back(stored_integer(&n));
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Launch arguments and chunk lengths are not compared, so a manifest that differs only in these
// still matches.
bool manifest_matches(const json::Value& stored, const ReleaseManifest& manifest) {
  if (!stored.is_object()) return false;
  const json::Value* exe = find_member(stored, "executable");
  if (!exe || !exe->is_string() || exe->get_ref<const std::string&>() != manifest.executable) return false;
  const auto number_is = [&](std::string_view key, std::int64_t want) {
    const json::Value* v = find_member(stored, key);
    // Comparing as doubles accepts a stored 5.0 for 5. It is exact for totals up to
    // MANIFEST_MAX_TOTAL_SIZE, which lies far below 2^53.
    return v && v->is_number() && v->get<double>() == static_cast<double>(want);
  };
  if (!number_is("totalSize", manifest.total_size) || !number_is("fileCount", manifest.file_count) ||
      !number_is("chunkCount", manifest.chunk_count)) {
    return false;
  }
  auto files = parse_manifest_files(stored);
  if (!files) return false;
  std::unordered_map<std::string_view, const ManifestFile*> by_path;
  by_path.reserve(files->size());
  // If a stored path occurs twice, the later entry wins. The map points into `files`, which must
  // not change from here on.
  for (const auto& f : *files) by_path[f.path] = &f;
  // Only the new files are looked up, so an additional stored file can show up only through the
  // totals compared above.
  for (const auto& f : manifest.files) {
    auto it = by_path.find(f.path);
    if (it == by_path.end() || it->second->size != f.size || it->second->chunks != f.chunks) return false;
  }
  return true;
}

// Each path of `previous` gets one slot. A file of `next` claims the slot of its path and counts
// as unchanged or changed, or counts as added when there is none to claim; slots left unclaimed
// are the removed files. With a, b before and b, c now, c is added, a is removed, and b is
// unchanged if its size and chunks are equal.
json::Value diff_manifests(const std::optional<std::vector<ManifestFile>>& previous,
                           const std::vector<ManifestFile>& next) {
  struct Slot {
    const ManifestFile* file;
    bool claimed = false;
  };
  std::vector<Slot> order;
  std::unordered_map<std::string_view, std::size_t> index;
  std::unordered_set<std::string_view> previous_chunks;
  if (previous) {
    for (const auto& f : *previous) {
      auto [it, fresh] = index.try_emplace(f.path, order.size());
      if (fresh) {
        order.push_back({&f});
      } else {
        // A repeated path keeps its first position in the order but takes the later file.
        order[it->second].file = &f;
      }
      // The chunks of a replaced duplicate are still entered, so they do not count as a download.
      for (const auto& h : f.chunks) previous_chunks.insert(h);
    }
  }

  std::int64_t added = 0, removed = 0, changed = 0, unchanged = 0;
  std::int64_t added_bytes = 0, removed_bytes = 0, changed_bytes = 0, download_bytes = 0;
  json::Value added_list = json::Value::array(), removed_list = json::Value::array(),
              changed_list = json::Value::array();
  bool truncated = false;
  const auto append = [&](json::Value& list, json::Value entry) {
    // Only the lists are cut, while counts and byte sums go on. Exactly 300 entries leave
    // `truncated` false, and the 301st sets it.
    if (list.size() >= DIFF_LIST_LIMIT) {
      truncated = true;
    } else {
      list.push_back(std::move(entry));
    }
  };
  const auto path_size = [](const ManifestFile& f) {
    json::Value e = json::Value::object();
    e["path"] = f.path;
    e["size"] = f.size;
    return e;
  };

  std::unordered_set<std::string_view> counted;
  for (const auto& f : next) {
    for (std::size_t i = 0; i < f.chunks.size(); ++i) {
      const std::string& h = f.chunks[i];
      // A chunk is paid for once, and not at all if the previous release had it. Two added files
      // that consist of the same new chunk of 4194304 bytes add 4194304 to the download but
      // 8388608 to added_bytes.
      if (previous_chunks.count(h) || !counted.insert(h).second) continue;
      download_bytes += chunk_length(f, i);
    }
    auto it = index.find(f.path);
    // A path that comes a second time in `next` finds its slot claimed and counts as added.
    if (it == index.end() || order[it->second].claimed) {
      ++added;
      added_bytes += f.size;
      append(added_list, path_size(f));
      continue;
    }
    Slot& slot = order[it->second];
    slot.claimed = true;
    if (slot.file->size == f.size && slot.file->chunks == f.chunks) {
      ++unchanged;
    } else {
      ++changed;
      // The whole new size is summed, not the difference: a file that grows from 100 to 120 bytes
      // adds 120.
      changed_bytes += f.size;
      json::Value e = path_size(f);
      e["previousSize"] = slot.file->size;
      append(changed_list, std::move(e));
    }
  }
  for (const auto& slot : order) {
    if (slot.claimed) continue;
    ++removed;
    removed_bytes += slot.file->size;
    append(removed_list, path_size(*slot.file));
  }

  json::Value out = json::Value::object();
  out["added"] = added;
  out["removed"] = removed;
  out["changed"] = changed;
  out["unchanged"] = unchanged;
  out["addedBytes"] = added_bytes;
  out["removedBytes"] = removed_bytes;
  out["changedBytes"] = changed_bytes;
  out["downloadBytes"] = download_bytes;
  json::Value lists = json::Value::object();
  lists["added"] = std::move(added_list);
  lists["removed"] = std::move(removed_list);
  lists["changed"] = std::move(changed_list);
  out["files"] = std::move(lists);
  out["truncated"] = truncated;
  return out;
}

}  // namespace kovra
