// The pure rules of calls: durations, ring preferences and the names of channel call groups.
#include "calls/call_rules.h"

#include "core/collation.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "text/strings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra {

std::int64_t call_duration_seconds(std::int64_t answered_at, std::int64_t now) {
  // Adding 0.5 before the floor rounds halves up: 1499 ms gives floor(1.999) = 1, 1500 ms gives
  // floor(2.0) = 2.
  const double seconds = std::floor(static_cast<double>(now - answered_at) / 1000.0 + 0.5);
  // Catches calls under half a second, and a `now` that lies before the answer.
  if (!(seconds >= 1.0)) return 1;
  // The int64 maximum becomes 2^63 as a double, one more than the type holds, so the cast below
  // must not see it.
  if (seconds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds);
}

std::string ring_preference_for(bool connected, const std::optional<std::string>& status_preference) {
  if (!connected || !status_preference) return "reject";
  if (*status_preference == "BUSY") return "silent";
  if (*status_preference == "INVISIBLE") return "reject";
  return "ring";
}

std::string channel_call_group_name(const std::vector<std::string>& display_names) {
  std::vector<std::string> names;
  for (const auto& raw : display_names) {
    std::string name(trim_unicode_ws(raw));
    // Compared after trimming, so " Ali" and "Ali" count once.
    if (name.empty() || platform::text::contains(names, name)) continue;
    names.push_back(std::move(name));
  }
  // Sorted before the cut to four, so the shown names are the first in Turkish order.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compare_names_turkish(a, b) < 0; });
  if (names.empty()) return "Yeni grup";
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  // Six names give four and " +2".
  if (names.size() > 4) out += " +" + std::to_string(names.size() - 4);
  // Cut last, so long names can push the " +N" out.
  return std::string(truncate_utf16(out, 60));
}

}  // namespace kovra
