/*
 * Checks how server settings are interpreted, shared while running and kept in step with their
 * file on disk. The first tests call plain functions for icon paths, content types and access
 * codes. The LiveSettings tests cover the hand-over between a thread that replaces the settings
 * and one that waits for a change. The watcher tests work in a temporary folder holding a settings
 * file and its last good copy: loading comes first and writes the copy, then the file is damaged,
 * deleted or rewritten, and a check decides what reaches the live settings.
 */
#include "instance/instance.h"

#include "instance/instance_rules.h"
#include "support/files.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kovra {
namespace {

ops::IniSettings with_icon(std::string icon) {
  ops::IniSettings s = ops::default_settings();
  s.icon = std::move(icon);
  return s;
}

TEST(ResolveIconPath, TrimsAndTellsAddressesAbsoluteAndRelativePathsApart) {
  const std::filesystem::path folder = "/data/kovra";
  struct Case {
    const char* icon;
    const char* path;  // nullptr: no path
  };
  const Case cases[] = {
      {"", nullptr},
      {" \t\u3000", nullptr},
      {"https://cdn.example.org/i.png", nullptr},
      {"  http://cdn.example.org/i.png ", nullptr},
      {"HTTPS://cdn.example.org/i.png", "/data/kovra/HTTPS:/cdn.example.org/i.png"},
      {"  logo.png\u00a0", "/data/kovra/logo.png"},
      {"icons/logo.png", "/data/kovra/icons/logo.png"},
      {"/srv/icons/logo.png", "/srv/icons/logo.png"},
      {"\xEF\xBB\xBFlogo.png", "/data/kovra/\xEF\xBB\xBFlogo.png"},  // U+FEFF is not white space here
  };
  for (const auto& c : cases) {
    const auto got = resolve_icon_path(with_icon(c.icon), folder);
    if (!c.path) {
      EXPECT_FALSE(got) << c.icon;
    } else {
      ASSERT_TRUE(got) << c.icon;
      // Both sides are normalised because joining keeps the double slash of the HTTPS row, while
      // the expected text has a single one.
      EXPECT_EQ(got->lexically_normal(), std::filesystem::path(c.path).lexically_normal()) << c.icon;
    }
  }
}

TEST(ImageContentType, ByTheLowerCasedExtensionOfTheFileName) {
  // Unknown extensions fall back to image/png. A name that is just a leading dot and text has no
  // extension, and a dot in a folder name does not count.
  const std::pair<const char*, const char*> cases[] = {
      {"a/icon.jpg", "image/jpeg"}, {"icon.JPEG", "image/jpeg"},   {"icon.WebP", "image/webp"},
      {"icon.gif", "image/gif"},    {"icon.SVG", "image/svg+xml"}, {"icon.svgz", "image/png"},
      {"icon.png", "image/png"},    {"icon.ico", "image/png"},     {"icon", "image/png"},
      {".jpg", "image/png"},        {"..", "image/png"},           {"icon.", "image/png"},
      {"a.svg/icon", "image/png"},  {"x.tar.jpg", "image/jpeg"},   {"icon.\xff", "image/png"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(image_content_type_for_path(path), type) << path;
}

TEST(AccessCode, HashOfIdAndTrimmedCodeAndAnExactComparisonOfTrimmedCodes) {
  // printf 'abc:kod' | sha256sum
  EXPECT_EQ(access_code_hash("abc", "  kod\u2003"), "8b612248eccaf4d03d8db526e29618aab0ad81f8daab7e6308e0445e268621eb");
  EXPECT_EQ(access_code_hash(" abc", "kod"), access_code_hash(" abc", " kod"));  // the id is used as it is
  EXPECT_NE(access_code_hash(" abc", "kod"), access_code_hash("abc", "kod"));

  ops::IniSettings s = ops::default_settings();
  s.access_code = "  Gizli Kod ";
  struct Case {
    const char* typed;
    bool ok;
  };
  // Both the stored and the typed code are trimmed at the ends, but case and the inner space must
  // match.
  const Case cases[] = {{"Gizli Kod", true}, {"\tGizli Kod\u00a0", true}, {"gizli kod", false},
                        {"Gizli Ko", false}, {"Gizli Kodu", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(access_code_matches(s, c.typed), c.ok) << c.typed;
  // A stored code that is blank after trimming matches nothing, not even an equally blank entry,
  // so an unset code does not let everybody in.
  s.access_code = " \t ";
  EXPECT_FALSE(access_code_matches(s, ""));
  EXPECT_FALSE(access_code_matches(s, " \t "));
}

TEST(LiveSettings, SignalsWithNobodyWaitingCoalesceIntoOneWakeUp) {
  using namespace std::chrono_literals;
  LiveSettings live("/data/kovra", ops::default_settings());
  EXPECT_FALSE(live.wait_changed(1ms));
  ops::IniSettings renamed = ops::default_settings();
  renamed.name = "Yeni";
  // Two signals arrive before the first wait. The wait below takes both at once, so the next one
  // has to run into its timeout.
  live.replace(renamed);
  live.replace(renamed);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(live.wait_changed(10s));
  // Woken by the change, not by the end of the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s / 2);
  EXPECT_FALSE(live.wait_changed(20ms));
  EXPECT_EQ(live.snapshot().name, "Yeni");

  // A waiter is woken by a signal given while it waits.
  std::thread signaller([&] {
    // The pause lets the main thread begin waiting. Should the signal still come first, it stays
    // pending and the wait returns true all the same, so the result does not hang on timing.
    std::this_thread::sleep_for(50ms);
    live.replace(ops::default_settings());
  });
  EXPECT_TRUE(live.wait_changed(10s));
  // The thread uses live by reference and must be joined before either object goes out of scope.
  signaller.join();
  EXPECT_EQ(live.snapshot().name, "Kovra Server");
}

// A start and the watcher on a settings file left damaged: the settings in force and the identity
// stay, the file and its last good copy stay as they are; a deleted file comes back from the copy.
TEST(SettingsWatcher, ADamagedFileChangesNothingAndADeletedOneComesBackFromTheCopy) {
  test_support::TempDir dir;
  const std::filesystem::path ini = dir / ops::SETTINGS_FILE, copy = dir / ops::SETTINGS_LAST_GOOD_FILE;
  ops::IniSettings good = ops::default_settings();
  good.name = "Bizim";
  good.access = ops::ServerAccess::private_access;
  good.access_code = "kod";
  good.identity_id = "0123456789abcdef01234567";
  good.identity_key = "00112233445566778899aabbccddeeff0011223344556677";
  const std::string whole = ops::render_settings(good);
  test_support::write_file(ini, whole);
  // Loading a good file also writes the last good copy, which the rest of the test relies on.
  const auto live = load_live_settings(dir.path());
  ASSERT_EQ(live->snapshot(), good);
  ASSERT_EQ(test_support::read_file(copy), whole);

  SettingsWatcher watcher(live);
  // The damaged forms are an empty file, two truncations (the second ends just before the first
  // "key = "), a block of zero bytes and text in another format.
  const std::vector<std::string> forms = {
      "",
      whole.substr(0, whole.size() / 2),
      whole.substr(0, whole.find("key = ")),
      std::string(4096, '\0'),
      R"({"server": {"name": "Kovra"}})",
  };
  for (const auto& form : forms) {
    test_support::write_file(ini, form);
    EXPECT_FALSE(watcher.check(true)) << form.size();
    EXPECT_EQ(live->snapshot(), good) << form.size();
    EXPECT_EQ(test_support::read_file(ini), form);
    EXPECT_EQ(test_support::read_file(copy), whole);

    // A start on it takes the copy, and without a copy that reads it does not start.
    EXPECT_EQ(load_live_settings(dir.path())->snapshot(), good);
    // With the copy damaged as well there is nothing to start from, and the same holds once it is
    // removed. A failed start must leave the file alone and must not create a copy from it.
    test_support::write_file(copy, form);
    EXPECT_THROW(load_live_settings(dir.path()), std::runtime_error);
    std::filesystem::remove(copy);
    EXPECT_THROW(load_live_settings(dir.path()), std::runtime_error);
    EXPECT_EQ(test_support::read_file(ini), form);
    EXPECT_FALSE(std::filesystem::exists(copy));
    // The next form, and the deletion after the loop, need the good copy in place again.
    test_support::write_file(copy, whole);
  }

  std::filesystem::remove(ini);
  // False although the file is written anew: the result tells whether the live settings changed,
  // and the copy equals them.
  EXPECT_FALSE(watcher.check());
  EXPECT_EQ(test_support::read_file(ini), whole);
  EXPECT_EQ(live->snapshot(), good);
}

// A look between a writer's truncation and its write finds the file empty; the write may keep the
// same time, and the next pass reads the file once more.
TEST(SettingsWatcher, AFileFoundUnreadableIsReadOnceMoreAtTheNextPass) {
  test_support::TempDir dir;
  const std::filesystem::path ini = dir / ops::SETTINGS_FILE;
  ops::IniSettings good = ops::default_settings();
  good.identity_id = "kimlik";
  good.identity_key = "anahtar";
  test_support::write_file(ini, ops::render_settings(good));
  const auto live = load_live_settings(dir.path());
  SettingsWatcher watcher(live);

  test_support::write_file(ini, "");
  // Five seconds ahead sets this time apart from the one seen at loading, even where file times
  // are coarse. Giving the completed file the same time below means that the time alone cannot
  // show the second write.
  const auto torn = std::filesystem::last_write_time(ini) + std::chrono::seconds(5);
  std::filesystem::last_write_time(ini, torn);
  EXPECT_FALSE(watcher.check());
  good.name = "Yeni Ad";
  test_support::write_file(ini, ops::render_settings(good));
  std::filesystem::last_write_time(ini, torn);
  EXPECT_TRUE(watcher.check());
  EXPECT_EQ(live->snapshot(), good);
  // The settings were taken over by the check before, so a further pass finds nothing new.
  EXPECT_FALSE(watcher.check());
}

TEST(AccessCodeAttempt, TakesTheCodeWhenItIsAText) {
  // The text is kept untrimmed, as the comparison trims it. A missing member or another type reads
  // as an empty code, which access_code_matches refuses.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code": " bizim-kod "})", " bizim-kod "},
      {R"({"code": ""})", ""},
      {R"({"code": 1234})", ""},
      {R"({"code": null})", ""},
      {R"({})", ""},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(AccessCodeAttempt::read(*json::parse(body)).code, code) << body;
}

}  // namespace
}  // namespace kovra
