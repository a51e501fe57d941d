// Unicode full case mappings, independent of any locale.
#pragma once

#include "text/case.h"

namespace kovra {

// Unicode full case mappings, independent of any locale (ß becomes SS, İ becomes i̇).
using platform::text::unicode_lower;
using platform::text::unicode_upper;

}  // namespace kovra
