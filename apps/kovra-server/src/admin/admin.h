// Project administration: the panel routes of an organization or project.
#pragma once

#include "core/state.h"
#include "http/router.h"

namespace kovra {

}  // namespace kovra
