// The pure rules of chat groups: the group as loaded with its members, the request rules of the
// group routes, the reading of "userIds" and the mention entries of a group message.
#pragma once

#include "core/field_errors.h"
#include "json/json.h"
#include "projects/activity.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

struct LoadedGroupMember {
  std::string user_id;
  std::optional<std::string> display_name;
};

// A group as its gate loads it, with its members in the order the database gives.
struct LoadedGroup {
  std::string id;
  std::string name;
  std::optional<std::string> project_id;
  std::string created_by_id;
  bool home = false;
  std::vector<LoadedGroupMember> members;

  std::vector<std::string> member_ids() const;
  // One per member, the empty text for a member without a display name.
  std::vector<std::string> display_names() const;
  const LoadedGroupMember* find_member(const std::string& user_id) const;
};

// Request rules, recorded without messages of their own: "content" a text of 1 to 4000 counted
// characters (text_length_count, untrimmed); "userIds" an array of 1 to 50 texts.
void validate_group_message_content(FieldErrors& errors, const json::Value& body);
void validate_user_ids(FieldErrors& errors, const json::Value& body);
// The text entries of "userIds" in order, as they stand; empty for anything but an array.
std::vector<std::string> read_user_ids(const json::Value& body);

// One MENTION per member of the group (in the group's order) whose id is among `mentioned`.
std::vector<NewActivity> collect_group_mention_activities(const LoadedGroup& group,
                                                          const std::vector<std::string>& mentioned,
                                                          const std::string& organization_id,
                                                          const std::string& author_id, const std::string& content,
                                                          const std::string& message_id,
                                                          const std::optional<std::string>& parent_id);

}  // namespace kovra
