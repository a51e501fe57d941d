/*
 * Checks the rules that turn a feed into a download: which version texts are valid, which offers
 * outrank the running version, how addresses join, and which file is chosen and under what cache
 * name. Most tests run a table of inputs through one function and compare the exact result or
 * error. The address tests build a base folder first and resolve entries against it, as
 * `resolve_files` does with a feed's list. The last tests cover the order of checks in
 * `create_updater` and the recognition of network errors by their text.
 */
#include "updater/feed.h"

#include "updater/updater.h"

#include <gtest/gtest.h>

namespace {

using namespace kovra::updater;

// `std::get` throws when the address is refused, so a mistake in a test's own base address fails
// that test at once.
Url base_of(const std::string& address) { return std::get<Url>(new_base_url(address)); }

// The digest only has to be present: resolving checks that an entry has one, not that it matches
// any file.
UpdateFileInfo entry(std::string url) {
  UpdateFileInfo f;
  f.url = std::move(url);
  f.sha512 = "x";
  return f;
}

ResolvedUpdateFile resolved(const std::string& url) {
  const Url base = base_of("http://127.0.0.1:4000/updates/server/");
  return {entry(url), std::get<Url>(new_url_from_base(url, base, false))};
}

TEST(UpdaterVersions, RunningAndOfferedVersionTexts) {
  const std::string long_valid = "1.0.9-" + std::string(250, 'a');  // 256 bytes
  // One lowercase `v` and surrounding white space, including U+00A0 and U+3000, are accepted.
  // Leading zeros are refused in the three numbers and in numeric pre-release parts, but allowed
  // in build metadata such as `007`. Each number must fit in 64 unsigned bits, so
  // 18446744073709551615 passes and one more does not. The length limit applies before trimming.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"1.0.9", true},
      {"v1.0.9", true},
      {" 1.0.9\t", true},
      {"\u00a01.0.9\u3000", true},
      {"V1.0.9", false},
      {"vv1.0.9", false},
      {"1.0", false},
      {"1.0.9.1", false},
      {"01.0.9", false},
      {"1.0.9-01", false},
      {"", false},
      {"1.0.9-beta.1+build.007", true},
      {long_valid, true},
      {" " + long_valid, false},  // 257 bytes, even though trimming would fit
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_text(c.text).has_value(), c.valid) << c.text;
}

