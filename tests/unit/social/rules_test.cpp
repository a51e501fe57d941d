// The readers of the friend and direct-conversation bodies: what each reads, and the error of a
// body it refuses.
#include "messages/chat_reactions.h"
#include "social/social_rules.h"
#include "support/api_error.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Builds the expected text of a refusal: the status, a space and the JSON body. Only the message
// and the field name vary, so a case pins both the wording and the member blamed.
std::string refused(const char* field, const char* message = "Girdi alanlarını kontrol edin.") {
  return std::string(R"(400 {"code":"VALIDATION_ERROR","message":")") + message + R"(","field":")" + field + "\"}";
}

// The quotes keep an empty string ('') apart from a missing value (-).
std::string as_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }

struct Case {
  std::string body;
  std::string outcome;  // what was read, or the error
};

// Runs one reader over each body and compares a single string. When error_text returns "ok" the
// text built by the reader counts, otherwise the error itself. Bodies must be valid JSON, because
// the parse result is dereferenced unchecked.
void expect_reads(const std::vector<Case>& cases, const std::function<std::string(const json::Value&)>& read) {
  for (const auto& c : cases) {
    std::string got;
    const std::string error = test_support::error_text([&] { got = read(*json::parse(c.body)); });
    EXPECT_EQ(error == "ok" ? got : error, c.outcome) << c.body;
  }
}

// A blank or non-string userId counts as absent, and the username is then required. It is trimmed
// and loses its leading @ signs, so " @@ada " becomes "ada" and a lone "@" is refused as empty.
// With a usable id, an empty username is accepted.
TEST(FriendRequestTargetRead, TakesTheIdElseTheUsername) {
  const char* needed = "Kullanıcı adı gerekli.";
  expect_reads(
      {
          {R"({"userId":" u1 ","username":""})", "'u1' ''"},
          {R"({"userId":"  ","username":" @@ada "})", "- 'ada'"},
          {R"({"userId":5,"username":"ada"})", "- 'ada'"},
          {R"({"username":"@"})", refused("username", needed)},
          {R"({"username":" "})", refused("username", needed)},
          {R"({"username":7})", refused("username", needed)},
          {"{}", refused("username", needed)},
      },
      [](const json::Value& body) {
        const FriendRequestTarget in = FriendRequestTarget::read(body);
        return as_text(in.user_id) + " '" + in.username + "'";
      });
}

// Unlike the friend request, DirectOpening accepts an empty userId and only refuses a missing or
// non-string one. An empty or non-string projectId reads as none instead of failing.
TEST(DirectBodiesRead, CheckTheirMembersInOrder) {
  expect_reads(
      {
          {R"({"userId":"u2","projectId":"p1"})", "'u2' 'p1'"},
          {R"({"userId":"","projectId":""})", "'' -"},
          {R"({"userId":"u2","projectId":5})", "'u2' -"},
          {R"({"userId":5})", refused("userId")},
          {"{}", refused("userId")},
      },
      [](const json::Value& body) {
        const DirectOpening in = DirectOpening::read(body);
        return as_text(in.user_id) + " " + as_text(in.project_id);
      });
  // Only a real JSON boolean passes; null and the string "true" are refused.
  expect_reads(
      {
          {R"({"hidden":true})", "true"},
          {R"({"hidden":false})", "false"},
          {R"({"hidden":null})", refused("hidden")},
          {R"({"hidden":"true"})", refused("hidden")},
      },
      [](const json::Value& body) { return ConversationHiding::read(body).hidden ? "true" : "false"; });
  // Content keeps its spaces, so three blanks pass while an empty string does not. The body with
  // both members wrong reports content, which shows that it is checked before quotedMessageId.
  expect_reads(
      {
          {R"({"content":"  hi  "})", "'  hi  ' -"},
          {R"({"content":"hi","quotedMessageId":"m1"})", "'hi' 'm1'"},
          {R"({"content":"hi","quotedMessageId":null})", "'hi' -"},
          {R"({"content":"   "})", "'   ' -"},
          {R"({"content":"","quotedMessageId":5})", refused("content")},
          {R"({"content":")" + std::string(4001, 'c') + "\"}", refused("content")},
          {R"({"quotedMessageId":"m1"})", refused("content")},
          {R"({"content":"hi","quotedMessageId":5})", refused("quotedMessageId")},
      },
      [](const json::Value& body) {
        const DirectMessageText in = DirectMessageText::read(body);
        return as_text(in.content) + " " + as_text(in.quoted_message_id);
      });
  // The emoji is kept untrimmed; an empty one and one of 25 characters are refused.
  expect_reads(
      {
          {R"({"emoji":" 👍 "})", "' 👍 '"},
          {R"({"emoji":""})", refused("emoji")},
          {R"({"emoji":")" + std::string(25, 'e') + "\"}", refused("emoji")},
          {R"({"emoji":5})", refused("emoji")},
      },
      [](const json::Value& body) { return as_text(ReactionChoice::read(body).emoji); });
}

}  // namespace
}  // namespace kovra
