/*
 * Checks the error answers of the core: the exact JSON bodies of API errors, how failed field
 * checks are gathered and reduced to one reported error, the answer for an unknown route, and the
 * lookup of path parameters. Field checks run in two steps: push_field_error collects at most one
 * entry for a field, and validation_error turns the collected list into a single 400 answer or
 * into nothing.
 */
#include "core/error.h"

#include "core/fallback.h"
#include "core/field_errors.h"
#include "core/path_param.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Bodies are compared as written text, so the order of members counts as well as their values.
std::string body(const ApiError& e) { return json::write(e.body); }

TEST(ApiErrorTest, MembersKeepTheOrderInWhichTheyWereAdded) {
  struct Case {
    const char* name;
    ApiError error;
    const char* expected;
  };
  // The helpers append their member at the end, so swapping the calls swaps context and field. A
  // second with_field replaces the value where it stands: b takes the place of a, still ahead of
  // the context added later.
  const Case cases[] = {
      {"plain", api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı."),
       R"({"code":"PROJECT_NOT_FOUND","message":"Proje bulunamadı."})"},
      {"safe then field", with_field(mark_safe(api_error(400, "X", "m")), "title"),
       R"({"code":"X","message":"m","context":{"safe":true},"field":"title"})"},
      {"field then safe", mark_safe(with_field(api_error(400, "X", "m"), "title")),
       R"({"code":"X","message":"m","field":"title","context":{"safe":true}})"},
      {"field twice keeps its place", mark_safe(with_field(with_field(api_error(400, "X", "m"), "a"), "b")),
       R"({"code":"X","message":"m","field":"b","context":{"safe":true}})"},
      {"empty message", api_error(409, "C", ""), R"({"code":"C","message":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.error), c.expected) << c.name;
}

TEST(ApiErrorTest, InternalErrorsHideTheirCause) {
  ApiError e = record_missing_error("ChannelMessage");
  EXPECT_EQ(e.status, 500u);
  EXPECT_EQ(body(e), R"({"statusCode":500,"message":"Internal server error"})");
  // Two different causes give the same body, so neither the record name nor the exception text
  // reaches the client.
  EXPECT_EQ(body(internal_error(std::runtime_error("connection refused"))), body(e));
}

TEST(ValidationTest, PushFieldErrorTakesTheFirstFailedMessage) {
  FieldErrors list;
  push_field_error(list, "a", {{true, "no"}, {true, std::nullopt}});
  EXPECT_TRUE(list.empty());
  // The first failed check has no message, so the search goes on to the next failed one and the
  // entry reads "second".
  push_field_error(list, "b", {{false, std::nullopt}, {false, "second"}});
  // A failure without any message still makes an entry; otherwise the field would count as valid.
  push_field_error(list, "c", {{false, std::nullopt}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].field, "b");
  EXPECT_EQ(list[0].message, "second");
  EXPECT_FALSE(list[1].message.has_value());
}

TEST(ValidationTest, ValidationErrorReportsOneEntry) {
  EXPECT_FALSE(validation_error({}).has_value());
  // The first entry that has a message wins, even behind others: c is reported although a failed
  // first.
  auto third = validation_error({{"a", std::nullopt}, {"b", std::nullopt}, {"c", "third"}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 400u);
  EXPECT_EQ(body(*third), R"({"code":"VALIDATION_ERROR","message":"third","field":"c"})");
  // With no message at all, the first field is reported with a general text.
  auto none = validation_error({{"a", std::nullopt}, {"b", std::nullopt}});
  ASSERT_TRUE(none);
  EXPECT_EQ(body(*none), R"({"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"a"})");
}

TEST(FallbackTest, EchoesMethodAndRawPathWithoutQuery) {
  struct Case {
    const char* method;
    const char* path;
    const char* message;
  };
  // The path is echoed undecoded, so %20 stays, and an empty path is shown as a slash. The method
  // is not checked against a known list.
  const Case cases[] = {{"GET", "/nope", "Cannot GET /nope"},
                        {"DELETE", "/a%20b", "Cannot DELETE /a%20b"},
                        {"BREW", "", "Cannot BREW /"}};
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    http::Response res = fallback_handler(r);
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, std::string(R"({"message":")") + c.message + R"(","error":"Not Found","statusCode":404})");
  }
}

TEST(PathParamTest, MissingNameIsEmpty) {
  std::vector<std::pair<std::string, std::string>> params = {{"roleId", "r1"}};
  EXPECT_EQ(path_param(params, "roleId"), "r1");
  // A missing name and an empty value look the same to the caller.
  EXPECT_EQ(path_param(params, "userId"), "");
}

}  // namespace
}  // namespace kovra
