// Project releases: drafts, chunks, publishing, downloads, diffs and installs.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

}  // namespace kovra
