// The order in which a JavaScript object lists its own keys, for objects whose keys come from data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kovra {

// The value of an array-index key: the canonical decimal text of an unsigned 32-bit integer other
// than 4294967295 ("0", or 1 to 10 ASCII digits without a leading zero); none for any other key.
std::optional<std::uint32_t> js_array_index(std::string_view key);

// Puts entries in the order in which a JavaScript object lists its own keys: the entries whose key
// is an array index first, in ascending numeric order, then the others in their incoming order.
// `key_of` gives an entry's key.
template <typename Entry, typename KeyOf>
void js_key_order(std::vector<Entry>& entries, KeyOf key_of) {
  const auto others = std::stable_partition(entries.begin(), entries.end(),
                                            [&](const Entry& e) { return js_array_index(key_of(e)).has_value(); });
  std::stable_sort(entries.begin(), others, [&](const Entry& a, const Entry& b) {
    return *js_array_index(key_of(a)) < *js_array_index(key_of(b));
  });
}

}  // namespace kovra
