// Uploads: the stored files and their metadata in the uploads folder, the content sniffer, the
// intake of data URLs and the ranged download.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "json/json.h"
#include "uploads/upload_intake.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// The uploads folder of the settings. Beside every stored file lies its metadata, a JSON object in
// a file named after it with ".json" appended.
std::filesystem::path upload_dir(const AppState& state);
// The bytes of the metadata file of the stored file `name` (a plain file name, no folder); none
// when it is missing or cannot be read.
std::optional<std::string> read_upload_meta(const AppState& state, std::string_view name);

// Removes what failed or broken-off uploads left in `folder`: stored files (regular files named as
// the intake names them) without their metadata file, last written before `written_before`.
// Nothing offers such a file. Returns how many went. Blocking; never fails.
std::size_t remove_upload_orphans(const std::filesystem::path& folder, std::filesystem::file_time_type written_before);
// At start: remove_upload_orphans of the uploads folder, on the blocking pool, for files last
// written a minute or more before this call; logs how many went.
void sweep_upload_orphans(const AppState& state);

// What is known about one stored upload; written once beside it.
struct UploadMeta {
  std::string name;           // display name, at most 180 UTF-16 units, never empty
  std::string type;           // the sniffed content type
  std::string declared_type;  // what the client declared, at most 120 UTF-16 units
  std::uint64_t size = 0;
  std::string user_id;
};
// The metadata file's bytes: compact JSON, keys "name", "type", "declaredType", "size", "userId".
std::string upload_meta_json(const UploadMeta& meta);

// The extension of the last path component ("/" and "\" separate), dot included: ".gz" for
// "a.tar.gz", "." for "dosya.", empty for ".gitignore", "..", "README" and "a/".
std::string file_extension(std::string_view name);
// The extension part of a stored name for a display name: file_extension with everything but
// ".", ASCII letters and digits dropped; a lone dot gives none, and the rest is cut to a dot and
// ten characters, so that every stored name can be fetched by its URL.
std::string stored_extension(std::string_view display_name);

// The media type of an upload from its first bytes (at most 4,096 of them are looked at), its
// file name and the type the client declared. Magic numbers first, then the extension table, the
// source-file names and the text check.
std::string detect_content_type(std::string_view bytes, std::string_view name, std::string_view declared);

// Refuses a picture path "/uploads/<name>" whose stored file is larger than `max_bytes`
// (400 IMAGE_TOO_LARGE) or whose recorded type is not an image (400 IMAGE_INVALID). Every other
// text, a name with "/", "\" or "..", a missing file and unreadable metadata pass. Throws the
// ApiError; changes nothing.
void check_image_upload(const AppState& state, std::string_view url, std::uint64_t max_bytes);

// The upload and download routes.
platform::http::Router uploads_router(const AppState& state);

}  // namespace kovra
