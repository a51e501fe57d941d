/*
 * Checks how server settings travel from JSON text to a ServerConfig and back, how a port number
 * is read from a loosely typed value, and how cluster mode is decided from server.json and the
 * environment. The fixture tests write a file in a temporary folder, read it, and compare fields,
 * rendered text or file modes. The port stays a JSON value through reading and writing;
 * port_from_value turns it into a number as a separate step.
 */
#include "ops/config.h"

#include "ops/cluster_mode.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace {

using kovra::ops::ServerConfig;
using platform::json::Value;

// A bad literal is recorded as a failure, but the empty optional still goes back, so a caller that
// dereferences the result must pass valid JSON.
std::optional<Value> json(const char* text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v;
}

TEST(PortFromValue, ReadsWholePortsAndDefaultsEverythingElse) {
  struct Case {
    const char* json;  // nullptr: no value
    int expected;
  };
  // Strings are trimmed, U+00A0 and U+3000 included, and read as decimal numbers: ".5e1" is 0.5 ×
  // 10 = 5. What is not whole or lies outside 1 to 65535 gives 4000, so 65535 passes, 65536 does
  // not, and "-0" counts as zero.
  const Case cases[] = {
      {nullptr, 4000},      {"null", 4000},
      {"8080", 8080},       {"1", 1},
      {"65535", 65535},     {"65536", 4000},
      {"0", 4000},          {"-1", 4000},
      {"8080.0", 8080},     {"8080.5", 4000},
      {"1e3", 1000},        {"true", 1},
      {"false", 4000},      {"[8080]", 4000},
      {"{\"p\":1}", 4000},  {"\"8080\"", 8080},
      {"\" 8080 \"", 8080}, {"\"\\u00a08080\\u3000\"", 8080},
      {"\"8080.0\"", 8080}, {"\"1e3\"", 1000},
      {"\"+80\"", 80},      {"\".5e1\"", 5},
      {"\"80.\"", 80},      {"\"\"", 4000},
      {"\"abc\"", 4000},    {"\"0x50\"", 4000},
      {"\"8 080\"", 4000},  {"\"inf\"", 4000},
      {"\"NaN\"", 4000},    {"\"Infinity\"", 4000},
      {"\"1e\"", 4000},     {"\"-0\"", 4000},
      {"\"1e999\"", 4000},  {"18446744073709551616", 4000},
  };
  for (const auto& c : cases) {
    // A missing value and a JSON null are different inputs here; both must end at the default.
    const std::optional<Value> value = c.json ? json(c.json) : std::nullopt;
    EXPECT_EQ(kovra::ops::port_from_value(value), c.expected) << (c.json ? c.json : "(none)");
  }
}

class ServerConfigFile : public ::testing::Test {
 protected:
  // Must stay declared before file, whose initializer uses it. The file itself does not exist
  // until a test writes it.
  ops_test::TempDir dir;
  std::filesystem::path file = dir / "server.json";
};

TEST_F(ServerConfigFile, ReadsFieldsAsTextAndKeepsThePortsJsonType) {
  // The line breaks and the tab after the closing brace are part of the case: trailing whitespace
  // is accepted, while other trailing text is an error.
  ops_test::write_file(
      file, " {\"databaseUrl\": 5, \"port\": \"8080\", \"accessSecret\": null, \"refreshSecret\": {\"a\": [1, true]},"
            " \"comment\": \"x\"}\r\n\t");
  const ServerConfig c = kovra::ops::read_server_config(file);
  EXPECT_EQ(c.databaseUrl, "5");
  ASSERT_TRUE(c.port.has_value());
  EXPECT_TRUE(c.port->is_string());
  EXPECT_FALSE(c.accessSecret.has_value());
  // An object is kept as its compact JSON text, so the blanks of the input are gone; the save
  // below then writes that text as a string.
  EXPECT_EQ(c.refreshSecret, "{\"a\":[1,true]}");

  // A save writes the four keys in their fixed order; the unknown member is gone and the port
  // is still a string.
  kovra::ops::save_server_config(c, file);
  EXPECT_EQ(ops_test::read_file(file),
            "{\n  \"databaseUrl\": \"5\",\n  \"port\": \"8080\",\n  \"accessSecret\": null,\n"
            "  \"refreshSecret\": \"{\\\"a\\\":[1,true]}\"\n}");
}

TEST_F(ServerConfigFile, ValuesThatAreNotObjectsReadAsNothingSet) {
  for (const char* text : {"[]", "42", "\"x\"", "null", "true"}) {
    ops_test::write_file(file, text);
    const ServerConfig c = kovra::ops::read_server_config(file);
    // Valid JSON of another type is not an error but an empty configuration, unlike the broken
    // texts of the next test.
    EXPECT_FALSE(c.databaseUrl || c.port || c.accessSecret || c.refreshSecret) << text;
  }
}

TEST_F(ServerConfigFile, BrokenOrMissingFilesAreErrors) {
  // Has to run before the loop, which creates the file.
  EXPECT_THROW(kovra::ops::read_server_config(file), std::system_error);
  for (const char* text : {"{} x", "{\"a\":1}}", "", "{", "{\"databaseUrl\": \"\xff\"}"}) {
    ops_test::write_file(file, text);
    EXPECT_THROW(kovra::ops::read_server_config(file), std::runtime_error) << text;
  }
}

