// What the group handlers share: the caller and path values, and the message routes that the
// groups router registers after its own.
#pragma once

#include "access/route_table.h"

#include <string>

namespace kovra {

struct GroupPath {
  std::string caller;
  std::string organization_id;
  std::string group_id;
  std::string message_id;  // messageId, when the route has one
  std::string member_id;   // memberId, when the route has one
};

// The caller and the path values of the request's frame.
GroupPath read_group_path(const Frame& f);

// The message page, sending, replies, editing, deleting and reactions under `base` +
// "/{groupId}/messages", then the read mark.
void add_group_message_routes(RouteTable& routes, const std::string& base);

}  // namespace kovra
