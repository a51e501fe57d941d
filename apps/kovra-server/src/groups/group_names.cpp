// The names a chat group takes from its members' display names.
#include "groups/group_names.h"

#include "core/collation.h"
#include "core/pattern.h"
#include "core/trim.h"
#include "core/utf8.h"

#include <algorithm>
#include <unordered_set>

namespace kovra {

namespace {

// Generates a group's name from display names and recognises such a name later, so that a
// generated name can follow the membership while a chosen one stays. The two functions must agree
// on the format: a change to the separator or the count suffix in one needs the same change in the
// other.
constexpr std::size_t NAME_UNITS = 60;
constexpr std::size_t NAMES_SHOWN = 4;

}  // namespace

std::string default_group_name(const std::vector<std::string>& display_names) {
  std::vector<std::string> names;
  for (const auto& name : display_names) {
    if (name.empty()) continue;
    std::string trimmed(trim_text(name));
    // Duplicates are found after trimming, so "Ali" and " Ali " count once.
    if (std::find(names.begin(), names.end(), trimmed) == names.end()) names.push_back(std::move(trimmed));
  }
  if (names.empty()) return "Yeni grup";
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compare_names_folded(a, b) < 0; });
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < NAMES_SHOWN; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  // Six distinct names give four names and " +2".
  if (names.size() > NAMES_SHOWN) out += " +" + std::to_string(names.size() - NAMES_SHOWN);
  return truncate_utf16(out, NAME_UNITS);
}

bool is_auto_group_name(std::string_view name, const std::vector<std::string>& display_names) {
  if (display_names.empty()) return false;
  static const CompiledPattern count_suffix(R"(\s\+\d+$)", PatternOptions{.ucp = true});
  std::string rest(name);
  if (auto match = count_suffix.match(rest); match && (*match)[0]) {
    // The match is a view into `rest`, so the pointer difference is its offset there.
    const std::string_view whole = *(*match)[0];
    rest.erase(static_cast<std::size_t>(whole.data() - rest.data()), whole.size());
  }

  // The set holds views into display_names and copies no text.
  std::unordered_set<std::string_view> known;
  for (const auto& display_name : display_names) known.insert(trim_text(display_name));
  bool any_piece = false;
  std::string_view pieces = rest;
  while (true) {
    const std::size_t comma = pieces.find(',');
    const std::string_view piece = trim_text(pieces.substr(0, comma));
    if (!piece.empty()) {
      if (!known.count(piece)) return false;
      // Without this flag a name made only of commas and blanks would pass.
      any_piece = true;
    }
    if (comma == std::string_view::npos) break;
    pieces.remove_prefix(comma + 1);
  }
  return any_piece;
}

}  // namespace kovra