TEST(UpdaterVersions, AnOfferMustRankAboveTheRunningVersion) {
  const Version running = *parse_semver("1.0.0");
  // The offer must be strictly higher. Build metadata does not count, so `1.0.0+build.7` equals
  // the running 1.0.0, and a pre-release ranks below its release. An offer that cannot be parsed
  // is an error, not a plain "no update".
  const struct {
    const char* offered;
    std::variant<bool, UpdaterError> want;
  } cases[] = {
      {"1.0.1", true},
      {"v2.0.0", true},
      {" 2.0.0 ", true},
      {"1.0.0+build.7", false},
      {"1.0.0-rc.1", false},
      {"0.9.9", false},
      {"1.2",
       make_error(ErrorKind::InvalidVersion,
                  "This file could not be downloaded, or the latest version (from update server) does not have a "
                  "valid semver version: \"1.2\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(is_update_available(running, c.offered), c.want) << c.offered;
  // The reverse of the `rc.1` row above: a release outranks its own pre-release.
  EXPECT_EQ(is_update_available(*parse_semver("1.0.0-rc.1"), "1.0.0"), (std::variant<bool, UpdaterError>(true)));
}

TEST(UpdaterFeedAddress, BaseFolderAndChannelFileAddress) {
  // The closing slash matters: without it, joining `latest.yml` would replace the last segment,
  // `server`, instead of adding to it.
  EXPECT_EQ(base_of("http://127.0.0.1:4000/updates/server").href, "http://127.0.0.1:4000/updates/server/");
  const Url base = base_of("http://127.0.0.1:4000/updates/server/");
  EXPECT_EQ(std::get<Url>(new_url_from_base("latest.yml", base, false)).href,
            "http://127.0.0.1:4000/updates/server/latest.yml");
  const std::string with_token = std::get<Url>(new_url_from_base("latest.yml", base, true)).href;
  // The token depends on the time, so only the part before it can be compared.
  EXPECT_EQ(with_token.rfind("http://127.0.0.1:4000/updates/server/latest.yml?noCache=", 0), 0u) << with_token;
  // A base with its own query keeps it for every address, and no token is added.
  const Url queried = base_of("http://127.0.0.1:4000/u/?a=1");
  // The base's query replaces the one in the relative address: `?b=2` is dropped and `?a=1`
  // stands.
  EXPECT_EQ(std::get<Url>(new_url_from_base("latest.yml?b=2", queried, true)).href,
            "http://127.0.0.1:4000/u/latest.yml?a=1");

  // An address without a scheme. Only the start of the message is compared, leaving the parser's
  // reason open.
  const auto bad = new_base_url("127.0.0.1:8080/updates");
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(bad));
  EXPECT_EQ(std::get<UpdaterError>(bad).kind, ErrorKind::Parse);
  EXPECT_EQ(std::get<UpdaterError>(bad).message.rfind("Geçersiz güncelleme adresi 127.0.0.1:8080/updates: ", 0), 0u);
}

TEST(UpdaterFeedAddress, FilesResolveOnlyInsideTheFeedFolder) {
  const Url base = base_of("http://127.0.0.1:4000/updates/server/");
  // The decision is made on the resolved address, which must share scheme, host and port with the
  // base and lie below its folder. Encoded dots count as dots: in `a/%2E%2e/../../x.exe` the first
  // step up leaves `a`, the next two leave `server` and `updates`, ending at `/x.exe`.
  // `/updates/server-other/` shares the folder's text but is not inside it, and the folder itself
  // is not a file.
  const struct {
    const char* url;
    const char* resolved;  // nullptr: refused
  } cases[] = {
      {"Setup-1.0.10.exe", "http://127.0.0.1:4000/updates/server/Setup-1.0.10.exe"},
      {"my setup.exe", "http://127.0.0.1:4000/updates/server/my%20setup.exe"},
      {"http://127.0.0.1:4000/updates/server/a.exe", "http://127.0.0.1:4000/updates/server/a.exe"},
      {"sub/a.exe", "http://127.0.0.1:4000/updates/server/sub/a.exe"},
      {"../x.exe", nullptr},
      {"%2e%2e/x.exe", nullptr},
      {"a/%2E%2e/../../x.exe", nullptr},
      {"a%2F..%2F..%2Fx.exe", nullptr},
      {"..\\x.exe", nullptr},
      {"http://127.0.0.1:4001/updates/server/a.exe", nullptr},
      {"https://127.0.0.1:4000/updates/server/a.exe", nullptr},
      {"http://evil.example/updates/server/a.exe", nullptr},
      {"//evil.example/a.exe", nullptr},
      {"/updates/server-other/a.exe", nullptr},
      {"/updates/server/", nullptr},
  };
  for (const auto& c : cases) {
    UpdateInfo info;
    info.version = "1.0.10";
    // The entry under test comes second, after a good one: a single refused entry must fail the
    // whole list, and an accepted one must keep its position.
    info.files = {entry("ok.exe"), entry(c.url)};
    const auto r = resolve_files(info, base);
    if (c.resolved) {
      ASSERT_TRUE(std::holds_alternative<std::vector<ResolvedUpdateFile>>(r)) << c.url;
      EXPECT_EQ(std::get<0>(r).at(1).url.href, c.resolved);
    } else {
      ASSERT_TRUE(std::holds_alternative<UpdaterError>(r)) << c.url;
      EXPECT_EQ(std::get<UpdaterError>(r), make_error(ErrorKind::Parse, std::string("Geçersiz dosya yolu ") + c.url +
                                                                            ": besleme klasörünün dışında"));
    }
  }
}

TEST(UpdaterFeedAddress, EntriesNeedADigestAndTheOlderFormServesWithoutFiles) {
  const Url base = base_of("http://127.0.0.1:4000/updates/server/");
  UpdateInfo info;
  info.version = "1.0.10";
  // The entry without a digest sits between two complete ones, so the error has to find it and
  // name it.
  info.files = {entry("a.exe"), UpdateFileInfo{"b.exe", std::nullopt, std::nullopt, {}, {}, false}, entry("c.exe")};
  EXPECT_EQ(std::get<UpdaterError>(resolve_files(info, base)),
            make_error(ErrorKind::MissingChecksum,
                       "Update info doesn't contain nor sha256 neither sha512 checksum: b.exe"));
  // Either digest is enough; here only the `sha2` field is set.
  info.files = {UpdateFileInfo{"only-sha2.exe", std::nullopt, "00", {}, {}, false}};
  EXPECT_TRUE(std::holds_alternative<std::vector<ResolvedUpdateFile>>(resolve_files(info, base)));

  // With no `files` list, the top-level `path` and `sha512` are turned into one entry.
  UpdateInfo older;
  older.version = "1.0.10";
  older.path = "Setup.exe";
  older.sha512 = "abc";
  const auto files = std::get<0>(resolve_files(older, base));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].info.url, "Setup.exe");
  EXPECT_EQ(files[0].info.sha512, "abc");
  // A digest without a path cannot form an entry, so this counts as having no files, and the
  // message shows the info as JSON.
  older.path.reset();
  EXPECT_EQ(std::get<UpdaterError>(resolve_files(older, base)),
            make_error(ErrorKind::NoFiles, "No files provided: {\"version\":\"1.0.10\"}"));
}

