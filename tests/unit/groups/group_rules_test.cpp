// The request rules of the group routes, the reading of "userIds" and the mention entries of a
// group message.
#include "groups/group_rules.h"

#include "core/error.h"
#include "core/field_errors.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

json::Value body_of(const std::string& text) { return json::parse(text).value(); }

// The failing field the rules record, or "" when they pass.
template <class Rule>
std::string failing(Rule rule, const std::string& body) {
  FieldErrors errors;
  rule(errors, body_of(body));
  return errors.empty() ? "" : errors.front().field;
}

TEST(GroupRules, UserIds) {
  const auto strings = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"u" + std::to_string(i) + "\"";
    return out + "]";
  };
  struct Case {
    std::string body;
    bool passes;
  };
  const Case cases[] = {
      {R"({"userIds": ["a"]})", true},
      {R"({"userIds": )" + strings(50) + "}", true},
      {R"({"userIds": )" + strings(51) + "}", false},
      {R"({"userIds": []})", false},
      {R"({"userIds": ["a", 1]})", false},
      {R"({"userIds": ["a", null]})", false},
      {R"({"userIds": "a"})", false},
      {R"({"userIds": {"0": "a"}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failing(validate_user_ids, c.body), c.passes ? "" : "userIds") << c.body;
  }
}

TEST(GroupRules, ReadUserIdsKeepsTextEntriesAsTheyStand) {
  EXPECT_EQ(read_user_ids(body_of(R"({"userIds": ["a", 2, "a", " b ", null]})")),
            (std::vector<std::string>{"a", "a", " b "}));
  EXPECT_TRUE(read_user_ids(body_of(R"({"userIds": "a"})")).empty());
  EXPECT_TRUE(read_user_ids(body_of(R"({})")).empty());
}