TEST_F(ServerConfigFile, RendersEveryFieldPrettyWithUtf8KeptAndPortLaidOutNested) {
  ServerConfig only_url;
  only_url.databaseUrl = "postgresql://u:p@h/db?schema=public";
  // Unset fields are written as null rather than left out, and no line break follows the closing
  // brace.
  EXPECT_EQ(kovra::ops::render_server_config(only_url),
            "{\n  \"databaseUrl\": \"postgresql://u:p@h/db?schema=public\",\n  \"port\": null,\n"
            "  \"accessSecret\": null,\n  \"refreshSecret\": null\n}");

  ServerConfig odd;
  // The port may hold JSON of any shape; nested values are indented by two blanks a level, and
  // empty containers stay on one line.
  odd.port = *json("[1, {\"a\": [], \"b\": {}}]");
  odd.accessSecret = "çay \"q\" \\ \n\x01";
  EXPECT_EQ(
      kovra::ops::render_server_config(odd),
      "{\n  \"databaseUrl\": null,\n  \"port\": [\n    1,\n    {\n      \"a\": [],\n      \"b\": {}\n    }\n  ],\n"
      "  \"accessSecret\": \"çay \\\"q\\\" \\\\ \\n\\u0001\",\n  \"refreshSecret\": null\n}");
  // What is written reads back the same.
  kovra::ops::save_server_config(odd, file);
  const ServerConfig back = kovra::ops::read_server_config(file);
  EXPECT_EQ(back.accessSecret, odd.accessSecret);
  EXPECT_EQ(*back.port, *odd.port);
}

TEST_F(ServerConfigFile, SaveMakesAPrivateFileInPrivateNewFolders) {
  const auto nested = dir / "a" / "b" / "server.json";
  ServerConfig c;
  c.accessSecret = "s";
  kovra::ops::save_server_config(c, nested);
  EXPECT_EQ(ops_test::mode_of(nested), 0600u);
  EXPECT_EQ(ops_test::mode_of(dir / "a"), 0700u);
  EXPECT_EQ(ops_test::mode_of(dir / "a" / "b"), 0700u);

  // An existing file with a wider mode is narrowed and rewritten in place.
  ops_test::write_file(file, "old text that is longer than the new one ...........................");
  ::chmod(file.c_str(), 0644);
  kovra::ops::save_server_config(ServerConfig{}, file);
  EXPECT_EQ(ops_test::mode_of(file), 0600u);
  // The exact comparison also shows that nothing of the longer old text is left behind the new
  // one.
  EXPECT_EQ(ops_test::read_file(file), kovra::ops::render_server_config(ServerConfig{}));
}

TEST_F(ServerConfigFile, TheClusterFlagIsOnlyJsonTrueAndIsWrittenOnlyWhenTheFileHadIt) {
  // Three states are told apart: a missing or null flag stays unset, true is true, and the other
  // values shown, "true" and 1 included, read as false.
  const struct {
    const char* member;
    std::optional<bool> read;
  } cases[] = {
      {"", std::nullopt},
      {", \"cluster\": null", std::nullopt},
      {", \"cluster\": true", true},
      {", \"cluster\": false", false},
      {", \"cluster\": \"true\"", false},
      {", \"cluster\": 1", false},
  };
  const std::string base =
      "{\n  \"databaseUrl\": \"u\",\n  \"port\": null,\n  \"accessSecret\": null,\n  \"refreshSecret\": null";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    ops_test::write_file(file, "{\"databaseUrl\": \"u\"" + std::string(c.member) + "}");
    const ServerConfig read = kovra::ops::read_server_config(file);
    EXPECT_EQ(read.cluster, c.read);
    // The base text has no closing brace, so either the end or the cluster member can follow. For
    // the input 1 the flag was read as false, and false is what gets written.
    const std::string written =
        !c.read ? base + "\n}" : base + ",\n  \"cluster\": " + (*c.read ? "true" : "false") + "\n}";
    EXPECT_EQ(kovra::ops::render_server_config(read), written);
  }
}

TEST_F(ServerConfigFile, ClusterModeFollowsAServerJsonWithADatabaseElseTheEnvironment) {
  // A readable file with a database decides by its own flag, a missing flag meaning off. Otherwise
  // the variable decides, and it has to be exactly "1".
  const struct {
    const char* what;
    const char* file;  // nullptr: no server.json
    const char* env;   // KOVRA_CLUSTER; nullptr: unset
    bool cluster;
  } cases[] = {
      {"no file, no variable", nullptr, nullptr, false},
      {"no file, variable 1", nullptr, "1", true},
      {"no file, variable true is not 1", nullptr, "true", false},
      {"the file's flag wins over the variable", "{\"databaseUrl\": \"u\", \"cluster\": false}", "1", false},
      {"the file's flag alone", "{\"databaseUrl\": \"u\", \"cluster\": true}", nullptr, true},
      {"a file without its flag is off", "{\"databaseUrl\": \"u\"}", "1", false},
      {"a file without a database does not decide", "{\"cluster\": false}", "1", true},
      {"a broken file does not decide", "{", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the preceding case wrote, so that a case without a file really has none.
    std::filesystem::remove(file);
    if (c.file) ops_test::write_file(file, c.file);
    // A case without a value has the variable unset, so the environment the tests run in cannot
    // decide the result.
    const test_support::ScopedEnv env("KOVRA_CLUSTER", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    EXPECT_EQ(kovra::ops::cluster_mode(dir.path()), c.cluster);
  }
}

}  // namespace
