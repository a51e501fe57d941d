/*
 * Loads directory.json from a data directory into a DirectoryStore. load_directory_store parses
 * the file and passes each array item to read_directory_entry, which checks the fields with the
 * small typed readers. Loading is all or nothing: an unreadable file, malformed JSON or a single
 * bad item returns the store with its path set but nothing loaded into it.
 */
#include "community/directory.h"

#include <exception>

#include "core/modules.h"
#include "lib.h"

namespace kovra {
namespace json = platform::json;

namespace {

bool read_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A missing field and an explicit null both succeed and clear `out`; a value of another type
// fails.
bool read_opt_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_i64(const json::Value& v, std::int64_t& out) {
  // Unsigned values are tested first so that one above INT64_MAX, such as 9223372036854775808, is
  // refused instead of turning negative in the cast.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace

std::optional<Entry> read_directory_entry(const json::Value& value) {
  // The order matters: a position here is also the element index in the array form and the index
  // used by the checks below.
  static const char* const names[17] = {"id",      "keyHash", "name",    "description", "url",       "access",
                                        "codeHash", "version", "members", "online",      "icon",      "iconType",
                                        "firstSeen", "lastSeen", "verified", "verifiedAt", "verifiedUrl"};
  const json::Value* fields[17] = {};
  if (value.is_object()) {
    for (int i = 0; i < 17; ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) fields[i] = &*it;
    }
  } else if (value.is_array()) {
    // Elements past the seventeenth are ignored, and a shorter array leaves the remaining pointers
    // null, like absent keys in an object.
    for (std::size_t i = 0; i < 17 && i < value.size(); ++i) fields[i] = &value[i];
  } else {
    return std::nullopt;
  }
  auto required = [&](int i) { return fields[i] != nullptr; };
  // Positions 6, 10 and 11 (codeHash, icon, iconType) are left out because they may be absent.
  // This loop must run before the reads below, which dereference the others.
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 14, 15, 16}) {
    if (!required(i)) return std::nullopt;
  }
  Entry e;
  if (!read_text(*fields[0], e.id) || !read_text(*fields[1], e.keyHash) || !read_text(*fields[2], e.name) ||
      !read_text(*fields[3], e.description) || !read_text(*fields[4], e.url) || !read_text(*fields[5], e.access) ||
      !read_opt_text(fields[6], e.codeHash) || !read_text(*fields[7], e.version) ||
      !read_i64(*fields[8], e.members) || !read_i64(*fields[9], e.online) || !read_opt_text(fields[10], e.icon) ||
      !read_opt_text(fields[11], e.iconType) || !read_i64(*fields[12], e.firstSeen) ||
      !read_i64(*fields[13], e.lastSeen) || !fields[14]->is_boolean() || !read_i64(*fields[15], e.verifiedAt) ||
      !read_text(*fields[16], e.verifiedUrl)) {
    return std::nullopt;
  }
  e.verified = fields[14]->get<bool>();
  return e;
}

std::shared_ptr<DirectoryStore> load_directory_store(const std::filesystem::path& data_dir) {
  auto store = std::make_shared<DirectoryStore>();
  // Set before the early returns, so the store knows its file even when nothing could be loaded.
  store->path = data_dir / "directory.json";
  std::string text;
  try {
    text = ops::read_whole_file(store->path);
  } catch (const std::exception&) {
    return store;
  }
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto parsed = json::parse(text, nullptr, options);
  if (!parsed || !parsed->is_array()) return store;
  // Entries gather in a local map and reach the store only after the last one passes, so a bad
  // item cannot leave a partial list.
  std::unordered_map<std::string, Entry> entries;
  for (const auto& item : *parsed) {
    auto entry = read_directory_entry(item);
    if (!entry) return store;
    // The id is copied before the entry is moved from. When two items share an id, the later one
    // replaces the earlier.
    std::string id = entry->id;
    entries[id] = std::move(*entry);
  }
  store->entries = std::move(entries);
  return store;
}

// Not built yet: no routes.
platform::http::Router directory_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra
