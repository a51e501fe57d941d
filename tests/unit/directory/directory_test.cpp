#include "accounts/codec.h"
#include "core/log_capture.h"
#include "directory/announcement.h"
#include "directory/directory_listing.h"
#include "directory/directory_store.h"
#include "http/url.h"
#include "httpclient/httpclient.h"
#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

namespace json = platform::json;
using test_support::TempDir;

json::Value parse(const std::string& text) { return *json::parse(text); }

Entry entry(std::string id, std::string name, std::int64_t last_seen, std::int64_t online = 0,
            std::int64_t members = 0) {
  Entry e;
  e.id = std::move(id);
  e.keyHash = std::string(64, 'a');
  e.name = std::move(name);
  e.url = "http://127.0.0.1:1";
  e.access = "public";
  e.lastSeen = last_seen;
  e.online = online;
  e.members = members;
  return e;
}

// --- announcements ---------------------------------------------------------------------------

const std::string ID = "sunucu-1";
const std::string KEY = "anahtar-16-bayt!";
const std::string URL = "http://127.0.0.1:9";

json::Value announce(json::Value extra) {
  json::Value body = json::Value::object();
  body["id"] = ID;
  body["key"] = KEY;
  body["url"] = URL;
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

TEST(ReadAnnouncement, RefusesUnusableIdsKeysAndUrls) {
  struct Case {
    const char* extra;
    bool accepted;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"id": "1234567"})", false},
      {R"({"id": "12345678"})", true},
      {R"({"id": "çççç"})", true},  // 8 bytes
      {R"({"id": "  1234567  "})", false},
      {R"({"id": 12345678})", false},
      {R"({"key": "123456789012345"})", false},
      {R"({"key": "  12345678901234  "})", true},
      {R"({"url": "HTTP://example.org"})", false},
      {R"({"url": "ftp://example.org"})", false},
      {R"({"url": "http:////"})", false},
      {R"({"url": " https://example.org/ "})", true},
      {R"({"url": null})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_announcement(announce(parse(c.extra))).has_value(), c.accepted) << c.extra;
  }
  EXPECT_FALSE(read_announcement(json::Value::object()));
}

// Only an origin is announced: anything that could steer the identity check away from the
// host's own "/instance" is refused with the other unusable urls.
// The removal and join bodies take their texts as sent, and nothing for another type.
TEST(DirectoryBodies, TakeTheirTextsAsSent) {
  struct Case {
    const char* body;
    const char* id;
    const char* key;
    const char* code;
  };
  const Case cases[] = {
      {R"({"id":" s1 ","key":"k","code":" 12 "})", " s1 ", "k", " 12 "},
      {R"({"id":5,"key":null,"code":true})", "", "", ""},
      {"{}", "", "", ""},
  };
  for (const auto& c : cases) {
    const json::Value body = parse(c.body);
    const DirectoryRemoval removal = DirectoryRemoval::read(body);
    EXPECT_EQ(removal.id, c.id) << c.body;
    EXPECT_EQ(removal.key, c.key) << c.body;
    EXPECT_EQ(DirectoryJoin::read(body).code, c.code) << c.body;
  }
}

TEST(DirectoryOrigin, OnlyAnOriginIsAnAddress) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http://h.example", "h.example", 80},
      {"https://h.example", "h.example", 443},
      {"https://h.example/", "h.example", 443},
      {"http://H-1.Example:8080", "H-1.Example", 8080},
      {"http://127.0.0.1:4000", "127.0.0.1", 4000},
      {"http://[::1]:4000", "::1", 4000},
      {"https://[2001:db8::1]", "2001:db8::1", 443},
      {"http://h.example:65535", "h.example", 65535},
      // a path, a query, a fragment, user info
      {"http://h.example/x", nullptr, 0},
      {"http://h.example//", nullptr, 0},
      {"http://h.example?x=", nullptr, 0},
      {"http://h.example/?x=", nullptr, 0},
      {"http://h.example#", nullptr, 0},
      {"http://127.0.0.1:47999@evil.example", nullptr, 0},
      {"http://user@h.example", nullptr, 0},
      {"http://h.example\\@evil.example", nullptr, 0},
      // ports
      {"http://h.example:", nullptr, 0},
      {"http://h.example:0", nullptr, 0},
      {"http://h.example:65536", nullptr, 0},
      {"http://h.example:80:80", nullptr, 0},
      {"http://h.example:+80", nullptr, 0},
      {"http://[::1]", "::1", 80},
      {"http://[::1]:", nullptr, 0},
      {"http://[::1]x", nullptr, 0},
      // hosts
      {"http://", nullptr, 0},
      {"http://:80", nullptr, 0},
      {"http://h..example", nullptr, 0},
      {"http://h.example.", nullptr, 0},
      {"http://h%2eexample", nullptr, 0},
      {"http://h_x.example", nullptr, 0},
      {"http://hé.example", nullptr, 0},
      {"http://h example", nullptr, 0},
      {"http://[::1%25lo]", nullptr, 0},
      {"http://[h.example]", nullptr, 0},
      {"http://[127.0.0.1]", nullptr, 0},
      // numeric hosts other than a canonical dotted quad, which resolvers read as addresses
      {"http://127.1", nullptr, 0},
      {"http://2130706433", nullptr, 0},
      {"http://0x7f.0.0.1", nullptr, 0},
      {"http://127.0.0.01", nullptr, 0},
      {"http://127.0.0.256", nullptr, 0},
      {"http://1.2.3.4.5", nullptr, 0},
      {"http://0x7f000001", nullptr, 0},
      {"http://h.0x1", nullptr, 0},
      {"http://h.example1", "h.example1", 80},
      {"http://1.example", "1.example", 80},
      // schemes
      {"HTTP://h.example", nullptr, 0},
      {"ftp://h.example", nullptr, 0},
      {"h.example", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto origin = parse_directory_origin(c.url);
    if (!c.host) {
      EXPECT_FALSE(origin) << c.url;
      continue;
    }
    ASSERT_TRUE(origin) << c.url;
    EXPECT_EQ(origin->host, c.host) << c.url;
    EXPECT_EQ(origin->port, c.port) << c.url;
    EXPECT_EQ(origin->https, std::string_view(c.url).starts_with("https:")) << c.url;
  }
  // The announcement's own reading: trailing slashes go first, then the url must be an origin.
  for (const char* url : {"http://h.example/instance#", "http://h.example?", "http://a@h.example"}) {
    EXPECT_FALSE(read_announcement(announce(json::Value{{"url", url}}))) << url;
  }
  EXPECT_TRUE(read_announcement(announce(json::Value{{"url", "http://h.example:81///"}})));
}

TEST(ReadAnnouncement, NormalisesEachField) {
  const std::string long_id(70, 'x');
  const auto a =
      read_announcement(announce(parse(R"({"id": "  )" + long_id + R"(  ", "url": " http://h.example//// "})")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->card.id, std::string(64, 'x'));
  EXPECT_EQ(a->card.url, "http://h.example");
  EXPECT_EQ(a->card.name, "Kovra Server");
  EXPECT_EQ(a->card.access, "public");
  EXPECT_EQ(a->card.members, 0);
  EXPECT_FALSE(a->card.icon);
  EXPECT_FALSE(a->card.iconType);
  EXPECT_EQ(read_announcement(announce(parse(R"({"key": " 1234567890123456 "})")))->key, " 1234567890123456 ");

  struct Case {
    const char* extra;
    std::string Entry::*field;
    const char* want;
  };
  const std::string sixty = std::string(59, 'n') + "\u00e7";
  const Case texts[] = {
      {R"({"name": "   "})", &Entry::name, ""},
      {R"({"name": 5})", &Entry::name, "Kovra Server"},
      {R"({"name": "\u00a0Ad\u3000"})", &Entry::name, "Ad"},
      {R"({"description": "  açıklama "})", &Entry::description, "açıklama"},
      {R"({"version": " 1.0.9 "})", &Entry::version, "1.0.9"},
      {R"({"access": "private"})", &Entry::access, "private"},
      {R"({"access": "PRIVATE"})", &Entry::access, "public"},
      {R"({"access": " private"})", &Entry::access, "public"},
  };
  for (const auto& c : texts) {
    const auto got = read_announcement(announce(parse(c.extra)));
    ASSERT_TRUE(got) << c.extra;
    EXPECT_EQ(got->card.*c.field, c.want) << c.extra;
  }
  const auto cut = read_announcement(announce(json::Value{{"name", sixty + "yyy"}, {"version", std::string(40, 'v')}}));
  EXPECT_EQ(cut->card.name, sixty);
  EXPECT_EQ(cut->card.version, std::string(32, 'v'));
  EXPECT_EQ(read_announcement(announce(json::Value{{"description", std::string(401, 'd')}}))->card.description.size(),
            400u);
}

TEST(ReadAnnouncement, CountsCodeHashesAndIcons) {
  struct Count {
    const char* value;
    std::int64_t want;
  };
  const Count counts[] = {{"12", 12},
                          {"-5", 0},
                          {"0", 0},
                          {"12.5", 0},
                          {"12.0", 0},
                          {"1e2", 0},
                          {"\"12\"", 0},
                          {"9223372036854775807", INT64_MAX},
                          {"9223372036854775808", 0},
                          {"null", 0}};
  for (const auto& c : counts) {
    const auto a = read_announcement(
        announce(parse(std::string(R"({"members": )") + c.value + R"(, "online": )" + c.value + "}")));
    EXPECT_EQ(a->card.members, c.want) << c.value;
    EXPECT_EQ(a->card.online, c.want) << c.value;
  }

  const std::string hash64(64, 'f');
  EXPECT_EQ(read_announcement(announce(json::Value{{"codeHash", hash64}}))->card.codeHash, hash64);  // also when public
  EXPECT_FALSE(read_announcement(announce(json::Value{{"codeHash", std::string(63, 'f')}}))->card.codeHash);
  EXPECT_FALSE(read_announcement(announce(json::Value{{"codeHash", std::string(65, 'f')}}))->card.codeHash);

  struct Icon {
    std::string icon;
    bool kept;
  };
  const Icon icons[] = {
      {std::string(368640, 'A'), true},
      {std::string(368644, 'A'), false},
      {"", true},
      {"aGk=", true},
      {"aGk", false},   // padding missing
      {"aGl=", false},  // spare bits set
      {"aG k=", false},
      {"aGk-", false},  // the URL-safe alphabet
  };
  for (const auto& c : icons) {
    const auto a = read_announcement(announce(json::Value{{"icon", c.icon}}));
    EXPECT_EQ(a->card.icon.has_value(), c.kept) << c.icon.substr(0, 12) << " (" << c.icon.size() << ")";
  }
  for (const auto& [type, kept] : std::vector<std::pair<std::string, bool>>{
           {"image/png", true}, {"image/gif", true}, {"image/svg+xml", false}, {"IMAGE/PNG", false}}) {
    EXPECT_EQ(read_announcement(announce(json::Value{{"iconType", type}}))->card.iconType.has_value(), kept) << type;
  }
}

TEST(IconBase64, StrictCanonicalPaddedStandardAlphabet) {
  using account_codec::B64Padding;
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},          {"YQ==", "a"},         {"YWI=", "ab"},    {"YWJj", "abc"},
      {"YR==", nullptr}, {"YWJ=", nullptr},     {"YQ=", nullptr},  {"YQ", nullptr},
      {"Y===", nullptr}, {"YQ==YQ==", nullptr}, {"=YQ=", nullptr}, {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", nullptr}, {"YW\nJj", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = account_codec::b64_decode(c.text, account_codec::B64_STD, B64Padding::required);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// --- the store's file -----------------------------------------------------------------------

constexpr const char* RECORD = R"({"id": "sunucu-1", "keyHash": "h", "name": "Ad", "description": "", "url": "http://a",
  "access": "public", "codeHash": null, "version": "1", "members": 3, "online": 1, "icon": null, "iconType": null,
  "firstSeen": 10, "lastSeen": 20, "verified": true, "verifiedAt": 15, "verifiedUrl": "http://a"})";

std::string record(const std::string& replace_from, const std::string& replace_to) {
  std::string r = RECORD;
  const auto at = r.find(replace_from);
  EXPECT_NE(at, std::string::npos) << replace_from;
  return r.replace(at, replace_from.size(), replace_to);
}

TEST(LoadDirectoryStore, ReadsAWellFormedFileAndTheLastOfARepeatedId) {
  TempDir dir;
  EXPECT_TRUE(load_directory_store(dir.path())->entries.empty());  // no file
  const std::string second = record(R"("name": "Ad")", R"("name": "İkinci")");
  test_support::write_file(dir / "directory.json", " \n\t[" + std::string(RECORD) + ",\r\n" + second + "]  \n");
  auto store = load_directory_store(dir.path());
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(store->entries.at("sunucu-1").name, "İkinci");
  EXPECT_FALSE(store->set_aside_pending);

  // codeHash, icon and iconType may be absent; other keys are ignored.
  std::string minimal = record(R"("codeHash": null, )", "");
  minimal = minimal.replace(minimal.find(R"("icon": null, "iconType": null,)"), 31, R"("extra": [1],)");
  test_support::write_file(dir / "directory.json", "[" + minimal + "]");
  store = load_directory_store(dir.path());
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_FALSE(store->entries.at("sunucu-1").codeHash);
  EXPECT_FALSE(store->entries.at("sunucu-1").icon);
}

TEST(LoadDirectoryStore, AnyFaultGivesAnEmptyStoreAndTheFileIsSetAsideBeforeTheFirstSave) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"byte-order mark", "\xEF\xBB\xBF[" + std::string(RECORD) + "]"},
      {"trailing text", "[" + std::string(RECORD) + "] x"},
      {"duplicate key", "[" + record(R"("version": "1")", R"("version": "1", "version": "2")") + "]"},
      {"fraction", "[" + record(R"("members": 3)", R"("members": 3.5)") + "]"},
      {"exponent", "[" + record(R"("members": 3)", R"("members": 3e0)") + "]"},
      {"beyond 64 bits", "[" + record(R"("members": 3)", R"("members": 9223372036854775808)") + "]"},
      {"no verified", "[" + record(R"("verified": true, )", "") + "]"},
      {"verified as text", "[" + record(R"("verified": true)", R"("verified": "true")") + "]"},
      {"one bad record of two", "[" + std::string(RECORD) + ", " + record(R"("id": "sunucu-1")", R"("id": 1)") + "]"},
      {"an array record", R"([["sunucu-1"]])"},
      {"an object", "{}"},
      {"empty", ""},
      {"blank", " \n "},
  };
  for (const auto& [label, text] : cases) {
    TempDir dir;
    test_support::write_file(dir / "directory.json", text);
    LogCapture log;
    auto store = load_directory_store(dir.path());
    EXPECT_TRUE(store->entries.empty()) << label;
    EXPECT_TRUE(store->set_aside_pending) << label;
    EXPECT_NE(log.text().find("okunamadı"), std::string::npos) << label;
    EXPECT_EQ(test_support::read_file(dir / "directory.json"), text) << label;  // untouched until a save

    store->entries.emplace("yeni-sunucu", entry("yeni-sunucu", "Yeni", 1));
    save_directory_store(*store);
    std::vector<std::filesystem::path> aside;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      if (f.path().filename().string().starts_with("directory.json.unreadable-")) aside.push_back(f.path());
    }
    ASSERT_EQ(aside.size(), 1u) << label;
    EXPECT_EQ(test_support::read_file(aside[0]), text) << label;
    EXPECT_EQ(load_directory_store(dir.path())->entries.size(), 1u) << label;
    // A second save leaves the set-aside file alone.
    save_directory_store(*store);
    EXPECT_EQ(test_support::read_file(aside[0]), text) << label;
  }
}

TEST(SaveDirectoryStore, NothingIsWrittenWhenTheBadFileCannotBeSetAside) {
  TempDir dir;
  test_support::write_file(dir / "directory.json", "bozuk");
  auto store = load_directory_store(dir.path());
  // A folder this process may read but not write (root writes anywhere: it saves as nobody).
  ::chmod(dir.path().c_str(), 0555);
  LogCapture log;
  store->entries.emplace("yeni-sunucu", entry("yeni-sunucu", "Yeni", 1));
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  save_directory_store(*store);
  save_directory_store(*store);  // later saves write nothing either
  if (as_root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_TRUE(store->saving_disabled);
  EXPECT_NE(log.text().find("ERROR"), std::string::npos) << log.text();
  save_directory_store(*store);
  EXPECT_EQ(test_support::read_file(dir / "directory.json"), "bozuk");
  EXPECT_FALSE(std::filesystem::exists(dir / "directory.json.tmp"));
}

TEST(SaveDirectoryStore, PrettyTextRoundTripsAndAFailedSaveKeepsTheMap) {
  TempDir dir;
  auto store = load_directory_store(dir.path());
  EXPECT_EQ(directory_store_text(*store), "[]");
  save_directory_store(*store);
  EXPECT_EQ(test_support::read_file(dir / "directory.json"), "[]");

  Entry e = entry("sunucu-1", "Ad \"tırnak\"\n", 20, 1, 3);
  e.codeHash = std::string(64, 'c');
  e.icon = "";
  e.verifiedUrl = "http://a";
  // Escapes past the first 64 bytes, and in the tail after the last whole 64.
  e.description = std::string(70, 'x') + "\x01" + std::string(70, 'y') + "\\" + std::string(3, 'z') + "\"";
  store->entries.emplace(e.id, e);
  save_directory_store(*store);
  const std::string text = test_support::read_file(dir / "directory.json");
  EXPECT_EQ(text, directory_store_text(*store));
  EXPECT_EQ(text.substr(0, 20), "[\n  {\n    \"id\": \"sun");
  EXPECT_NE(text.find("\n    \"name\": \"Ad \\\"tırnak\\\"\\n\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"iconType\": null,\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "\n  }\n]");
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (auto it = (*parsed)[0].begin(); it != (*parsed)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "keyHash", "name", "description", "url", "access", "codeHash",
                                            "version", "members", "online", "icon", "iconType", "firstSeen", "lastSeen",
                                            "verified", "verifiedAt", "verifiedUrl"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "directory.json.tmp"));
  EXPECT_EQ(load_directory_store(dir.path())->entries, store->entries);
  EXPECT_EQ(std::filesystem::status(dir / "directory.json").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  // A folder in place of the temporary file: the save fails, the map keeps its entries, and the
  // next save that can write brings the file up to date.
  std::filesystem::create_directory(dir / "directory.json.tmp");
  store->entries.emplace("sunucu-2", entry("sunucu-2", "İki", 30));
  save_directory_store(*store);
  EXPECT_EQ(test_support::read_file(dir / "directory.json"), text);
  std::filesystem::remove(dir / "directory.json.tmp");
  save_directory_store(*store);
  EXPECT_EQ(load_directory_store(dir.path())->entries.size(), 2u);
}

// The file's bytes, fixed: two blanks a level, keys in declaration order, strings escaped as the
// JSON writer escapes them (other characters as they are), integers in plain digits.
TEST(SaveDirectoryStore, FileTextOfEveryKindOfField) {
  TempDir dir;
  auto store = load_directory_store(dir.path());
  Entry a = entry("a", "Çay \"demli\"\t\x7f/", -9223372036854775807 - 1, 0, 9223372036854775807);
  a.description = "satır\nsonu \\ \xE2\x80\xA8";
  a.access = "private";
  a.codeHash = "\x1f";
  a.version = "";
  a.icon = "iVBORw0KGgo=";
  a.iconType = "image/png";
  a.firstSeen = -1;
  a.verified = true;
  a.verifiedAt = 1767323045;
  a.verifiedUrl = "https://ö.example";
  Entry b = entry("b", "", 0);
  b.icon = "a\"b";
  store->entries.emplace(a.id, a);
  store->entries.emplace(b.id, b);
  save_directory_store(*store);
  const std::string a_text = "  {\n"
                             "    \"id\": \"a\",\n"
                             "    \"keyHash\": \"" +
                             std::string(64, 'a') +
                             "\",\n"
                             "    \"name\": \"Çay \\\"demli\\\"\\t\x7f/\",\n"
                             "    \"description\": \"satır\\nsonu \\\\ \xE2\x80\xA8\",\n"
                             "    \"url\": \"http://127.0.0.1:1\",\n"
                             "    \"access\": \"private\",\n"
                             "    \"codeHash\": \"\\u001f\",\n"
                             "    \"version\": \"\",\n"
                             "    \"members\": 9223372036854775807,\n"
                             "    \"online\": 0,\n"
                             "    \"icon\": \"iVBORw0KGgo=\",\n"
                             "    \"iconType\": \"image/png\",\n"
                             "    \"firstSeen\": -1,\n"
                             "    \"lastSeen\": -9223372036854775808,\n"
                             "    \"verified\": true,\n"
                             "    \"verifiedAt\": 1767323045,\n"
                             "    \"verifiedUrl\": \"https://ö.example\"\n"
                             "  }";
  const std::string b_text = "  {\n"
                             "    \"id\": \"b\",\n"
                             "    \"keyHash\": \"" +
                             std::string(64, 'a') +
                             "\",\n"
                             "    \"name\": \"\",\n"
                             "    \"description\": \"\",\n"
                             "    \"url\": \"http://127.0.0.1:1\",\n"
                             "    \"access\": \"public\",\n"
                             "    \"codeHash\": null,\n"
                             "    \"version\": \"\",\n"
                             "    \"members\": 0,\n"
                             "    \"online\": 0,\n"
                             "    \"icon\": \"a\\\"b\",\n"
                             "    \"iconType\": null,\n"
                             "    \"firstSeen\": 0,\n"
                             "    \"lastSeen\": 0,\n"
                             "    \"verified\": false,\n"
                             "    \"verifiedAt\": 0,\n"
                             "    \"verifiedUrl\": \"\"\n"
                             "  }";
  const std::string text = test_support::read_file(dir / "directory.json");
  // The map's order decides which entry comes first.
  const bool a_first = store->entries.begin()->first == "a";
  EXPECT_EQ(text, "[\n" + (a_first ? a_text + ",\n" + b_text : b_text + ",\n" + a_text) + "\n]");
  EXPECT_EQ(directory_store_text(*store), text);
}

// A save that cannot write the temporary file (a full disk) or cannot put it in place leaves
// directory.json as it was and no temporary file, and is logged once however often it fails; the
// next save that can write brings the file up to date.
TEST(SaveDirectoryStore, AFailedSaveKeepsTheFileLeavesNoTemporaryFileAndIsLogged) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fail, mend;
  };
  const Case cases[] = {
      // the temporary file opens, and every write to it fails with ENOSPC
      {"the disk is full",
       [](const fs::path& dir) {
         if (!fs::is_symlink(dir / "directory.json.tmp")) fs::create_symlink("/dev/full", dir / "directory.json.tmp");
       },
       [](const fs::path&) {}},
      {"the file cannot be replaced",
       [](const fs::path& dir) {
         if (fs::exists(dir / "kept.json")) return;
         fs::rename(dir / "directory.json", dir / "kept.json");
         fs::create_directories(dir / "directory.json" / "inside");
       },
       [](const fs::path& dir) {
         fs::remove_all(dir / "directory.json");
         fs::rename(dir / "kept.json", dir / "directory.json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = load_directory_store(dir.path());
    store->entries.emplace("sunucu-1", entry("sunucu-1", "Bir", 10));
    save_directory_store(*store);
    const std::string saved = test_support::read_file(dir / "directory.json");

    LogCapture log;
    for (const char* id : {"sunucu-2", "sunucu-3"}) {
      c.fail(dir.path());
      store->entries.emplace(id, entry(id, id, 20));
      save_directory_store(*store);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "directory.json.tmp"))) << id;
    }
    c.mend(dir.path());
    EXPECT_EQ(test_support::read_file(dir / "directory.json"), saved);
    EXPECT_EQ(store->entries.size(), 3u) << "the map keeps the changes";

    save_directory_store(*store);
    EXPECT_EQ(load_directory_store(dir.path())->entries, store->entries);
    const std::string text = log.text();
    const auto first = text.find("ERROR");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("directory.json yazılamadı ("), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR", first + 1), std::string::npos) << "one line for the run of failures: " << text;
    EXPECT_NE(text.find("directory.json yeniden yazıldı"), std::string::npos) << text;
  }
}

