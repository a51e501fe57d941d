// The stop request's reader: the token is String() of a truthy "token", else empty.
#include "updates/update_rules.h"

#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(StopRequestRead, TakesATruthyTokenAsText) {
  struct Case {
    const char* body;
    const char* token;
  };
  const Case cases[] = {
      {R"({"token":"abc"})", "abc"}, {R"({"token":12})", "12"},  {R"({"token":true})", "true"}, {R"({"token":""})", ""},
      {R"({"token":0})", ""},        {R"({"token":false})", ""}, {R"({"token":null})", ""},     {"{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StopRequest::read(*json::parse(c.body)).token, c.token) << c.body;
}

}  // namespace
}  // namespace kovra
