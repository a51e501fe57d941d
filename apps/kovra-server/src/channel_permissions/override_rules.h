// The body of a channel override and its reader.
#pragma once

#include "json/json.h"

#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// A channel override: "allow" and "deny", arrays whose text entries are channel permission keys
// (anything else is no list and gives an empty one). Never refused. A key in both is allowed;
// both empty removes the override.
struct ChannelOverrideLists {
  std::vector<std::string> allow;  // parse_channel_permission_list
  std::vector<std::string> deny;   // the same, without the keys of `allow`
  static ChannelOverrideLists read(const json::Value& body);
};

}  // namespace kovra