// Every save after a change writes the changed entries anew and the others as kept: the file
// equals the text built afresh from the map, and loads back as the map.
TEST(SaveDirectoryStore, ChangedReplacedPrunedAndRemovedEntriesAreWrittenAnew) {
  const std::int64_t now = 2'000'000'000;
  const auto seeded = [&] {
    Entry with_icon = entry("simgeli", "Simgeli", now - 10, 2, 5);
    with_icon.icon = std::string(300, 'Q') + "==";
    with_icon.iconType = "image/png";
    Entry escaped = entry("kacisli", "Ad \"tırnak\"", now - 20);
    escaped.icon = "el ile\n\"yazılmış\"";
    return std::vector<Entry>{with_icon, escaped, entry("sade", "Sade", now - 30),
                              entry("eski", "Eski", now - 1'209'600)};
  };
  const auto change = [](DirectoryStore& store, const std::string& id, auto edit) {
    directory_entry_changed(store, id);
    edit(store.entries.at(id));
  };
  const std::vector<std::pair<const char*, std::function<void(DirectoryStore&)>>> cases = {
      {"a text before the icon",
       [&](DirectoryStore& s) { change(s, "simgeli", [](Entry& e) { e.name = "Yeni \\ ad"; }); }},
      {"a field after the icon",
       [&](DirectoryStore& s) {
         change(s, "simgeli", [&](Entry& e) { e.verified = true, e.verifiedAt = now, e.verifiedUrl = e.url; });
       }},
      {"another icon", [&](DirectoryStore& s) { change(s, "simgeli", [](Entry& e) { e.icon = "QUJD"; }); }},
      {"an icon that needs escapes",
       [&](DirectoryStore& s) { change(s, "simgeli", [](Entry& e) { e.icon = "\"" + *e.icon; }); }},
      {"no icon any more", [&](DirectoryStore& s) { change(s, "simgeli", [](Entry& e) { e.icon.reset(); }); }},
      {"an escaped icon made plain",
       [&](DirectoryStore& s) { change(s, "kacisli", [](Entry& e) { e.icon = "QUJD"; }); }},
      {"an icon where there was none",
       [&](DirectoryStore& s) { change(s, "sade", [](Entry& e) { e.icon = "QUJD"; }); }},
      {"replaced under its id",
       [&](DirectoryStore& s) {
         directory_entry_changed(s, "sade");
         s.entries.insert_or_assign("sade", entry("sade", "Başka", now, 9, 9));
       }},
      {"removed",
       [&](DirectoryStore& s) {
         s.entries.erase("kacisli");
         directory_entry_changed(s, "kacisli");
       }},
      {"removed and its id announced again",
       [&](DirectoryStore& s) {
         s.entries.erase("simgeli");
         directory_entry_changed(s, "simgeli");
         s.entries.emplace("simgeli", entry("simgeli", "Yeniden", now));
       }},
      {"pruned", [&](DirectoryStore& s) { EXPECT_EQ(prune_directory_entries(s, now), 1u); }},
      {"a new entry", [&](DirectoryStore& s) { s.entries.emplace("yeni", entry("yeni", "Yeni", now)); }},
  };
  for (const auto& [label, apply] : cases) {
    TempDir dir;
    auto store = load_directory_store(dir.path());
    for (const auto& e : seeded()) store->entries.emplace(e.id, e);
    save_directory_store(*store);
    EXPECT_EQ(test_support::read_file(dir / "directory.json"), directory_store_text(*store)) << label;
    apply(*store);
    save_directory_store(*store);
    save_directory_store(*store);  // a save with nothing changed writes the same
    EXPECT_EQ(test_support::read_file(dir / "directory.json"), directory_store_text(*store)) << label;
    EXPECT_EQ(load_directory_store(dir.path())->entries, store->entries) << label;
  }
}

