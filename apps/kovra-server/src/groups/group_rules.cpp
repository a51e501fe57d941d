// The pure rules of chat groups: the loaded group's accessors, the request rules, the reading of
// "userIds" and the mention entries of a group message.
#include "groups/group_rules.h"

#include "core/body.h"

#include <unordered_set>

namespace kovra {

namespace {

constexpr std::size_t MAX_USER_IDS = 50;
constexpr std::size_t MAX_CONTENT = 4000;

}  // namespace

std::vector<std::string> LoadedGroup::member_ids() const {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.user_id);
  return out;
}

std::vector<std::string> LoadedGroup::display_names() const {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.display_name.value_or(std::string()));
  return out;
}

const LoadedGroupMember* LoadedGroup::find_member(const std::string& user_id) const {
  for (const auto& m : members) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

void validate_group_message_content(FieldErrors& errors, const json::Value& body) {
  const json::Value* content = find_member(body, "content");
  const bool text = content && content->is_string();
  push_field_error(errors, "content",
                   {RuleOutcome{text && body_text_length_ok(body, "content", 1, MAX_CONTENT), {}},
                    RuleOutcome{text, {}}});
}

void validate_user_ids(FieldErrors& errors, const json::Value& body) {
  const json::Value* ids = find_member(body, "userIds");
  const bool array = ids && ids->is_array();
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
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

std::vector<NewActivity> collect_group_mention_activities(const LoadedGroup& group,
                                                          const std::vector<std::string>& mentioned,
                                                          const std::string& organization_id,
                                                          const std::string& author_id, const std::string& content,
                                                          const std::string& message_id,
                                                          const std::optional<std::string>& parent_id) {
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
