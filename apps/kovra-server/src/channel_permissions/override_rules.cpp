// The reader of a channel override's body.
#include "channel_permissions/override_rules.h"

#include "access/perm.h"
#include "core/body.h"

#include <algorithm>

namespace kovra {

ChannelOverrideLists ChannelOverrideLists::read(const json::Value& body) {
  ChannelOverrideLists out;
  out.allow = parse_channel_permission_list(find_member(body, "allow"));
  out.deny = parse_channel_permission_list(find_member(body, "deny"));
  // A key named in both lists stays allowed: allow [a, b] with deny [b, c] leaves deny [c].
  // `allow` has to be filled before this step, because the predicate searches it.
  std::erase_if(out.deny, [&](const std::string& key) {
    return std::find(out.allow.begin(), out.allow.end(), key) != out.allow.end();
  });
  return out;
}

}  // namespace kovra
