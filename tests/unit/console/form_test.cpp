// The PostgreSQL form's checks, its port reader and the action log line.
#include "console.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

using namespace kovra::console;

namespace {

// Builds a form that passes validation and then applies the overrides, so each case names just the
// fields it changes. The defaults are matched to the fields by position: the index is cast to
// FormField, so a change in the order of that enum must be repeated in the defaults.
InputList form(std::vector<std::pair<FormField, std::string>> overrides = {}) {
  InputList inputs;
  const char* defaults[FORM_FIELD_COUNT] = {"127.0.0.1", "5432", "postgres", "kovra", "geheim", "4000", "",
                                            "",          "",     "",         "",      "",       ""};
  for (std::size_t i = 0; i < FORM_FIELD_COUNT; ++i) {
    inputs.emplace_back(static_cast<FormField>(i),
                        std::make_shared<platform::gui::TextInput>(defaults[i], false, false));
  }
  for (auto& [f, text] : overrides) set_input_value(inputs, f, text);
  return inputs;
}

}  // namespace

// One failure is reported even when several fields are wrong: with User and Database both empty it
// is User. Required means not empty, so a host of three spaces passes. The pattern applies to the
// database name, where capitals, a hyphen, a leading digit and a leading space are refused and
// "kovra_2" is accepted; a user such as "Postgres-Admin" is not held to it.
TEST(ConsoleForm, FirstFailingFieldOnlyWithItsMessageAndLogLine) {
  struct Case {
    std::vector<std::pair<FormField, std::string>> overrides;
    std::optional<FormField> field;
    const char* message;
  };
  const char* required = "Lütfen bu alanı doldurun.";
  const char* pattern = "Lütfen istenen biçimle eşleştirin.";
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{{FormField::Password, ""}}, FormField::Password, required},
      {{{FormField::User, ""}, {FormField::Database, ""}}, FormField::User, required},
      {{{FormField::Database, "kovra_2"}}, std::nullopt, ""},
      {{{FormField::Database, "Kovra"}}, FormField::Database, pattern},
      {{{FormField::Database, "my-db"}}, FormField::Database, pattern},
      {{{FormField::Database, "1db"}}, FormField::Database, pattern},
      {{{FormField::Database, " kovra"}}, FormField::Database, pattern},
      {{{FormField::Database, ""}}, FormField::Database, required},
      {{{FormField::User, "Postgres-Admin"}}, std::nullopt, ""},
      {{{FormField::Host, "   "}}, std::nullopt, ""},
      {{{FormField::Port, "abc"}, {FormField::ApiPort, "  "}}, std::nullopt, ""},
      {{{FormField::ServerName, ""}, {FormField::TurnSecret, ""}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto failure = validate_postgres_form(form(c.overrides));
    // Both sides must agree on whether there is a failure before either optional is dereferenced
    // below.
    ASSERT_EQ(failure.has_value(), c.field.has_value());
    if (!failure) continue;
    EXPECT_EQ(failure->first, *c.field);
    EXPECT_EQ(failure->second, c.message);
  }
  // With a saved connection an empty password keeps the saved one; the other fields still count.
  EXPECT_FALSE(validate_postgres_form(form({{FormField::Password, ""}}), true).has_value());
  // The empty password would normally be reported first; with the saved connection it is passed
  // over and the next failing field, ApiPort, comes out.
  EXPECT_EQ(validate_postgres_form(form({{FormField::Password, ""}, {FormField::ApiPort, ""}}), true)->first,
            FormField::ApiPort);
  EXPECT_EQ(validation_log_line(FormField::Password, required), "form doğrulama: Password — Lütfen bu alanı doldurun.");
  // The log has its own field names, which differ from the enum: Port is written as DbPort and
  // User as Username.
  EXPECT_EQ(validation_log_line(FormField::Port, required), "form doğrulama: DbPort — Lütfen bu alanı doldurun.");
  EXPECT_EQ(validation_log_line(FormField::User, required), "form doğrulama: Username — Lütfen bu alanı doldurun.");
}

