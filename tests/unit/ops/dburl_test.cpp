#include "ops/dburl.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using kovra::ops::ConfigureRequest;
using kovra::ops::ValidConfigureRequest;

TEST(StripSchemaParam, RewritesTheQueryAndSerialisesLikeAWhatwgParser) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Expected values agree with the WHATWG URL parser of browsers and Node.
  const Case cases[] = {
      {"postgresql://u:p@localhost:5432/db?schema=public", "postgresql://u:p@localhost:5432/db"},
      {"postgresql://u:p@localhost:5432/db?schema=public&sslmode=require",
       "postgresql://u:p@localhost:5432/db?sslmode=require"},
      {"postgresql://u:p@localhost:5432/db?sslmode=require&schema=public",
       "postgresql://u:p@localhost:5432/db?sslmode=require"},
      // only the lower-case key goes; every pair of it goes
      {"postgresql://h/db?Schema=x&schema=y&schema=z", "postgresql://h/db?Schema=x"},
      // remaining pairs are written form-encoded: %20 comes back as +, other bytes as %XX
      {"postgresql://h/db?a=b%20c&schema=public", "postgresql://h/db?a=b+c"},
      {"postgresql://h/db?a=%7E*'()&b=ç", "postgresql://h/db?a=%7E*%27%28%29&b=%C3%A7"},
      {"postgresql://h/db?flag", "postgresql://h/db?flag="},
      // no pair left: no question mark at all
      {"postgresql://h/db?", "postgresql://h/db"},
      {"postgresql://h/db?&&schema=public&&", "postgresql://h/db"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"postgresql://h/db?schema=public#frag", "postgresql://h/db#frag"},
      // user information is percent-encoded, the opaque host keeps its case
      {"postgresql://us er:p w@HOST:5432/db?schema=public", "postgresql://us%20er:p%20w@HOST:5432/db"},
      {"postgresql://a@b@h/db", "postgresql://a%40b@h/db"},
      {"postgresql://a%40b:c%3Ad@h/db", "postgresql://a%40b:c%3Ad@h/db"},
      {"postgresql://u:p@[0:0:0:0:0:0:0:1]:5432/db", "postgresql://u:p@[::1]:5432/db"},
      {"postgresql://u:p@[::ffff:1.2.3.4]:5432/db", "postgresql://u:p@[::ffff:102:304]:5432/db"},
      {"postgresql://u:p@h:/db", "postgresql://u:p@h/db"},
      {"postgresql:///db?schema=public", "postgresql:///db"},
      {"postgresql://h/a/../b/./c/..", "postgresql://h/b/"},
      {"postgresql:db", "postgresql:db"},
      {"localhost:5432/db?schema=public", "localhost:5432/db"},  // "localhost:" is a scheme
      {"  postgresql://u:p@h/db?schema=public  ", "postgresql://u:p@h/db"},
      {"postgresql://u:p@h/d\tb?sch\nema=public", "postgresql://u:p@h/db"},
      // special schemes: lower-cased host, default port dropped, IPv4 forms, IDNA
      {"http://EXAMPLE.com:80/a/../b/./c?schema=1&x=%zz", "http://example.com/b/c?x=%25zz"},
      {"https://bücher.example/x y", "https://xn--bcher-kva.example/x%20y"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://1.0x10.010/", "http://1.16.0.8/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"file:///C:/x/../y", "file:///C:/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kovra::ops::strip_schema_param(c.input), c.expected) << c.input;
  }
}

TEST(StripSchemaParam, RefusesTextThatIsNotAUrl) {
  const char* cases[] = {
      "",
      "not a url",
      "://x",
      "1postgresql://h/db",
      "postgresql://u:p@[::1:5432/db",
      "postgresql://u:p@h:99999/db",
      "postgresql://u@/db",
      "postgresql://u:p@h^/db",
      "http://",
      "http://a b/",
      "http://1.2.3.4.5/",
      "http://256.1.1.1/",
      "\xff\xfe",
  };
  for (const char* input : cases) {
    try {
      const std::string out = kovra::ops::strip_schema_param(input);
      ADD_FAILURE() << "accepted " << input << " as " << out;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid URL") << input;
    }
  }
}

