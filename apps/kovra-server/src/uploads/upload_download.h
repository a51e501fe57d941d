// The download of stored uploads: one byte range, the sniffed type and the uploaded file name.
#pragma once

#include "core/state.h"
#include "http/types.h"

#include <string_view>

namespace kovra {

// Whether `name` has the form of a stored name: a 36-character id, then nothing or a dot and 1 to
// 10 ASCII letters and digits.
bool is_stored_upload_name(std::string_view name);

// The answer to GET (head_only false) or HEAD of "/uploads/<id>": 200, 206 or 416 with the
// upload's headers, or a bare 404 (no headers, no body) for every failure.
platform::http::Response serve_upload(const AppState& state, std::string_view id,
                                      const platform::http::Headers& headers, bool head_only);

}  // namespace kovra
