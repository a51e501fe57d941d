// The store of the servers the directory lists, mirrored to directory.json.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovra {

// The log target of the directory.
inline constexpr std::string_view DIRECTORY_LOG_TARGET = "kovra_server::directory";

struct Entry {
  std::string id;
  std::string keyHash;
  std::string name;
  std::string description;
  std::string url;
  std::string access;
  std::optional<std::string> codeHash;
  std::string version;
  std::int64_t members = 0;
  std::int64_t online = 0;
  std::optional<std::string> icon;
  std::optional<std::string> iconType;
  std::int64_t firstSeen = 0;
  std::int64_t lastSeen = 0;
  bool verified = false;
  std::int64_t verifiedAt = 0;
  std::string verifiedUrl;

  bool operator==(const Entry&) const = default;
};

// One entry's text in directory.json, kept from one save to the next. An icon that needs no
// escape is written from the entry's own memory: `head` then ends at its opening quote and `tail`
// begins at its closing one. Otherwise `head` holds the whole text and `tail` is empty.
struct EntryText {
  std::string head;
  std::string tail;
  bool icon_from_entry = false;
};

// One lock guards the file's path, the map and the file itself: every save happens with it held.
struct DirectoryStore {
  std::mutex mu;
  std::filesystem::path path;
  std::unordered_map<std::string, Entry> entries;
  // The text of each entry as the last save wrote it, by id; the next save writes it unchanged.
  // Whoever changes an entry in place, replaces or removes one calls directory_entry_changed.
  std::unordered_map<std::string, EntryText> texts;
  // The file found at start could not be read: it is moved aside before the first save writes
  // over its name.
  bool set_aside_pending = false;
  // Moving it aside failed: this run writes nothing rather than destroy it.
  bool saving_disabled = false;
  // Cluster mode (the servers share the file): runs a change so that no other server changes the
  // file meanwhile, and tells the others after it. Empty otherwise.
  std::function<void(const std::function<void()>& change)> shared_change;
  // The last save failed (and was logged).
  bool save_failing = false;
};
// The state's `directory` slot holds it.
template <>
struct SlotContent<DirectorySlot> {
  using type = DirectoryStore;
};

// One record of directory.json: an object holding every field of Entry under its name (codeHash,
// icon and iconType may be absent or null); texts as strings, the five counts and times as
// integers within the signed 64-bit range, verified as a boolean. None otherwise.
std::optional<Entry> read_directory_entry(const platform::json::Value& value);

// Loads directory.json of the data directory. A missing file gives an empty store; a file that
// cannot be read or holds anything but an array of readable records gives an empty store too,
// with a warning, and is moved aside (directory.json.unreadable-<unix seconds>) before the first
// save. Never fails.
std::shared_ptr<DirectoryStore> load_directory_store(const std::filesystem::path& data_dir);

// The store's entries as the file holds them, built afresh: a pretty-printed array (two blanks per level), all
// 17 keys of each entry in declaration order, no line feed at the end; "[]" when empty.
std::string directory_store_text(const DirectoryStore& store);

// Writes the whole store through directory.json.tmp and a rename over directory.json, the same
// bytes as directory_store_text, with the kept text of the entries that did not change. Called
// with the lock held. When writing or renaming fails, directory.json keeps what it held, the
// temporary file is removed, the failure is logged (once until a save succeeds again) and the map
// keeps the change.
void save_directory_store(DirectoryStore& store);

// Cluster mode: the store as the file holds it now (another server changed it). A file that
// cannot be read leaves the store as it is. Called with the lock held.
void reread_directory_store(DirectoryStore& store);

// Drops the kept text of entry `id`, which was changed, replaced or removed: the next save
// writes it anew.
void directory_entry_changed(DirectoryStore& store, const std::string& id);

// Runs `change` under the store's lock; in cluster mode as the one change of the shared file at
// this moment, on the file as it is now.
template <class F>
void change_directory_store(DirectoryStore& store, F&& change) {
  const auto locked = [&] {
    std::lock_guard lock(store.mu);
    if (store.shared_change) reread_directory_store(store);
    change();
  };
  if (store.shared_change)
    store.shared_change(locked);
  else
    locked();
}

// Drops the entries seen 14 days (1,209,600 s) or more before `now`; returns how many went.
std::size_t prune_directory_entries(DirectoryStore& store, std::int64_t now);

}  // namespace kovra