ConfigureRequest form() {
  ConfigureRequest r;
  r.host = "localhost";
  r.user = "kovra";
  r.password = "secret";
  r.database = "kovra";
  r.port = 5432;
  r.api_port = 4000;
  return r;
}

TEST(ValidateConfigureRequest, AcceptsAndNormalisesTheForm) {
  ConfigureRequest r = form();
  r.host = "  db.local \t";
  r.user = " kovra ";
  r.password = " pass ";
  r.database = " Team_DB ";
  r.api_port = 0;
  const auto result = kovra::ops::validate_configure_request(r);
  ASSERT_TRUE(std::holds_alternative<ValidConfigureRequest>(result));
  const auto& v = std::get<ValidConfigureRequest>(result);
  EXPECT_EQ(v.host, "db.local");
  EXPECT_EQ(v.user, "kovra");
  EXPECT_EQ(v.password, " pass ");  // never trimmed
  EXPECT_EQ(v.database, "team_db");
  EXPECT_EQ(v.port, 5432);
  EXPECT_EQ(v.api_port, 4000);  // 0 stands for the default

  r.api_port = std::nan("");
  EXPECT_EQ(std::get<ValidConfigureRequest>(kovra::ops::validate_configure_request(r)).api_port, 4000);
}

TEST(ValidateConfigureRequest, RefusesEveryWrongFieldWithTheOneText) {
  struct Case {
    const char* what;
    void (*change)(ConfigureRequest&);
    bool valid;
  };
  const Case cases[] = {
      {"63-character name", [](ConfigureRequest& r) { r.database = "a" + std::string(62, 'b'); }, true},
      {"one letter", [](ConfigureRequest& r) { r.database = "a"; }, true},
      {"64-character name", [](ConfigureRequest& r) { r.database = "a" + std::string(63, 'b'); }, false},
      {"leading digit", [](ConfigureRequest& r) { r.database = "1abc"; }, false},
      {"leading underscore", [](ConfigureRequest& r) { r.database = "_abc"; }, false},
      {"hyphen", [](ConfigureRequest& r) { r.database = "a-b"; }, false},
      {"non-ASCII letter", [](ConfigureRequest& r) { r.database = "çay"; }, false},
      {"empty name", [](ConfigureRequest& r) { r.database = "  "; }, false},
      {"blank host", [](ConfigureRequest& r) { r.host = " \t"; }, false},
      {"blank user", [](ConfigureRequest& r) { r.user = ""; }, false},
      {"empty password", [](ConfigureRequest& r) { r.password = ""; }, false},
      {"blank password", [](ConfigureRequest& r) { r.password = " "; }, true},
      {"fractional port", [](ConfigureRequest& r) { r.port = 5432.5; }, false},
      {"port 0", [](ConfigureRequest& r) { r.port = 0; }, false},
      {"port 65536", [](ConfigureRequest& r) { r.port = 65536; }, false},
      {"port 65535", [](ConfigureRequest& r) { r.port = 65535; }, true},
      {"NaN port", [](ConfigureRequest& r) { r.port = std::nan(""); }, false},
      {"infinite port", [](ConfigureRequest& r) { r.port = INFINITY; }, false},
      {"API port 65536", [](ConfigureRequest& r) { r.api_port = 65536; }, false},
      {"negative API port", [](ConfigureRequest& r) { r.api_port = -1; }, false},
  };
  for (const auto& c : cases) {
    ConfigureRequest r = form();
    c.change(r);
    const auto result = kovra::ops::validate_configure_request(r);
    if (c.valid) {
      EXPECT_TRUE(std::holds_alternative<ValidConfigureRequest>(result)) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.what;
      EXPECT_EQ(std::get<std::string>(result), "Veritabanı veya API portu ayarları geçersiz.") << c.what;
    }
  }
}

