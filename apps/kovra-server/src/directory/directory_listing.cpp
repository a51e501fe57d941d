// The directory's listing: liveness, order and search of the listed servers.
#include "directory/directory_listing.h"

#include "text/case.h"
#include "text/utf8.h"

namespace kovra {

using platform::text::unicode_lower;

namespace {

// The test is strict: an entry last seen 719 s ago is live, one seen exactly 720 s ago is not.
constexpr std::int64_t LIVE_SECONDS = 720;

}  // namespace

bool entry_is_live(const Entry& entry, std::int64_t now) { return now - entry.lastSeen < LIVE_SECONDS; }

int compare_directory_entries(const Entry& a, const Entry& b, std::int64_t now) {
  const bool live_a = entry_is_live(a, now);
  const bool live_b = entry_is_live(b, now);
  // Liveness outranks the counts, so a stale entry that last reported 500 online still sorts below
  // a live one with 0.
  if (live_a != live_b) return live_a ? -1 : 1;
  if (a.online != b.online) return a.online > b.online ? -1 : 1;
  if (a.members != b.members) return a.members > b.members ? -1 : 1;
  // Byte order of UTF-8 is code point order.
  const int c = unicode_lower(a.name).compare(unicode_lower(b.name));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string directory_search_text(std::string_view q) { return unicode_lower(platform::text::trim_unicode_ws(q)); }

bool directory_entry_matches(const Entry& entry, std::string_view search) {
  if (search.empty()) return true;
  // Only the entry's side is lower-cased here; `search` must already come from
  // directory_search_text, or a capital in it would not match.
  return unicode_lower(entry.name).find(search) != std::string::npos ||
         unicode_lower(entry.description).find(search) != std::string::npos;
}

}  // namespace kovra
