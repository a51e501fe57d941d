// The feed: semantic versions and their precedence, the feed folder's address with its
// anti-cache token, file entries resolved inside that folder, the choice of the installer and
// its name in the cache.
#pragma once

#include "updater/error.h"
#include "updater/yml.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovra::updater {

// A Semantic Versioning 2.0.0 version.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
};

// MAJOR.MINOR.PATCH[-pre][+build] and nothing else.
std::optional<Version> parse_semver(std::string_view text);

// A version as the feed and the running program write it: at most 256 bytes, white space at
// both ends and one leading lower-case "v" allowed.
std::optional<Version> version_from_text(std::string_view text);

// Precedence (build metadata ignored): negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

// An absolute URL in its serialised form with the parts the updater looks at.
struct Url {
  std::string href;
  std::string scheme, host, port;  // port empty when it is the scheme's default
  std::string path;                // percent-encoded, as in href
  std::optional<std::string> query;

  bool operator==(const Url&) const = default;
};

struct ResolvedUpdateFile {
  UpdateFileInfo info;  // the entry as read
  Url url;              // inside the feed folder

  bool operator==(const ResolvedUpdateFile&) const = default;
};

// The feed address as a folder: its path ends with "/".
std::variant<Url, UpdaterError> new_base_url(std::string_view address);

// `relative` joined to `base`; the base's query, else the noCache token when asked for.
std::variant<Url, UpdaterError> new_url_from_base(std::string_view relative, const Url& base, bool add_no_cache_query);

// Milliseconds since the epoch in base 32 ("0123456789abcdefghijklmnopqrstuv").
std::string no_cache_token(std::chrono::system_clock::time_point now);

// Every file entry with its address inside the feed folder. An entry without a digest, or one
// whose address falls outside the base's scheme, host, port and folder, fails the whole list.
std::variant<std::vector<ResolvedUpdateFile>, UpdaterError> resolve_files(const UpdateInfo& info, const Url& base);

// The first entry whose path ends with "." + extension (one with "x64" preferred), else the
// first entry of the list.
std::optional<ResolvedUpdateFile> find_file(const std::vector<ResolvedUpdateFile>& files, std::string_view extension);

// Whether an entry's path ends with "." + extension (ASCII case-insensitive).
bool has_extension(const ResolvedUpdateFile& file, std::string_view extension);

// The installer's file name in the cache's pending folder.
std::string cache_update_file_name(const ResolvedUpdateFile& file, std::string_view extension);

}  // namespace kovra::updater
