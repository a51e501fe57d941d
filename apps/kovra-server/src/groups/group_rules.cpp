// The pure rules of chat groups: the loaded group's accessors, the request rules, the reading of
// "userIds" and the mention entries of a group message.
#include "groups/group_rules.h"

#include "core/body.h"
#include "core/trim.h"

#include <unordered_set>

namespace kovra {

namespace {

// Counts the array entries as sent. Nothing in the validation or in read_user_ids removes
// duplicates, so one id listed 51 times breaks this limit.
constexpr std::size_t MAX_USER_IDS = 50;
constexpr std::size_t MAX_CONTENT = 4000;
constexpr std::size_t MAX_GROUP_NAME = 60;

}  // namespace

std::vector<std::string> LoadedGroup::member_ids() const {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.user_id);
  return out;
}

// Keeps the order and length of member_ids: position i in both lists is the same member, which is
// why a member without a name gets an empty text and is not skipped.
std::vector<std::string> LoadedGroup::display_names() const {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.display_name.value_or(std::string()));
  return out;
}

// The pointer goes into `members`, so it is good only while this group lives and its member list
// is unchanged. Null means the user is not a member.
const LoadedGroupMember* LoadedGroup::find_member(const std::string& user_id) const {
  for (const auto& m : members) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

void validate_group_message_content(FieldErrors& errors, const json::Value& body) {
  const json::Value* content = find_member(body, "content");
  // A missing or non-text "content" fails both outcomes below, while a text of 4001 characters
  // fails only the length one.
  const bool text = content && content->is_string();
  push_field_error(errors, "content",
                   {RuleOutcome{text && body_text_length_ok(body, "content", 1, MAX_CONTENT), {}},
                    RuleOutcome{text, {}}});
}

void validate_user_ids(FieldErrors& errors, const json::Value& body) {
  const json::Value* ids = find_member(body, "userIds");
  const bool array = ids && ids->is_array();
  // Starts from `array`, so a missing or wrongly typed "userIds" fails all four rules together.
  // For an empty array the loop never runs and only the second rule fails.
  bool texts = array;
  if (array) {
    for (const auto& id : *ids) texts = texts && id.is_string();
  }
  push_field_error(errors, "userIds",
                   {RuleOutcome{array, {}}, RuleOutcome{array && !ids->empty(), {}},
                    RuleOutcome{array && ids->size() <= MAX_USER_IDS, {}}, RuleOutcome{texts, {}}});
}

std::vector<std::string> read_user_ids(const json::Value& body) {
  std::vector<std::string> out;
  const json::Value* ids = find_member(body, "userIds");
  if (!ids || !ids->is_array()) return out;
  for (const auto& id : *ids) {
    // After validate_user_ids has passed, no entry is skipped here; the check matters for a caller
    // that reads a body it has not validated.
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

namespace {

bool absent_null_or_text(const json::Value& body, std::string_view key) {
  const json::Value* member = find_member(body, key);
  return !member || member->is_null() || member->is_string();
}

}  // namespace

NewChatGroup NewChatGroup::read(const json::Value& body) {
  FieldErrors errors;
  push_field_error(errors, "projectId", {RuleOutcome{absent_null_or_text(body, "projectId"), {}}});
  // Here the length rule has no text guard, unlike in ChatGroupRename::read, because a new group
  // may leave its name absent or null.
  push_field_error(errors, "name",
                   {RuleOutcome{body_text_length_ok(body, "name", 1, MAX_GROUP_NAME), {}},
                    RuleOutcome{absent_null_or_text(body, "name"), {}}});
  validate_user_ids(errors, body);
  check_fields(std::move(errors));
  NewChatGroup out;
  // An empty "projectId" counts as none. insert_chat_group stores a group without a project as a
  // home group, so this line also decides the group's kind.
  if (auto text = body_str_9(body, "projectId"); text && !text->empty()) out.project_id = std::string(*text);
  // Trimming follows the length check, so a name of three spaces passes the minimum of 1 and ends
  // up empty, the value that stands for a generated name.
  if (const json::Value* name = find_member(body, "name"); name && name->is_string()) {
    out.name = std::string(trim_text(name->get_ref<const std::string&>()));
  }
  out.user_ids = read_user_ids(body);
  return out;
}

ChatGroupRename ChatGroupRename::read(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  const bool text = name && name->is_string();
  FieldErrors errors;
  // The minimum is 0, not 1 as for a new group: an empty text is how a client goes back to the
  // generated name.
  push_field_error(errors, "name",
                   {RuleOutcome{text && body_text_length_ok(body, "name", 0, MAX_GROUP_NAME), {}},
                    RuleOutcome{text, {}}});
  check_fields(std::move(errors));
  // `name` is dereferenced without a test because check_fields has already thrown when it was
  // absent or not a text. Keep that call first.
  return {std::string(trim_text(name->get_ref<const std::string&>()))};
}

NewGroupMembers NewGroupMembers::read(const json::Value& body) {
  FieldErrors errors;
  validate_user_ids(errors, body);
  check_fields(std::move(errors));
  return {read_user_ids(body)};
}

GroupMessageText GroupMessageText::read(const json::Value& body) {
  FieldErrors errors;
  validate_group_message_content(errors, body);
  push_field_error(errors, "quotedMessageId", {RuleOutcome{absent_null_or_text(body, "quotedMessageId"), {}}});
  check_fields(std::move(errors));
  // Reading "content" unchecked relies on check_fields in the same way.
  return {find_member(body, "content")->get<std::string>(), body_string(body, "quotedMessageId")};
}

GroupReplyText GroupReplyText::read(const json::Value& body) {
  FieldErrors errors;
  validate_group_message_content(errors, body);
  check_fields(std::move(errors));
  return {find_member(body, "content")->get<std::string>()};
}

std::vector<NewActivity> collect_group_mention_activities(const LoadedGroup& group,
                                                          const std::vector<std::string>& mentioned,
                                                          const std::string& organization_id,
                                                          const std::string& author_id, const std::string& content,
                                                          const std::string& message_id,
                                                          const std::optional<std::string>& parent_id) {
  // The loop below walks the members, not `mentioned`, so repeated ids yield one entry and ids
  // outside the group yield none. Members A, B, C with mentions C, A, C, X give A, then C.
  const std::unordered_set<std::string> reached(mentioned.begin(), mentioned.end());
  std::vector<NewActivity> out;
  for (const auto& member : group.members) {
    if (!reached.count(member.user_id)) continue;
    NewActivity a = new_activity_default();
    a.organization_id = organization_id;
    a.user_id = member.user_id;
    a.actor_id = author_id;
    a.preview = content;
    a.kind = "MENTION";
    a.group_id = group.id;
    a.group_name = group.name;
    a.message_id = message_id;
    a.parent_id = parent_id;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace kovra