// --- listing -----------------------------------------------------------------------------------

TEST(DirectoryTimes, LiveAndPruneEdges) {
  const std::int64_t now = 2'000'000'000;
  EXPECT_TRUE(entry_is_live(entry("a", "", now - 719), now));
  EXPECT_FALSE(entry_is_live(entry("a", "", now - 720), now));
  EXPECT_TRUE(entry_is_live(entry("a", "", now + 5000), now));

  DirectoryStore store;
  for (auto [id, seen] : std::vector<std::pair<std::string, std::int64_t>>{
           {"kalir", now - 1209599}, {"gider", now - 1209600}, {"eski", 0}, {"gelecek", now + 99999}}) {
    store.entries.emplace(id, entry(id, id, seen));
  }
  EXPECT_EQ(prune_directory_entries(store, now), 2u);
  EXPECT_EQ(store.entries.count("kalir") + store.entries.count("gelecek"), 2u);
  EXPECT_EQ(prune_directory_entries(store, now), 0u);
}

TEST(CompareDirectoryEntries, LiveThenOnlineThenMembersThenLowerCasedName) {
  const std::int64_t now = 1'000'000;
  struct Case {
    Entry a;
    Entry b;
    int want;
  };
  const Case cases[] = {
      {entry("1", "z", now - 100, 0), entry("2", "a", now - 800, 50), -1},
      {entry("1", "a", now - 800, 50), entry("2", "z", now - 100, 0), 1},
      {entry("1", "z", now - 1, 5), entry("2", "a", now - 1, 4), -1},
      {entry("1", "z", now - 1, 5, 1), entry("2", "a", now - 1, 5, 2), 1},
      {entry("1", "alpha", now - 1), entry("2", "Beta", now - 1), -1},
      {entry("1", "ab", now - 1), entry("2", "abc", now - 1), -1},
      {entry("1", "Zeta", now - 1), entry("2", "éclair", now - 1), -1},  // code points, not collation
      {entry("1", "ALPHA", now - 900), entry("2", "alpha", now - 800), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_directory_entries(c.a, c.b, now), c.want) << c.a.name << " / " << c.b.name;
  }
}

