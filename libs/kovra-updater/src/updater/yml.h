// The channel file latest.yml: the small subset of YAML that the feed uses, read line by line.
#pragma once

#include "updater/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovra::updater {

struct UpdateFileInfo {
  std::string url;
  std::optional<std::string> sha512;
  std::optional<std::string> sha2;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> blockMapSize;
  bool isAdminRightsRequired = false;

  bool operator==(const UpdateFileInfo&) const = default;
};

struct UpdateInfo {
  std::string version;
  std::vector<UpdateFileInfo> files;
  std::optional<std::string> path;
  std::optional<std::string> sha512;
  std::optional<std::string> sha2;
  std::optional<std::string> releaseDate;
  std::optional<std::string> releaseName;
  std::optional<std::string> stagingPercentage;
  std::optional<std::string> minimumSystemVersion;

  bool operator==(const UpdateInfo&) const = default;
};

// The channel file's text read into an UpdateInfo, or a Parse error naming the first bad line
// ("geçersiz satır: ...") or an empty document ("boş içerik").
std::variant<UpdateInfo, UpdaterError> parse_latest_yml(std::string_view text);

// The installable files: `files`, else one entry made of the top-level path and digests; NoFiles
// when there is neither.
std::variant<std::vector<UpdateFileInfo>, UpdaterError> update_file_list(const UpdateInfo& info);

}  // namespace kovra::updater
