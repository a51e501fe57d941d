// Uploads: the stored files and their metadata in the uploads folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// The uploads folder: KOVRA_UPLOAD_DIR when it is set, UTF-8 and not empty; else
// .kovra-data/uploads in the current folder. Beside every stored file lies its metadata, a JSON
// object in a file named after it with ".json" appended.
std::filesystem::path upload_dir();
// The bytes of the metadata file of the stored file `name` (a plain file name, no folder); none
// when it is missing or cannot be read.
std::optional<std::string> read_upload_meta(std::string_view name);

// Refuses a picture path "/uploads/<name>" whose stored file is larger than `max_bytes`
// (400 IMAGE_TOO_LARGE) or whose recorded type is not an image (400 IMAGE_INVALID). Every other
// text, a name with "/", "\" or "..", a missing file and unreadable metadata pass. Throws the
// ApiError; changes nothing.
void check_image_upload(std::string_view url, std::uint64_t max_bytes);

}  // namespace kovra