TEST(DirectorySearch, LowerCasesLikePythonStrLower) {
  // The lower-cased forms are those of Python's str.lower().
  struct Case {
    const char* q;
    const char* lowered;
  };
  const Case lowered[] = {{"  İstanbul\u3000", "i\u0307stanbul"},
                          {"ISTANBUL", "istanbul"},
                          {"ΣΑΣ ΟΔΟΣ", "\u03c3\u03b1\u03c2 \u03bf\u03b4\u03bf\u03c2"},
                          {"ẞ", "ß"},
                          {"ǅ", "ǆ"},
                          {"   ", ""}};
  for (const auto& c : lowered) EXPECT_EQ(directory_search_text(c.q), c.lowered) << c.q;

  Entry e = entry("1", "İstanbul Sunucusu", 0);
  e.description = "Oyun GELİŞTİRİCİLERİ";
  struct Match {
    const char* q;
    bool found;
  };
  const Match matches[] = {{"", true},
                           {"   ", true},
                           {"istanbul", false},
                           {"İstanbul", true},
                           {"SUNUCU", true},
                           {"cusu", true},
                           {"geli\u0307şti\u0307ri\u0307ci\u0307", true},
                           {"geliştirici", false},
                           {"yok", false}};
  for (const auto& m : matches) EXPECT_EQ(directory_entry_matches(e, directory_search_text(m.q)), m.found) << m.q;
}

