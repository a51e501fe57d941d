// What the permission sources share: list helpers, a member row as read and its effective keys,
// and an override tier's effect on channel.view. Only the permission sources include this.
#pragma once

#include "access/perm.h"
#include "core/sql.h"
#include "text/strings.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace access_internal {

using platform::text::contains;
void append_unique(std::vector<std::string>& list, const std::string& key);

struct MemberRow {
  std::string role;
  std::vector<std::string> permissions;
  std::vector<std::string> denied;
};

// Effective keys from the roles in their order, then the allow list, less the deny list.
void finish_access(ProjectAccess& access, const MemberRow& member);
// The member row's role, allow list and deny list from three columns starting at `first`.
MemberRow member_row_of(const pg::Row& row, std::size_t first);

// What one override tier does to channel.view: taken away when a deny list of the tier holds it,
// then given when an allow list does.
struct ViewTier {
  bool deny = false;
  bool allow = false;
  void add(const ViewTier& o) {
    deny = deny || o.deny;
    allow = allow || o.allow;
  }
  bool apply(bool view) const { return (view && !deny) || allow; }
};

}  // namespace access_internal

using namespace access_internal;

}  // namespace kovra
