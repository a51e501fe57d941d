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

// The bodies of the group routes. Each reader throws the 400 VALIDATION_ERROR of the first failed
// field, in the order listed.

// A new group: "projectId" absent, null or a text; "name" absent, null or a text of 1 to 60
// counted characters; "userIds".
struct NewChatGroup {
  std::optional<std::string> project_id;  // a text that is not empty
  std::string name;                       // trimmed; empty: generated from the members' names
  std::vector<std::string> user_ids;      // as read_user_ids
  static NewChatGroup read(const json::Value& body);
};
// A new name: "name" a text of at most 60 counted characters.
struct ChatGroupRename {
  std::string name;  // trimmed; empty: generated from the members' names
  static ChatGroupRename read(const json::Value& body);
};
// Members to add: "userIds".
struct NewGroupMembers {
  std::vector<std::string> user_ids;  // as read_user_ids
  static NewGroupMembers read(const json::Value& body);
};
// A message sent or edited: "content", then "quotedMessageId" absent, null or a text.
struct GroupMessageText {
  std::string content;                   // exactly as sent
  std::optional<std::string> quoted_id;  // a text that is not empty
  static GroupMessageText read(const json::Value& body);
};
// A reply in a thread: "content".
struct GroupReplyText {
  std::string content;  // exactly as sent
  static GroupReplyText read(const json::Value& body);
};

// One MENTION per member of the group (in the group's order) whose id is among `mentioned`.
std::vector<NewActivity> collect_group_mention_activities(const LoadedGroup& group,
                                                          const std::vector<std::string>& mentioned,
                                                          const std::string& organization_id,
                                                          const std::string& author_id, const std::string& content,
                                                          const std::string& message_id,
                                                          const std::optional<std::string>& parent_id);

}  // namespace kovra
