// The server directory's store: listed servers, mirrored to directory.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "json/json.h"

namespace kovra {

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
};

struct DirectoryStore {
  std::mutex mu;
  std::filesystem::path path;
  std::unordered_map<std::string, Entry> entries;
};

// One record of directory.json: an object with the named fields or an array of the 17 values in
// declaration order. None when a required field is missing or has the wrong type.
std::optional<Entry> read_directory_entry(const platform::json::Value& value);

// Loads directory.json of the data directory; any fault gives an empty store. Never fails.
std::shared_ptr<DirectoryStore> load_directory_store(const std::filesystem::path& data_dir);

}  // namespace kovra
