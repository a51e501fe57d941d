// Pieces the updater's own files share.
#pragma once

#include "httpclient/httpclient.h"
#include "updater/updater.h"

#include <string>

namespace kovra::updater {

// A GET of `url` with the core's User-Agent and time limits.
platform::httpclient::StreamRequest updater_request(const UpdaterCore& core, const std::string& url);

}  // namespace kovra::updater
