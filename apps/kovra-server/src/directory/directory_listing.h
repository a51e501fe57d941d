// The directory's listing: which entries are live, their order and the search.
#pragma once

#include "directory/directory_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// Seen less than 720 s before `now`.
bool entry_is_live(const Entry& entry, std::int64_t now);

// The listing's order: live entries first, then more online, then more members, then the
// lower-cased names by code point. Negative when `a` comes first, 0 when equal.
int compare_directory_entries(const Entry& a, const Entry& b, std::int64_t now);

// The search text of a `q` parameter: trimmed of Unicode white space and lower-cased (full
// mappings, no locale). An entry matches an empty search, or one found inside its lower-cased
// name or description.
std::string directory_search_text(std::string_view q);
bool directory_entry_matches(const Entry& entry, std::string_view search);

}  // namespace kovra