// --- identity checks and logs ----------------------------------------------------------------

TEST(InstanceAnswerConfirms, OnlyA2xxObjectWithTheVeryId) {
  struct Case {
    int status;
    const char* body;
    bool confirmed;
  };
  const Case cases[] = {
      {200, R"({"id":"sunucu-1","name":"x"})", true},
      {204, R"({"id":"sunucu-1"})", true},
      {299, R"({"id":"sunucu-1"})", true},
      {300, R"({"id":"sunucu-1"})", false},
      {404, R"({"id":"sunucu-1"})", false},
      {200, R"({"id":123})", false},
      {200, R"({"id":"SUNUCU-1"})", false},
      {200, R"({"name":"sunucu-1"})", false},
      {200, R"(["sunucu-1"])", false},
      {200, "<html>sunucu-1</html>", false},
      {200, R"({"id":"sunucu-1"} x)", false},
      {200, "", false},
  };
  for (const auto& c : cases) {
    platform::httpclient::Response answer;
    answer.status = c.status;
    answer.body = c.body;
    EXPECT_EQ(instance_answer_confirms(answer, "sunucu-1"), c.confirmed) << c.status << " " << c.body;
  }
}

TEST(PercentEncodeSegment, HexIdsStayAndEverythingElseIsEscaped) {
  EXPECT_EQ(platform::http::percent_encode_segment("0a1b2c3d-4e5f"), "0a1b2c3d-4e5f");
  EXPECT_EQ(platform::http::percent_encode_segment("a/b?c#d e%ç"), "a%2Fb%3Fc%23d%20e%25%C3%A7");
}

}  // namespace
}  // namespace kovra
