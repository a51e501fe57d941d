/*
 * Pins the server's settings from text to disk. The first tests work on strings alone: rendering,
 * quoting, parsing and the rules of single fields. The fixture tests then load and save in a
 * temporary folder and compare the settings file, its last-good copy, the file modes and the log
 * with what rendering gives. The outcome of a load depends on both files: a readable file
 * refreshes the copy, an unreadable one stays untouched while a readable copy serves, and a
 * missing one is written back from a readable copy or created when there is no copy.
 */
#include "ops/settings.h"

#include "test_util.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kovra::ops::IniSettings;
using kovra::ops::ServerAccess;

// A final line break adds no empty line at the end, so the count equals the number of terminated
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// True only for exactly n lower-case hex digits; upper case fails. The tests ask for 24 digits in
// a generated id and 48 in a key.
bool hex_digits(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A sample meant to strain the round trip: edge spaces and quotes in the name, comment signs
// inside values, a secret that starts with a quote, and two TURN addresses that must be joined and
// split again.
IniSettings filled() {
  IniSettings s = kovra::ops::default_settings();
  s.name = "  Çay \"Ocağı\" ";
  s.description = "a; b # c";
  s.icon = "icons/x;y.png";
  s.public_url = "https://kovra.example.org";
  s.access = ServerAccess::private_access;
  s.access_code = "kod#1";
  s.directory_list = false;
  s.directory_url = "https://dir.example.org";
  s.directory_host = true;
  // The expected text of the defaults below has no line for this flag, so that test does not
  // exercise it.
  s.directory_allow_private_addresses = true;
  s.turn_urls = {"turn:a:3478?transport=udp", "turn:b:3478?transport=tcp"};
  s.turn_secret = "\"quoted\"";
  // Must be at least 60: the parser replaces a smaller value with 86400, and the round trip would
  // no longer give equal settings.
  s.turn_ttl = 120;
  s.identity_id = std::string(24, 'a');
  s.identity_key = std::string(48, 'b');
  return s;
}

TEST(Settings, RendersTheExactFileOfTheDefaults) {
  // The identity is set to fixed values so that the text can be compared byte for byte; the rest
  // stays at the defaults.
  IniSettings s = kovra::ops::default_settings();
  s.identity_id = "0123456789abcdef01234567";
  s.identity_key = "k";
  const std::string expected =
      "; Kovra Server ayarları. Sunucu açılırken okunur, çalışırken yapılan değişiklikler birkaç saniye içinde "
      "uygulanır.\n"
      "; Server konsolundan (Ayarlar > Sunucu tarayıcısı) da düzenlenebilir.\n"
      "\n"
      "[server]\n"
      "; Sunucu tarayıcısında görünen ad ve açıklama.\n"
      "name = Kovra Server\n"
      "description = \n"
      "; Simge: bu klasöre göre dosya yolu (png, jpg, webp; kare, en az 256 px) ya da https adresi. Boş = Kovra "
      "simgesi.\n"
      "icon = \n"
      "; İstemcilerin bağlandığı adres, ör. https://kovra.example.com (tarayıcıda listelenmek için gerekli).\n"
      "public_url = \n"
      "; public: tarayıcıdan seçilip girilir. private: listede görünür, katılmak için kod gerekir.\n"
      "access = public\n"
      "; private sunucuya katılım kodu (yeni üyeler kayıt olurken de sorulur).\n"
      "access_code = \n"
      "\n"
      "[directory]\n"
      "; Sunucu tarayıcısında görünsün mü (true / false).\n"
      "list = true\n"
      "; Sunucu tarayıcısı dizini.\n"
      "url = " +
      std::string(kovra::ops::PUBLIC_DIRECTORY_URL) +
      "\n"
      "; Bu sunucu dizini barındırsın mı (yalnız merkezi sunucu için true).\n"
      "host = false\n"
      "\n"
      "[turn]\n"
      "; Sesli/görüntülü aramada doğrudan bağlantı kurulamazsa kullanılacak TURN sunucusu (coturn).\n"
      "; Örnek: turn:kovra.example.com:3478?transport=udp, turn:kovra.example.com:3478?transport=tcp\n"
      "urls = \n"
      "; coturn static-auth-secret ile aynı gizli anahtar.\n"
      "secret = \n"
      "; Geçici TURN kimliğinin ömrü (saniye).\n"
      "ttl = 86400\n"
      "\n"
      "[identity]\n"
      "; Sunucu tarayıcısındaki kimlik. Değiştirmeyin; silinirse yeni kimlik üretilir (eski kayıt düşer).\n"
      "id = 0123456789abcdef01234567\n"
      "key = k\n";
  EXPECT_EQ(kovra::ops::render_settings(s), expected);
  // Counts the lines of the literal above, not of the rendering, which catches a line break lost
  // where the string pieces are joined.
  EXPECT_EQ(lines_of(expected).size(), 37u);
}

TEST(Settings, EveryFieldSurvivesARenderAndAParse) {
  const IniSettings s = filled();
  const std::string text = kovra::ops::render_settings(s);
  // The name is put in quotes and its inner quotes get a backslash; without the outer quotes the
  // edge spaces would be trimmed on reading.
  EXPECT_NE(text.find("name = \"  Çay \\\"Ocağı\\\" \"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("urls = turn:a:3478?transport=udp, turn:b:3478?transport=tcp\n"), std::string::npos);
  EXPECT_EQ(kovra::ops::parse_settings(text), s);
}

TEST(Settings, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Quotes are added for white space at either end, including a no-break space, for a comment sign
  // and for a quote in the value. A backslash alone needs none and is not doubled. Each CR or LF
  // turns into a space first: "two\r\nlines" becomes "two  lines" with two spaces inside and stays
  // bare, while "end\n" becomes "end " and is then quoted for its trailing space.
  const Case cases[] = {
      {"", ""},
      {"plain value", "plain value"},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"a;b", "\"a;b\""},
      {"a#b", "\"a#b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"two\r\nlines", "two  lines"},
      {"end\n", "\"end \""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(kovra::ops::quote_ini_value(c.in), c.out) << c.in;
}

TEST(Settings, ReadsBooleansTheTurkishWayToo) {
  struct Case {
    const char* in;
    bool out;
  };
  // Outer white space is ignored and ASCII letters match in either case, but other letters do not:
  // "Açık" differs from "açık" only in its A and is true, while "AÇIK" has a capital Ç and is
  // false. Words outside the accepted set, such as "2" or "tru", read as false and raise no error.
  const Case cases[] = {
      {"1", true},     {"on", true},   {" YES ", true}, {"True", true},   {"evet", true}, {"Evet", true},
      {"açık", true},  {"Açık", true}, {"AÇIK", false}, {"0", false},     {"", false},    {"no", false},
      {"acik", false}, {"2", false},   {"tru", false},  {"\tON\t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kovra::ops::parse_ini_bool(c.in), c.out) << c.in;
}

TEST(Settings, ParsesHandWrittenFiles) {
  // One file with many oddities: a byte order mark, a CRLF line, mixed case, repeated keys,
  // unbalanced quotes and a header spoiled by a comment. None of them stops the parsing; a line
  // without an equals sign is passed over.
  const std::string text = "\xEF\xBB\xBF; comment\r\n"
                           "orphan = before any section\n"
                           "[SERVER]\n"
                           "Name = First\n"
                           "name = Second\n"
                           "description = \"unclosed ; stays\n"
                           "icon = a;b.png ; comment\n"
                           "public_url = https://x.example/// # comment\n"
                           "access = PRIVATE\n"
                           "access_code =   \"  spaced  \" trailing junk\n"
                           "[directory] ; comment\n"
                           "list =\n"
                           "url = https://dir.example/ ; comment\n"
                           "[ Directory ]\n"
                           "host = Evet\n"
                           "[turn]\n"
                           "urls = turn:a, , turn:b,\n"
                           "ttl = +120\n"
                           "no equals sign here\n"
                           "  # indented comment\n"
                           "secret = s\"q\\\"x\"\n";
  const IniSettings s = kovra::ops::parse_settings(text);
  // Section and key names ignore case, so "Name" and "name" are the same key and the later line
  // wins.
  EXPECT_EQ(s.name, "Second");
  // With no closing quote the opening one is dropped and the rest of the line is the value,
  // semicolon included.
  EXPECT_EQ(s.description, "unclosed ; stays");
  // A semicolon begins a comment only after white space, so the one in "a;b.png" belongs to the
  // value.
  EXPECT_EQ(s.icon, "a;b.png");
  // The comment is cut off first, then all trailing slashes.
  EXPECT_EQ(s.public_url, "https://x.example");
  EXPECT_EQ(s.access, ServerAccess::private_access);
  // A closed pair of quotes ends the value: the spaces inside are kept and the text after the pair
  // is dropped.
  EXPECT_EQ(s.access_code, "  spaced  ");
  // "[directory] ; comment" is no header: its keys stay in [server]
  EXPECT_TRUE(s.directory_list);
  EXPECT_EQ(s.directory_url, kovra::ops::PUBLIC_DIRECTORY_URL);
  // This header does count, because the spaces inside the brackets are trimmed and the case is
  // ignored.
  EXPECT_TRUE(s.directory_host);
  // Empty items between and after the commas are left out.
  EXPECT_EQ(s.turn_urls, (std::vector<std::string>{"turn:a", "turn:b"}));
  EXPECT_EQ(s.turn_ttl, 120u);
  // The value does not start with a quote, so its quotes and backslash are ordinary characters.
  EXPECT_EQ(s.turn_secret, "s\"q\\\"x\"");
  EXPECT_TRUE(s.identity_id.empty());
  EXPECT_TRUE(s.identity_key.empty());

  // The raw map shows what the settings hide. Keys ahead of the first header are filed under an
  // empty section name, the keys after the spoiled header sit in "server", and the address still
  // has its trailing slash, since removing it is a rule of the field and not of the text format.
  const auto map = kovra::ops::parse_ini_text(text);
  EXPECT_EQ(map.at({"", "orphan"}), "before any section");
  EXPECT_EQ(map.at({"server", "list"}), "");
  EXPECT_EQ(map.at({"server", "url"}), "https://dir.example/");
}

TEST(Settings, FieldRulesForSingleLines) {
  struct Case {
    const char* text;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    bool (*check)(const IniSettings&);
  };
  // An empty list value means false, although a missing key leaves the default of true. A blank
  // address or name falls back to its default, even when the blanks are quoted, but " x" keeps its
  // space. An unknown access word means public. The ttl must be a whole number from 60 up to the
  // largest 64-bit value: 18446744073709551615 is taken, while one more, or 59, -5 and 1e3, gives
  // 86400.
  const Case cases[] = {
      {"[directory]\nlist =\n", [](const IniSettings& s) { return !s.directory_list; }},
      {"[directory]\nurl =   \n",
       [](const IniSettings& s) { return s.directory_url == kovra::ops::PUBLIC_DIRECTORY_URL; }},
      {"[directory]\nurl = https://d.example/ ; c\n",
       [](const IniSettings& s) { return s.directory_url == "https://d.example"; }},
      {"[server]\nname =   \n", [](const IniSettings& s) { return s.name == "Kovra Server"; }},
      {"[server]\nname = \"  \"\n", [](const IniSettings& s) { return s.name == "Kovra Server"; }},
      {"[server]\nname = \" x\"\n", [](const IniSettings& s) { return s.name == " x"; }},
      {"[server]\naccess = özel\n", [](const IniSettings& s) { return s.access == ServerAccess::public_access; }},
      {"[server]\naccess = \" Private \"\n",
       [](const IniSettings& s) { return s.access == ServerAccess::private_access; }},
      {"[turn]\nttl = 59\n", [](const IniSettings& s) { return s.turn_ttl == 86400; }},
      {"[turn]\nttl = 60\n", [](const IniSettings& s) { return s.turn_ttl == 60; }},
      {"[turn]\nttl = -5\n", [](const IniSettings& s) { return s.turn_ttl == 86400; }},
      {"[turn]\nttl = 1e3\n", [](const IniSettings& s) { return s.turn_ttl == 86400; }},
      {"[turn]\nttl = 18446744073709551615\n",
       [](const IniSettings& s) { return s.turn_ttl == 18446744073709551615ull; }},
      {"[turn]\nttl = 18446744073709551616\n", [](const IniSettings& s) { return s.turn_ttl == 86400; }},
      {"[identity]\nid = abc ; x\nkey = \"k\"\n",
       [](const IniSettings& s) { return s.identity_id == "abc" && s.identity_key == "k"; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(kovra::ops::parse_settings(c.text))) << c.text;
}

TEST(Settings, ADescriptionTypedOverTwoLinesReadsBackAsOne) {
  IniSettings s = kovra::ops::default_settings();
  s.description = "first line\nsecond line";
  // The line break turns into a space during rendering. Written as it is, the second line would be
  // parsed as a line of its own and lost from the description.
  EXPECT_EQ(kovra::ops::parse_settings(kovra::ops::render_settings(s)).description, "first line second line");
  // The empty item is dropped on reading, so the next rendering writes the list in its regular
  // form.
  EXPECT_NE(kovra::ops::render_settings(kovra::ops::parse_settings("[turn]\nurls = turn:a,,turn:b\n"))
                .find("urls = turn:a, turn:b\n"),
            std::string::npos);
}

// Each test gets its own empty folder. The order of the members matters: the paths need dir, and
// the rendered text needs the settings above it. No file is written here, so a test that writes
// none starts with both the settings file and the copy missing.
class SettingsFile : public ::testing::Test {
 protected:
  ops_test::TempDir dir;
  std::filesystem::path ini = dir / "kovra-server.ini";
  std::filesystem::path last_good = dir / "kovra-server.ini.last-good";
  // A private server's settings with an identity, as a file written here holds them.
  IniSettings good = [] {
    IniSettings s = filled();
    // The digits vary so that the damage test can find a place inside the id by searching for its
    // first four.
    s.identity_id = "0123456789abcdef01234567";
    s.identity_key = "00112233445566778899aabbccddeeff0011223344556677";
    return s;
  }();
  std::string whole = kovra::ops::render_settings(good);
};

TEST_F(SettingsFile, AMissingFileIsCreatedWithTheDefaultsAndANewIdentity) {
  // The data folder does not exist yet; the load has to create it, closed to other users.
  const IniSettings s = kovra::ops::load_or_create_settings(dir.path() / "data");
  EXPECT_TRUE(hex_digits(s.identity_id, 24)) << s.identity_id;
  EXPECT_TRUE(hex_digits(s.identity_key, 48)) << s.identity_key;
  IniSettings expected = kovra::ops::default_settings();
  // The identity is new on each first start, so it is taken from the result and the comparison
  // covers the remaining fields.
  expected.identity_id = s.identity_id;
  expected.identity_key = s.identity_key;
  EXPECT_EQ(s, expected);
  const auto file = dir.path() / "data" / "kovra-server.ini";
  EXPECT_EQ(ops_test::read_file(file), kovra::ops::render_settings(s));
  EXPECT_EQ(ops_test::mode_of(file), 0600u);
  EXPECT_EQ(ops_test::mode_of(dir.path() / "data"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "kovra-server.ini.tmp"));

  // A second load reads the same identity and leaves the file alone.
  const auto written = std::filesystem::last_write_time(file);
  const IniSettings again = kovra::ops::load_or_create_settings(dir.path() / "data");
  EXPECT_EQ(again, s);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
}

TEST_F(SettingsFile, AnIdentityClearedByHandIsMadeAnewAndTheFileRewritten) {
  ops_test::write_file(dir / "kovra-server.ini.last-good", kovra::ops::render_settings(filled()));
  // Both keys are there but empty, and more lines follow, so this counts as a readable file that
  // lacks an identity. A file that ends right after "key = " is treated as cut short instead.
  ops_test::write_file(ini, "; mine\n[identity]\nid =\nkey = \n[server]\nname = Mine\n");
  const IniSettings s = kovra::ops::load_or_create_settings(dir.path());
  EXPECT_TRUE(hex_digits(s.identity_id, 24)) << s.identity_id;
  EXPECT_TRUE(hex_digits(s.identity_key, 48));
  EXPECT_EQ(s.name, "Mine");
  // Storing the new identity writes the whole file from the settings, so the "; mine" comment is
  // gone. The older copy is replaced with the same text.
  EXPECT_EQ(ops_test::read_file(ini), kovra::ops::render_settings(s));
  EXPECT_EQ(ops_test::read_file(dir / "kovra-server.ini.last-good"), kovra::ops::render_settings(s));
}

TEST_F(SettingsFile, AFileWithBothIdentityValuesIsNeverRewrittenByALoad) {
  // The length and digits of the identity are not checked on reading: two values that are not
  // empty are enough to leave the file and its comments alone. A bare [server] header is enough
  // too.
  const std::string text = "[server]\n[identity]\nid = a\nkey = b\n; operator's own comment\n";
  ops_test::write_file(ini, text);
  const IniSettings s = kovra::ops::load_or_create_settings(dir.path());
  EXPECT_EQ(s.identity_id, "a");
  EXPECT_EQ(ops_test::read_file(ini), text);
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptAndTheRunGoesOnWithDefaults) {
  // The bytes FF and FE cannot occur in UTF-8, which makes the whole file unreadable and not just
  // this value.
  const std::string text = "[server]\nname = \xff\xfe broken\n[identity]\n";
  ops_test::write_file(ini, text);
  const IniSettings s = kovra::ops::load_or_create_settings(dir.path());
  EXPECT_EQ(s.name, "Kovra Server");
  // This identity serves the current run only, because the file it would be stored in is left as
  // it was.
  EXPECT_TRUE(hex_digits(s.identity_id, 24));
  EXPECT_TRUE(hex_digits(s.identity_key, 48));
  EXPECT_EQ(ops_test::read_file(ini), text);  // the operator's file is not overwritten
  const std::string log = ops_test::read_file(dir / "server.log");
  EXPECT_NE(log.find("Ayar dosyası okunamadı"), std::string::npos) << log;
  EXPECT_NE(log.find(ini.string()), std::string::npos) << log;

  // A folder in the file's place is unreadable too, and stays.
  std::filesystem::remove(ini);
  std::filesystem::create_directory(ini);
  EXPECT_TRUE(hex_digits(kovra::ops::load_or_create_settings(dir.path()).identity_id, 24));
  EXPECT_TRUE(std::filesystem::is_directory(ini));
}

TEST_F(SettingsFile, TheLoadTellsReadCreatedAndUnreadableApartAndLogsNothing) {
  using Outcome = kovra::ops::SettingsLoad::Outcome;
  const std::string named = "[server]\nname = Mine\n[identity]\nid = a\nkey = b\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    Outcome outcome;
    const char* name;
    bool file_after;  // a file (not a folder) holds the settings afterwards
  };
  const std::vector<Case> cases = {
      {"missing", [&] { std::filesystem::remove_all(ini); }, Outcome::created, "Kovra Server", true},
      {"readable", [&] { ops_test::write_file(ini, named); }, Outcome::read, "Mine", true},
      {"not UTF-8", [&] { ops_test::write_file(ini, "[server]\nname = \xff\n"); }, Outcome::unreadable, "Kovra Server",
       true},
      {"a folder",
       [&] {
         std::filesystem::remove_all(ini);
         std::filesystem::create_directory(ini);
       },
       Outcome::unreadable, "Kovra Server", false},
  };
  for (const auto& c : cases) {
    // Every case has to start without a copy. The readable case leaves one behind, and the case
    // after it would then get the name "Mine" from that copy instead of the default. remove_all is
    // used because the last form of the file is a folder.
    std::filesystem::remove_all(ini);
    std::filesystem::remove(dir / "kovra-server.ini.last-good");
    c.prepare();
    const std::string before = std::filesystem::is_regular_file(ini) ? ops_test::read_file(ini) : "";
    const auto load = kovra::ops::load_settings_file(dir.path());
    EXPECT_EQ(load.outcome, c.outcome) << c.what;
    EXPECT_EQ(load.settings.name, c.name) << c.what;
    // Either a newly made key or the "b" of the readable file; no case may return without a key.
    EXPECT_TRUE(hex_digits(load.settings.identity_key, 48) || load.settings.identity_key == "b") << c.what;
    // The fault text is filled exactly when the outcome is unreadable.
    EXPECT_EQ(load.fault.empty(), c.outcome != Outcome::unreadable) << c.what;
    EXPECT_EQ(std::filesystem::is_regular_file(ini), c.file_after) << c.what;
    if (c.outcome == Outcome::unreadable && c.file_after) {
      EXPECT_EQ(ops_test::read_file(ini), before) << c.what;
    }
  }
  // This loader only reports through its result. Writing to the log is left to
  // load_or_create_settings, which the other tests check.
  EXPECT_FALSE(std::filesystem::exists(dir / "server.log"));
}

TEST_F(SettingsFile, AReadingThatGoesWellIsKeptAsTheLastGoodCopyThatAnUnreadableFileFallsBackTo) {
  const std::filesystem::path copy = dir / "kovra-server.ini.last-good";
  ops_test::write_file(ini, "[server]\nname = Mine\naccess = private\n[identity]\nid = a\nkey = b\n");
  // Hides the fixture's member of the same name: from here on it means this reading, with "a" and
  // "b" as its identity.
  const IniSettings good = kovra::ops::load_or_create_settings(dir.path());
  // An assertion and not an expectation, since the comparisons below say nothing about access if
  // this reading already lost it.
  ASSERT_EQ(good.access, kovra::ops::ServerAccess::private_access);
  EXPECT_EQ(ops_test::read_file(copy), kovra::ops::render_settings(good));
  EXPECT_EQ(ops_test::mode_of(copy), 0600u);
  std::vector<std::string> names;  // nothing beside the two files: no temporary name stays
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kovra-server.ini", "kovra-server.ini.last-good"}));

  const std::string broken = "[server]\nname = \xff\n";
  ops_test::write_file(ini, broken);
  const auto load = kovra::ops::load_settings_file(dir.path());
  EXPECT_EQ(load.outcome, kovra::ops::SettingsLoad::Outcome::unreadable);
  EXPECT_TRUE(load.from_last_good);
  // Comparing all settings shows that the run does not fall back to public access or a new
  // identity while the file is broken.
  EXPECT_EQ(load.settings, good) << "the access and the identity of the last good reading";
  EXPECT_EQ(ops_test::read_file(ini), broken);
  EXPECT_EQ(ops_test::read_file(copy), kovra::ops::render_settings(good)) << "an unreadable file changes no copy";
  EXPECT_EQ(kovra::ops::load_or_create_settings(dir.path()), good);
  const std::string log = ops_test::read_file(dir / "server.log");
  EXPECT_NE(log.find("son iyi okunan ayarlar kullanılıyor"), std::string::npos) << log;

  // A copy that cannot be read itself gives the defaults with a fresh identity, as before.
  ops_test::write_file(copy, "[identity]\nid = \xff\n");
  const auto without = kovra::ops::load_settings_file(dir.path());
  EXPECT_FALSE(without.from_last_good);
  EXPECT_EQ(without.settings.name, "Kovra Server");
  EXPECT_TRUE(hex_digits(without.settings.identity_id, 24));

  // A new good reading replaces the copy.
  ops_test::write_file(ini, "[server]\nname = Other\n[identity]\nid = a\nkey = b\n");
  EXPECT_EQ(kovra::ops::load_or_create_settings(dir.path()).name, "Other");
  EXPECT_EQ(kovra::ops::parse_settings(ops_test::read_file(copy)).name, "Other");
}

// What a crash or a full disk leaves of a whole file, and texts of another kind: none is taken for
// settings, whatever the last good copy's state. Each file and copy stays as it was; with a copy
// that reads its settings serve, without one the defaults with a fresh identity for the run only.
TEST_F(SettingsFile, ADamagedFileIsNeverTakenForSettingsAndTouchesNeitherItNorTheCopy) {
  using Outcome = kovra::ops::SettingsLoad::Outcome;
  const std::filesystem::path& copy = last_good;
  // Keeps the text up to and including the first match. The searched text must occur: npos plus
  // its length wraps around and would silently give a short prefix.
  const auto cut_after = [&](std::string_view text) { return whole.substr(0, whole.find(text) + text.size()); };
  struct Form {
    const char* what;
    std::string text;
    bool told_by_the_copy_only;  // it reads as a whole file, but the copy shows it cut short
  };
  // Most forms are refused on their own. The cut inside the key is different: dropping the last 10
  // characters removes the line break and 9 digits, which leaves a key of 39 digits. Since the
  // length of a key is not checked, the file looks complete, and only the copy tells it apart. The
  // form without a [server] section is refused although its identity is complete.
  const std::vector<Form> forms = {
      {"empty", "", false},
      {"blank lines", "\n\n  \n", false},
      {"cut at half", whole.substr(0, whole.size() / 2), false},
      {"cut after the [identity] header", cut_after("[identity]\n"), false},
      {"cut inside the id", cut_after("id = 0123"), false},
      {"cut after the id line", cut_after(good.identity_id + "\n"), false},
      {"cut after \"key = \"", cut_after("key = "), false},
      {"cut inside the key", whole.substr(0, whole.size() - 10), true},
      {"4 KiB of NUL bytes", std::string(4096, '\0'), false},
      {"a whole file with NUL bytes after it", whole + std::string(512, '\0'), false},
      {"a JSON text", R"({"server": {"name": "Kovra"}, "identity": {"id": "a", "key": "b"}})", false},
      {"no [server] section", "[identity]\nid = a\nkey = b\n", false},
  };
  enum class Copy { present, removed, damaged };
  const std::string damaged_copy(4096, '\0');
  for (const auto& form : forms) {
    // Runs each form against the three states of the copy, so that the result can be tied to the
    // copy and the form separately.
    for (const Copy state : {Copy::present, Copy::removed, Copy::damaged}) {
      const std::string what = std::string(form.what) + (state == Copy::present   ? ", copy present"
                                                         : state == Copy::removed ? ", copy removed"
                                                                                  : ", copy damaged");
      // Without a readable copy this form passes for a whole file, so the checks for an unreadable
      // one do not apply.
      if (form.told_by_the_copy_only && state != Copy::present) continue;
      ops_test::write_file(ini, form.text);
      // Clears what the previous round left, so that the removed state really has no copy.
      std::filesystem::remove(copy);
      if (state == Copy::present) ops_test::write_file(copy, whole);
      if (state == Copy::damaged) ops_test::write_file(copy, damaged_copy);
      const auto load = kovra::ops::load_settings_file(dir.path());
      EXPECT_EQ(load.outcome, Outcome::unreadable) << what;
      EXPECT_FALSE(load.fault.empty()) << what;
      EXPECT_EQ(load.from_last_good, state == Copy::present) << what;
      // A missing copy is no fault; only one that exists and cannot be read has its reason
      // reported, apart from that of the settings file.
      EXPECT_EQ(load.last_good_fault.empty(), state != Copy::damaged) << what;
      if (state == Copy::present) {
        EXPECT_EQ(load.settings, good) << what;
      } else {
        EXPECT_EQ(load.settings.name, "Kovra Server") << what;
        // The file may still show the old id in full, as after the cut behind the id line, but
        // nothing of a refused file may be used.
        EXPECT_NE(load.settings.identity_id, good.identity_id) << what;
        EXPECT_TRUE(hex_digits(load.settings.identity_id, 24)) << what;
      }
      // Both files are compared byte for byte after the load, because rewriting either would
      // destroy what the operator could still recover.
      EXPECT_EQ(ops_test::read_file(ini), form.text) << what;
      EXPECT_EQ(std::filesystem::exists(copy), state != Copy::removed) << what;
      if (state == Copy::present) EXPECT_EQ(ops_test::read_file(copy), whole) << what;
      if (state == Copy::damaged) EXPECT_EQ(ops_test::read_file(copy), damaged_copy) << what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "kovra-server.ini.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "server.log"));

  // The reader that logs says so, naming both files.
  ops_test::write_file(ini, "");
  ops_test::write_file(copy, whole);
  EXPECT_EQ(kovra::ops::load_or_create_settings(dir.path()), good);
  const std::string log = ops_test::read_file(dir / "server.log");
  // Searching for one joined text also fixes the order: the settings file, its reason in brackets,
  // then the copy that was used.
  EXPECT_NE(log.find("Ayar dosyası okunamadı, dosyaya dokunulmadı; son iyi okunan ayarlar kullanılıyor: " +
                     ini.string() + " (dosya boş), " + copy.string()),
            std::string::npos)
      << log;
}

// No file: the copy brings it back; without a copy it is the first start; a copy that does not
// read gives nothing to bring back and no new identity either.
TEST_F(SettingsFile, AMissingFileIsWrittenBackFromTheCopyAndCreatedOnlyWithoutOne) {
  using Outcome = kovra::ops::SettingsLoad::Outcome;
  const std::filesystem::path& copy = last_good;
  ops_test::write_file(copy, whole);
  // The fixture wrote no settings file, so only the copy exists at this point.
  auto load = kovra::ops::load_settings_file(dir.path());
  EXPECT_EQ(load.outcome, Outcome::restored);
  EXPECT_EQ(load.settings, good);
  EXPECT_EQ(ops_test::read_file(ini), whole);
  EXPECT_EQ(ops_test::mode_of(ini), 0600u);
  EXPECT_EQ(ops_test::read_file(copy), whole);
  // Restoring is reported once; the next load finds an ordinary file.
  EXPECT_EQ(kovra::ops::load_settings_file(dir.path()).outcome, Outcome::read);

  std::filesystem::remove(ini);
  EXPECT_EQ(kovra::ops::load_or_create_settings(dir.path()), good);
  const std::string log = ops_test::read_file(dir / "server.log");
  EXPECT_NE(log.find("Ayar dosyası yoktu; son iyi okunan kopyasından yeniden yazıldı: " + ini.string() + " (" +
                     copy.string() + ")"),
            std::string::npos)
      << log;

  std::filesystem::remove(ini);
  ops_test::write_file(copy, "");
  load = kovra::ops::load_settings_file(dir.path());
  // A copy that exists but cannot be read shows that this is not a first start, so the outcome is
  // unreadable and not created, and no file is written.
  EXPECT_EQ(load.outcome, Outcome::unreadable);
  EXPECT_EQ(load.last_good_fault, "dosya boş");
  EXPECT_FALSE(std::filesystem::exists(ini));
  EXPECT_EQ(ops_test::read_file(copy), "");

  std::filesystem::remove(copy);
  load = kovra::ops::load_settings_file(dir.path());
  // Only with both files gone are new settings created, and they are stored in the file and the
  // copy alike.
  EXPECT_EQ(load.outcome, Outcome::created);
  EXPECT_TRUE(hex_digits(load.settings.identity_id, 24));
  EXPECT_EQ(ops_test::read_file(ini), kovra::ops::render_settings(load.settings));
  EXPECT_EQ(ops_test::read_file(copy), kovra::ops::render_settings(load.settings));
}

TEST_F(SettingsFile, SaveGoesThroughTheTemporaryNameAndReplacesTheFile) {
  ops_test::write_file(ini, "old");
  ::chmod(ini.c_str(), 0644);
  const IniSettings s = filled();
  kovra::ops::save_settings(s, dir.path());
  EXPECT_EQ(ops_test::read_file(ini), kovra::ops::render_settings(s));
  // The old file had mode 0644. It is replaced and not written into, so its wider mode does not
  // survive.
  EXPECT_EQ(ops_test::mode_of(ini), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "kovra-server.ini.tmp"));

  // When the temporary file cannot be written the real one is untouched and the error returned.
  std::filesystem::create_directory(dir / "kovra-server.ini.tmp");
  EXPECT_THROW(kovra::ops::save_settings(kovra::ops::default_settings(), dir.path()),
               std::filesystem::filesystem_error);
  // The failed call was given the defaults, so a write that reached the real file would show up as
  // different text here.
  EXPECT_EQ(ops_test::read_file(ini), kovra::ops::render_settings(s));
}

}  // namespace