// Surrounding spaces are dropped and blank text is 0, but what is left must be a number to its
// end, so "12 34" and "1e" give NaN. Hexadecimal is refused, although strtod would take it. Values
// out of range are no error: "1e400" becomes infinity and "1e-400" becomes 0.
TEST(ConsoleForm, PortTextsAsTheConfigurationTakesThem) {
  struct Case {
    const char* text;
    double value;  // NaN: not a number
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"5432", 5432},           {" 5433 ", 5433}, {"", 0},        {"  ", 0},           {"abc", nan}, {"inf", INFINITY},
      {"-Infinity", -INFINITY}, {"NaN", nan},     {"0x1A", nan},  {"1e3", 1000},       {"+12", 12},  {".5", 0.5},
      {"4000.", 4000},          {"1e", nan},      {"12 34", nan}, {"1e400", INFINITY}, {"1e-400", 0}};
  for (const auto& c : cases) {
    const double v = parse_form_port(c.text);
    SCOPED_TRACE(c.text);
    // NaN is unequal to itself, so EXPECT_EQ could not pass for these cases.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(ConsoleForm, ActionResultLogLineWritesTheMessageInDebugForm) {
  ActionResult ok = ActionResult::success();
  EXPECT_EQ(action_result_log_line(ok), "eylem sonucu: ok=true ileti=None");
  ActionResult failed = ActionResult::failure("Yol \"C:\\x\"\nbitti\x01");
  EXPECT_EQ(action_result_log_line(failed), "eylem sonucu: ok=false ileti=Some(\"Yol \\\"C:\\\\x\\\"\\nbitti\\u{1}\")");
  EXPECT_EQ(action_result_log_line(ActionResult::failure("")), "eylem sonucu: ok=false ileti=Some(\"\")");
}

TEST(ConsoleForm, SelfTestSettingsFromTheEnvironment) {
  ::unsetenv("KOVRA_CONSOLE_AUTOPILOT_DB");
  ::unsetenv("KOVRA_CONSOLE_AUTOPILOT_PORT");
  // The environment belongs to the whole process. Both variables are removed first, so that values
  // from the calling shell cannot replace the defaults, and the one set later is removed again at
  // the end.
  const Autopilot a = autopilot_from_env({});
  EXPECT_EQ(a.db_parts, (std::vector<std::string>{"127.0.0.1", "55432", "kovra", "kovra_console_e2e"}));
  EXPECT_EQ(a.api_port, "4140");
  ::setenv("KOVRA_CONSOLE_AUTOPILOT_DB", "h:1:u:d:extra", 1);
  // The text is split at each colon without a limit on the parts: a fifth one is kept, so code
  // that uses the list cannot count on exactly four.
  EXPECT_EQ(autopilot_from_env({}).db_parts, (std::vector<std::string>{"h", "1", "u", "d", "extra"}));
  ::unsetenv("KOVRA_CONSOLE_AUTOPILOT_DB");
}

// Any extension that is there stays, even ".zip". Only the last path component is looked at, so
// the dot in the folder "a.b" does not count, and the leading dot of ".yedek" starts a name and
// not an extension.
TEST(ConsoleForm, BackupNamesWithoutAnExtensionGetOne) {
  EXPECT_EQ(with_backup_extension("/home/a/yedek"), "/home/a/yedek.kovrabackup");
  EXPECT_EQ(with_backup_extension("/home/a/yedek.zip"), "/home/a/yedek.zip");
  EXPECT_EQ(with_backup_extension("/home/a/.yedek"), "/home/a/.yedek.kovrabackup");
  EXPECT_EQ(with_backup_extension("/home/a.b/yedek"), "/home/a.b/yedek.kovrabackup");
}

TEST(ConsoleForm, TheSaveDialogProposesAFolderThatExists) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("kovra-home-" + std::to_string(::getpid()));
  // The first check needs the folder to be missing, and an earlier run that was stopped midway
  // could have left one under the same process id.
  std::filesystem::remove_all(home);
  EXPECT_EQ(backup_dialog_folder(home), std::filesystem::path());
  EXPECT_EQ(backup_dialog_folder({}), std::filesystem::path());
  std::filesystem::create_directories(home);
  EXPECT_EQ(backup_dialog_folder(home), home);
  std::filesystem::create_directories(home / "Documents");
  // Documents is preferred once it exists. Until then the home folder itself is proposed, and an
  // empty path when even that is missing.
  EXPECT_EQ(backup_dialog_folder(home), home / "Documents");
  std::filesystem::remove_all(home);
}

