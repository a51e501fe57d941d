// The names a chat group takes from its members' display names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// The generated name: the distinct non-empty names (trimmed of Unicode white space and U+FEFF)
// in the folded Turkish order, the first four joined with ", ", then " +N" for the rest, cut to
// 60 UTF-16 units without splitting a character. "Yeni grup" when no name is left.
std::string default_group_name(const std::vector<std::string>& display_names);

// Whether the name has the form of a generated name for these display names: a trailing
// white space, "+" and digits (Unicode classes) removed, every non-blank comma-separated piece
// equals one of the trimmed display names. False when no piece is left or there is no name.
bool is_auto_group_name(std::string_view name, const std::vector<std::string>& display_names);

}  // namespace kovra