TEST(UpdaterFeedAddress, ChoosingTheInstallerAndNamingItInTheCache) {
  // The extension is matched without regard to case. The x64 file wins over the ia32 one listed
  // before it; otherwise the first match is taken, as `b.exe` is before `c.exe`.
  const struct {
    std::vector<std::string> urls;
    std::string chosen;
  } choices[] = {
      {{"a-ia32.exe", "a-x64.exe"}, "a-x64.exe"},
      {{"A.EXE"}, "A.EXE"},
      {{"a.exe.blockmap", "a.zip"}, "a.exe.blockmap"},
      {{"a.zip", "b.exe", "c.exe"}, "b.exe"},
  };
  for (const auto& c : choices) {
    std::vector<ResolvedUpdateFile> files;
    for (const auto& u : c.urls) files.push_back(resolved(u));
    EXPECT_EQ(find_file(files, "exe")->info.url, c.chosen);
  }
  EXPECT_FALSE(find_file({}, "exe").has_value());

  // The name is the last path segment after percent-decoding. An address ending in a slash has
  // none and gets `update.exe`, while `%FF`, which is not valid UTF-8, becomes U+FFFD (bytes EF BF
  // BD). A file of another type keeps its own extension.
  const struct {
    const char* url;
    const char* name;
  } names[] = {
      {"my setup.exe", "my setup.exe"},         {"%41.exe", "A.exe"}, {"sub/", "update.exe"},
      {"Setup-1.0.10.exe", "Setup-1.0.10.exe"}, {"a.zip", "a.zip"},   {"%FF.exe", "\xEF\xBF\xBD.exe"},
  };
  for (const auto& c : names) EXPECT_EQ(cache_update_file_name(resolved(c.url), "exe"), c.name) << c.url;
}

TEST(UpdaterCoreCreation, VersionFirstThenFeedAddress) {
  // Both settings start out wrong, and the version error is the one reported. Correcting the
  // version then brings out the feed error, which shows the order of the two checks.
  UpdaterSettings s;
  s.current_version = "1.0";
  s.feed_url = "nope";
  auto r = create_updater(s, nullptr);
  EXPECT_EQ(std::get<UpdaterError>(r),
            make_error(ErrorKind::InvalidVersion, "App version is not a valid semver version: \"1.0\""));
  s.current_version = " v1.0.9 ";
  EXPECT_EQ(std::get<UpdaterError>(create_updater(s, nullptr)).kind, ErrorKind::Parse);
  s.feed_url = "http://127.0.0.1:4000/updates/server";
  r = create_updater(s, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<UpdaterCore>>(r));
  // A reference into `r`, which owns the core, so `r` must not be reassigned from here on.
  const auto& core = *std::get<0>(r);
  EXPECT_EQ(core.feed_base_url.href, "http://127.0.0.1:4000/updates/server/");
  EXPECT_EQ(core.app_version, *parse_semver("1.0.9"));
  EXPECT_FALSE(core.state.update_info || core.state.downloaded || core.state.downloaded_file);
}

TEST(UpdaterErrors, NetworkMarkersInMessages) {
  // The message text alone decides, without regard to case. `version 1.404.0` therefore counts as
  // a network error too.
  const struct {
    const char* message;
    bool network;
  } cases[] = {
      {"connect econnrefused", true},  {"net::ERR_FAILED: x", true},         {"version 1.404.0", true},
      {"getaddrinfo EAI_AGAIN", true}, {"Please check update first", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_network_error(c.message), c.network) << c.message;
}

}  // namespace