TEST(GroupRules, ContentIsCountedAsSentWithoutTrimming) {
  const std::string selector = "\ufe0f";
  const auto content = [](const std::string& text) { return json::write(json::Value::object({{"content", text}})); };
  struct Case {
    std::string body;
    bool passes;
  };
  std::string emoji4000;
  for (int i = 0; i < 4000; ++i) emoji4000 += "\U0001F600";
  std::string hearts4000;
  for (int i = 0; i < 4000; ++i) hearts4000 += "\u2764" + selector;
  const Case cases[] = {
      {content("a"), true},
      {content("   "), true},
      {content(std::string(4000, 'a')), true},
      {content(std::string(4001, 'a')), false},
      {content(emoji4000), true},
      {content(hearts4000), true},
      {content(hearts4000 + "a"), false},
      {content("a\ufe0e" + selector), true},  // counted 2
      {content(""), false},
      {R"({"content": 5})", false},
      {R"({"content": null})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failing(validate_group_message_content, c.body), c.passes ? "" : "content") << c.body.substr(0, 40);
  }
}

// What a reader makes of a body: `show` of its value, or "400 <field>" for its validation error.
template <class T, class Show>
std::string outcome(const std::string& body, Show show) {
  try {
    return show(T::read(body_of(body)));
  } catch (const ApiError& e) {
    EXPECT_EQ(e.body.value("code", std::string()), "VALIDATION_ERROR") << body;
    EXPECT_EQ(e.body.value("message", std::string()), "Girdi alanlarını kontrol edin.") << body;
    return std::to_string(e.status) + " " + e.body.value("field", std::string());
  }
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

TEST(GroupRules, BodiesOfTheGroupRoutes) {
  const auto new_group = [](const NewChatGroup& g) {
    return "project=" + g.project_id.value_or("-") + " name=" + g.name + " users=" + joined(g.user_ids);
  };
  const auto rename = [](const ChatGroupRename& r) { return "name=" + r.name; };
  const auto members = [](const NewGroupMembers& m) { return "users=" + joined(m.user_ids); };
  struct Case {
    std::string body;
    std::string create, rename, add;
  };
  const std::string long_name = std::string(60, 'a');
  const Case cases[] = {
      {R"({"userIds": ["a"], "name": " Ekip﻿ ", "projectId": "p"})", "project=p name=Ekip users=a", "name=Ekip",
       "users=a"},
      {R"({"userIds": ["b", "a"], "name": null, "projectId": null})", "project=- name= users=b,a", "400 name",
       "users=b,a"},
      {R"({"userIds": ["a"], "name": "   ", "projectId": ""})", "project=- name= users=a", "name=", "users=a"},
      {R"({"userIds": ["a"], "name": ""})", "400 name", "name=", "users=a"},
      {R"({"userIds": ["a"], "name": ")" + long_name + R"("})", "project=- name=" + long_name + " users=a",
       "name=" + long_name, "users=a"},
      {R"({"userIds": ["a"], "name": ")" + long_name + R"(b"})", "400 name", "400 name", "users=a"},
      {R"({"userIds": ["a"], "name": 5})", "400 name", "400 name", "users=a"},
      {R"({"userIds": ["a"], "projectId": 5})", "400 projectId", "400 name", "users=a"},
      // The order of the errors: "projectId", "name", "userIds".
      {R"({"userIds": [], "name": 5, "projectId": 5})", "400 projectId", "400 name", "400 userIds"},
      {R"({"userIds": [], "name": 5})", "400 name", "400 name", "400 userIds"},
      {R"({"name": "x"})", "400 userIds", "name=x", "400 userIds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<NewChatGroup>(c.body, new_group), c.create) << c.body;
    EXPECT_EQ(outcome<ChatGroupRename>(c.body, rename), c.rename) << c.body;
    EXPECT_EQ(outcome<NewGroupMembers>(c.body, members), c.add) << c.body;
  }
}

TEST(GroupRules, BodiesOfTheGroupMessageRoutes) {
  const auto text = [](const GroupMessageText& m) {
    return "content=" + m.content + " quote=" + m.quoted_id.value_or("-");
  };
  const auto reply = [](const GroupReplyText& r) { return "content=" + r.content; };
  struct Case {
    std::string body;
    std::string message, reply;
  };
  const Case cases[] = {
      {R"({"content": " selam ", "quotedMessageId": "m1"})", "content= selam  quote=m1", "content= selam "},
      {R"({"content": "a", "quotedMessageId": ""})", "content=a quote=-", "content=a"},
      {R"({"content": "a", "quotedMessageId": null})", "content=a quote=-", "content=a"},
      {R"({"content": "a", "quotedMessageId": 7})", "400 quotedMessageId", "content=a"},
      // "content" is named before "quotedMessageId".
      {R"({"content": "", "quotedMessageId": 7})", "400 content", "400 content"},
      {R"({"quotedMessageId": "m1"})", "400 content", "400 content"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<GroupMessageText>(c.body, text), c.message) << c.body;
    EXPECT_EQ(outcome<GroupReplyText>(c.body, reply), c.reply) << c.body;
  }
}

TEST(GroupRules, MentionEntriesFollowTheMembers) {
  LoadedGroup group;
  group.id = "g1";
  group.name = "Ekip";
  group.members = {{"u1", "Bir"}, {"u2", "İki"}, {"u3", std::nullopt}};
  // Ids that are no member give nothing; a member mentioned twice gets one entry; the author
  // stays (the activity writer skips him).
  const auto entries = collect_group_mention_activities(group, {"u3", "x", "u1", "u3"}, "org", "u1", "@bir selam", "m1",
                                                        std::string("p1"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].user_id, "u1");
  EXPECT_EQ(entries[1].user_id, "u3");
  for (const auto& a : entries) {
    EXPECT_EQ(a.kind, "MENTION");
    EXPECT_EQ(a.organization_id, "org");
    EXPECT_EQ(a.actor_id, "u1");
    EXPECT_EQ(a.preview, "@bir selam");
    EXPECT_EQ(a.group_id, std::optional<std::string>("g1"));
    EXPECT_EQ(a.group_name, std::optional<std::string>("Ekip"));
    EXPECT_EQ(a.message_id, std::optional<std::string>("m1"));
    EXPECT_EQ(a.parent_id, std::optional<std::string>("p1"));
    EXPECT_FALSE(a.project_id || a.channel_id || a.channel_name || a.board_id || a.task_id || a.document_id || a.emoji);
  }
  EXPECT_TRUE(collect_group_mention_activities(group, {}, "org", "u1", "x", "m1", std::nullopt).empty());
}

}  // namespace
}  // namespace kovra
