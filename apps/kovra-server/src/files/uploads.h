// Uploads: the stored files and their metadata in the uploads folder.
#pragma once

#include <cstdint>
#include <string_view>

namespace kovra {

// Refuses a picture path "/uploads/<name>" whose stored file is larger than `max_bytes`
// (400 IMAGE_TOO_LARGE) or whose recorded type is not an image (400 IMAGE_INVALID). Every other
// text, a name with "/", "\" or "..", a missing file and unreadable metadata pass. Throws the
// ApiError; changes nothing.
void check_image_upload(std::string_view url, std::uint64_t max_bytes);

}  // namespace kovra