TEST(BuildDatabaseUrl, EncodesUserAndPasswordAndAddsTheQuery) {
  struct Case {
    const char* user;
    const char* password;
    bool ssl;
    const char* expected;
  };
  const Case cases[] = {
      {"kovra", "secret", false, "postgresql://kovra:secret@db.local:5433/team?schema=public"},
      {"kovra", "secret", true, "postgresql://kovra:secret@db.local:5433/team?schema=public&sslmode=require"},
      {"ka ya", "p@ss:w/rd ", false, "postgresql://ka%20ya:p%40ss%3Aw%2Frd%20@db.local:5433/team?schema=public"},
      {"çalış", "-._~!'()*", false, "postgresql://%C3%A7al%C4%B1%C5%9F:-._~!'()*@db.local:5433/team?schema=public"},
      {"u", "a+b&c=d?e#f%", false, "postgresql://u:a%2Bb%26c%3Dd%3Fe%23f%25@db.local:5433/team?schema=public"},
  };
  for (const auto& c : cases) {
    ValidConfigureRequest v;
    v.host = "db.local";
    v.port = 5433;
    v.database = "team";
    v.user = c.user;
    v.password = c.password;
    v.ssl = c.ssl;
    const std::string url = kovra::ops::build_database_url(v);
    EXPECT_EQ(url, c.expected);
    // The stored URL is what the database client gets after the schema parameter goes.
    const std::string stripped = kovra::ops::strip_schema_param(url);
    EXPECT_EQ(stripped.find("schema="), std::string::npos) << stripped;
    EXPECT_EQ(stripped.find("?") != std::string::npos, c.ssl) << stripped;
  }
}

TEST(ParseSavedConnection, ReadsWhatTheFormShowsOfAStoredUrl) {
  using kovra::ops::SavedConnection;
  struct Case {
    const char* url;
    std::optional<SavedConnection> expected;
  };
  const Case cases[] = {
      {"postgresql://postgres@127.0.0.1:55432/kovra_e2e?schema=public",
       SavedConnection{"127.0.0.1", "55432", "postgres", "", "kovra_e2e", ""}},
      // what the form writes: encoded user and password, TLS asked for
      {"postgresql://ka%20ya:p%40ss%3Aw%2Frd%20@db.local:5433/team?schema=public&sslmode=require",
       SavedConnection{"db.local", "5433", "ka ya", "p@ss:w/rd ", "team", "require"}},
      // no port: PostgreSQL's own
      {"postgres://u:p@h/db", SavedConnection{"h", "5432", "u", "p", "db", ""}},
      {"postgresql://u@h/db?sslmode=verify-full", SavedConnection{"h", "5432", "u", "", "db", "verify-full"}},
      // not a connection URL
      {"host=h dbname=db", std::nullopt},
      {"http://u:p@h/db", std::nullopt},
      {"postgresql://h/db?nosuchkey=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kovra::ops::parse_saved_connection(c.url), c.expected) << c.url;
  }
  EXPECT_TRUE(kovra::ops::parse_saved_connection("postgresql://u@h/db?sslmode=require")->ssl());
  EXPECT_TRUE(kovra::ops::parse_saved_connection("postgresql://u@h/db?sslmode=verify-ca")->ssl());
  EXPECT_FALSE(kovra::ops::parse_saved_connection("postgresql://u@h/db?sslmode=prefer")->ssl());
}

TEST(ValidateConfigureRequest, AnEmptyPasswordPassesOnlyWhenTheSavedOneIsKept) {
  ConfigureRequest r;
  r.host = "h";
  r.user = "u";
  r.database = "db";
  EXPECT_TRUE(std::holds_alternative<std::string>(kovra::ops::validate_configure_request(r)));
  r.keep_saved_password = true;
  EXPECT_TRUE(std::holds_alternative<ValidConfigureRequest>(kovra::ops::validate_configure_request(r)));
}

}  // namespace