// The result is lower case and comes from the last dot only. A type outside the accepted ones,
// such as gif, gives nothing, and so does "/x/.png", whose dot begins the name.
TEST(ConsoleForm, IconExtensions) {
  EXPECT_EQ(icon_extension("/x/Logo.PNG"), "png");
  EXPECT_EQ(icon_extension("/x/logo.jpeg"), "jpeg");
  EXPECT_EQ(icon_extension("/x/a.b.webp"), "webp");
  EXPECT_EQ(icon_extension("/x/logo.gif"), std::nullopt);
  EXPECT_EQ(icon_extension("/x/logo"), std::nullopt);
  EXPECT_EQ(icon_extension("/x/.png"), std::nullopt);
}

TEST(ConsoleForm, ServerBrowserFormToSettings) {
  kovra::ops::IniSettings current;
  current.directory_url = "https://dizin.example";
  current.identity_id = "abc";
  current.turn_ttl = 600;
  auto inputs = form({{FormField::ServerName, "  "},
                      {FormField::PublicUrl, " https://kovra.example.com// "},
                      {FormField::TurnUrls, " turn:a:3478 ,, turn:b:3478,  ,turns:c:5349 "},
                      {FormField::TurnSecret, " s3cret "}});
  auto saved = directory_settings_from_form(current, inputs, true, false);
  // The result holds either the settings or the text of a refusal. std::get throws when the other
  // one is held, so the test stops here first.
  ASSERT_TRUE(std::holds_alternative<kovra::ops::IniSettings>(saved));
  const auto& s = std::get<kovra::ops::IniSettings>(saved);
  EXPECT_EQ(s.name, "Kovra Server");
  EXPECT_EQ(get_input_value(inputs, FormField::ServerName), "  ");  // the input stays as typed
  // Spaces at both ends and both trailing slashes are gone.
  EXPECT_EQ(s.public_url, "https://kovra.example.com");
  // The text is split at commas, each piece is trimmed and empty pieces are dropped, so ",," and
  // ",  ," add no entries.
  EXPECT_EQ(s.turn_urls, (std::vector<std::string>{"turn:a:3478", "turn:b:3478", "turns:c:5349"}));
  EXPECT_EQ(s.turn_secret, "s3cret");
  EXPECT_EQ(s.access, kovra::ops::ServerAccess::public_access);
  EXPECT_EQ(s.directory_url, "https://dizin.example");  // kept from the loaded file
  EXPECT_EQ(s.identity_id, "abc");
  // The form has no part in this value: the 600 of the loaded settings has to come through
  // unchanged, or saving the form would reset it.
  EXPECT_EQ(s.turn_ttl, 600u);

  const std::string address_text = "Sunucu tarayıcısında görünmek için genel adresi yaz (ör. https://kovra.ornek.com).";
  const std::string code_text = "Özel sunucu için katılım kodu yaz.";
  struct Case {
    std::string url;
    bool listed, priv;
    std::string code;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"", true, false, "", address_text},
      {"https://", true, false, "", address_text},  // loses its slashes, then has no scheme
      {"HTTPS://kovra.example.com", true, false, "", address_text},
      {"kovra.example.com", false, false, "", std::nullopt},
      {"", false, false, "", std::nullopt},
      {"", true, true, "", code_text},  // the join code is checked first
      {"http://kovra.example.com", true, true, "1234", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result =
        directory_settings_from_form(current, form({{FormField::PublicUrl, c.url}, {FormField::AccessCode, c.code}}),
                                     c.listed, c.priv);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), *c.refused);
    } else {
      EXPECT_TRUE(std::holds_alternative<kovra::ops::IniSettings>(result));
    }
  }
}
