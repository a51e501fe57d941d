/*
 * Checks how a release manifest is built, read, compared and diffed. A request's file list can
 * become a manifest in three ways: build_release_manifest reads JSON values, take_release_manifest
 * empties them as it goes, and read_release_manifest works on the request's text; the tests hold
 * them to the same stored form and matching errors. Comparisons then run on that form, where
 * stored_manifest_matches on text must agree with manifest_matches on values. parse_manifest_files
 * reads a file list leniently, and diff_manifests works on such lists. Refusals are compared as
 * whole texts, status and JSON body included, so a changed message breaks a row.
 */
#include "json/in_place.h"
#include "json/json.h"
#include "releases/manifest_records.h"
#include "releases/release_manifest.h"
#include "support/api_error.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The parse result is dereferenced without a test, so the text must be valid JSON.
json::Value J(std::string_view text) { return *json::parse(text); }

// Gives a well-formed chunk hash of 64 characters: n in decimal at the end and "a" as padding, so
// 12 gives 62 times "a" and then "12". Different numbers give different hashes, as the padding is
// no digit; n must not be negative.
std::string hash_of(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), 'a') + h;
}

// The code and message of a build, or "ok".
std::string build_outcome(const json::Value& body) {
  std::string text = test_support::error_text([&] {
    build_release_manifest(body.contains("executable") ? &body["executable"] : nullptr,
                           body.contains("launchArgs") ? &body["launchArgs"] : nullptr,
                           body.contains("files") ? &body["files"] : nullptr);
  });
  return text;
}

// Both arguments are JSON source pasted in as they stand: files is the inside of the list, and exe
// includes its quotes. with_files("5") therefore makes a list holding the number 5.
std::string with_files(const std::string& files, const std::string& exe = "\"a.exe\"") {
  return R"({"executable":)" + exe + R"(,"files":[)" + files + "]}";
}

const std::string H0 = hash_of(0);
const std::string H1 = hash_of(1);
// Built from H0, so it must stay below it: objects like these are initialized in the order of
// their definitions.
const std::string EXE = R"({"path":"a.exe","size":1,"chunks":[")" + H0 + R"("]})";

TEST(NormalizeManifestPath, AppliesThePathRules) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  };
  // The inputs are JSON source, so "a\\b" is a path with one backslash, which becomes a slash;
  // "\\a" is refused just as "/a" is. A segment may start with a blank but not end in a blank or a
  // dot. Device names are refused whatever their case and also with an extension, while com0 and
  // console are ordinary names.
  const std::vector<Case> cases = {
      {R"("a\\b")", "a/b"},
      {R"("Dir/ x.bin")", "Dir/ x.bin"},
      {R"("çalış/ğ.txt")", "çalış/ğ.txt"},
      {R"("com0/console")", "com0/console"},
      {R"("")", nullptr},
      {R"("a//b")", nullptr},
      {R"("a/")", nullptr},
      {R"("./a")", nullptr},
      {R"("a/../b")", nullptr},
      {R"("a/b.")", nullptr},
      {R"("a /b")", nullptr},
      {R"("/a")", nullptr},
      {R"("\\a")", nullptr},
      {R"("C:/x.exe")", nullptr},
      {R"("a\tb")", nullptr},
      {R"("a\"b")", nullptr},
      {R"("a*b")", nullptr},
      {R"("a<b")", nullptr},
      {R"("a>b")", nullptr},
      {R"("a?b")", nullptr},
      {R"("a|b")", nullptr},
      {R"("CON")", nullptr},
      {R"("x/nul.txt")", nullptr},
      {R"("Com1.log")", nullptr},
      {R"("LPT9")", nullptr},
      {"5", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    const json::Value v = J(c.in);
    auto got = normalize_manifest_path(&v);
    if (c.out) {
      EXPECT_EQ(got.value_or("<none>"), c.out) << c.in;
    } else {
      // got is dereferenced in the message alone, which is built when the check fails, that is,
      // when a path is present.
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    }
  }
  EXPECT_FALSE(normalize_manifest_path(nullptr));
}

TEST(NormalizeManifestPath, LimitsAtTheirEdges) {
  const auto ok = [](const std::string& text) {
    const json::Value v = text;
    return normalize_manifest_path(&v).has_value();
  };
  // UTF-16 units: "ğ" is one unit, U+1F600 two.
  const std::string seg255 = std::string(254, 'x') + "ğ";
  // 255 units but 256 bytes, as "ğ" takes two bytes in UTF-8, so a limit counted in bytes would
  // refuse it.
  EXPECT_TRUE(ok(seg255));
  EXPECT_FALSE(ok(seg255 + "x"));
  // 254 units and a surrogate pair make 256; counted in code points it would be 255 and pass.
  EXPECT_FALSE(ok(std::string(254, 'x') + "\U0001F600"));
  // Five segments: four of 255 and 254, 1, with four slashes: 1,024 units.
  const std::string s255(255, 'a');
  // 3 x 255 + 254 + 1 and four slashes make 1,024. No segment is over its own limit, and the "a"
  // added below only lengthens the last one to two characters, so the refusal there comes from the
  // total.
  const std::string p1024 = s255 + "/" + s255 + "/" + s255 + "/" + std::string(254, 'a') + "/b";
  ASSERT_EQ(p1024.size(), 1024u);
  ASSERT_NE(p1024.back(), '/');
  EXPECT_TRUE(ok(p1024));
  EXPECT_FALSE(ok(p1024 + "a"));
  // The loop adds 63 segments to the first, which makes 64; one more is refused although the path
  // is just 129 characters long.
  std::string s64 = "a";
  for (int i = 1; i < 64; ++i) s64 += "/a";
  EXPECT_TRUE(ok(s64));
  EXPECT_FALSE(ok(s64 + "/a"));
}

TEST(ChannelAndVersion, FollowTheirRules) {
  struct Case {
    const char* text;
    bool channel;
    bool version;
  };
  // A channel name may hold a blank and letters outside ASCII and passes at 24 characters. A
  // version may hold neither, but takes ".", "+" and "-" and passes at 40. The row of "ç" is
  // longer than 24 bytes, so the channel's limit does not count bytes. A leading underscore or
  // blank is refused by both, and so is a line feed at the end.
  const Case cases[] = {
      {"stable", true, true},
      {"Kararlı sürüm", true, false},
      {"1.2.3+build-4", false, true},
      {"٣beta", true, false},
      {"_beta", false, false},
      {" beta", false, false},
      {"beta\n", false, false},
      {"", false, false},
      {"abcdefghijklmnopqrstuvwx", true, true},
      {"abcdefghijklmnopqrstuvwxy", false, true},
      {"çççççççççççççççççççççççç", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_channel_name(c.text), c.channel) << c.text;
    EXPECT_EQ(is_valid_version(c.text), c.version) << c.text;
  }
  EXPECT_TRUE(is_valid_version(std::string(40, '1')));
  EXPECT_FALSE(is_valid_version(std::string(41, '1')));
}

TEST(BuildReleaseManifest, AnswersTheFirstFailure) {
  // Judged after the entries: other rows list no a.exe either, such as the one holding 5, yet are
  // answered for their bad entry.
  const std::string exe_missing =
      R"(400 {"code":"MANIFEST_EXECUTABLE_MISSING","message":"Başlatılacak dosya listede yok."})";
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Echoed paths look like JavaScript's conversion to text: a missing path shows as undefined and
  // a list as its items joined by commas. A long path is cut to 120 characters. Duplicates are
  // found after slashes and case are evened out, where "İ" becomes "i" with a combining dot.
  // Without lengths the number of chunks follows from the size: 4,194,305 bytes need two chunks of
  // up to 4,194,304, so one and three are refused. The executable, unlike duplicates, has to match
  // in case.
  const std::vector<Case> cases = {
      {R"({"executable":"a.exe","files":[]})",
       R"(400 {"code":"MANIFEST_EMPTY","message":"Sürümde en az bir dosya olmalı."})"},
      {R"({"executable":"a.exe"})", R"(400 {"code":"MANIFEST_EMPTY","message":"Sürümde en az bir dosya olmalı."})"},
      {with_files(EXE, R"("a.txt")"),
       R"(400 {"code":"MANIFEST_EXECUTABLE","message":"Başlatılacak dosya .exe uzantılı geçerli bir yol olmalı."})"},
      {with_files(EXE, R"(".exe/")"),
       R"(400 {"code":"MANIFEST_EXECUTABLE","message":"Başlatılacak dosya .exe uzantılı geçerli bir yol olmalı."})"},
      {with_files("5"), R"(400 {"code":"MANIFEST_FILE","message":"Dosya kaydı geçersiz."})"},
      {with_files("null"), R"(400 {"code":"MANIFEST_FILE","message":"Dosya kaydı geçersiz."})"},
      {with_files("[]"), R"(400 {"code":"MANIFEST_PATH","message":"Geçersiz dosya yolu: undefined"})"},
      {with_files(R"({"path":null})"), R"(400 {"code":"MANIFEST_PATH","message":"Geçersiz dosya yolu: null"})"},
      {with_files(R"({"path":["a","b"]})"), R"(400 {"code":"MANIFEST_PATH","message":"Geçersiz dosya yolu: a,b"})"},
      {with_files(R"({"path":")" + std::string(130, 'x') + R"(:"})"),
       R"(400 {"code":"MANIFEST_PATH","message":"Geçersiz dosya yolu: )" + std::string(120, 'x') + R"("})"},
      {with_files(EXE + R"(,{"path":"Data\\a.bin","size":0,"chunks":[]},{"path":"data/A.BIN","size":0,"chunks":[]})"),
       R"(400 {"code":"MANIFEST_DUPLICATE","message":"Aynı yol iki kez geçiyor: data/A.BIN"})"},
      {with_files(R"({"path":"İ.bin","size":0,"chunks":[]},{"path":"i̇.bin","size":0,"chunks":[]})"),
       R"(400 {"code":"MANIFEST_DUPLICATE","message":"Aynı yol iki kez geçiyor: i̇.bin"})"},
      {with_files(R"({"path":"x","size":5.5,"chunks":[]})"),
       R"(400 {"code":"MANIFEST_SIZE","message":"Dosya boyutu geçersiz: x"})"},
      {with_files(R"({"path":"x","size":-1,"chunks":[]})"),
       R"(400 {"code":"MANIFEST_SIZE","message":"Dosya boyutu geçersiz: x"})"},
      {with_files(R"({"path":"x","size":"1","chunks":[]})"),
       R"(400 {"code":"MANIFEST_SIZE","message":"Dosya boyutu geçersiz: x"})"},
      {with_files(R"({"path":"x","size":9007199254740992,"chunks":[]})"),
       R"(400 {"code":"MANIFEST_SIZE","message":"Dosya boyutu geçersiz: x"})"},
      {with_files(R"({"path":"x","size":0})"),
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça listesi geçersiz: x"})"},
      {with_files(R"({"path":"x","size":0,"chunks":[],"lengths":null})"),
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça uzunlukları parça sayısıyla uyuşmuyor: x"})"},
      {with_files(R"({"path":"x","size":0,"chunks":[")" + H0 + R"("],"lengths":[0]})"),
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça uzunluğu geçersiz: x"})"},
      {with_files(R"({"path":"x","size":4194305,"chunks":[")" + H0 + R"("],"lengths":[4194305]})"),
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça uzunluğu geçersiz: x"})"},
      {with_files(R"({"path":"x","size":3,"chunks":[")" + H0 + R"("],"lengths":[2]})"),
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça uzunlukları boyutla uyuşmuyor: x"})"},
      {with_files(R"({"path":"x","size":4194305,"chunks":[")" + H0 + R"("]})"),
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça sayısı boyutla uyuşmuyor: x"})"},
      {with_files(R"({"path":"x","size":4194305,"chunks":[")" + H0 + R"(",")" + H0 + R"(",")" + H0 + R"("]})"),
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça sayısı boyutla uyuşmuyor: x"})"},
      {with_files(R"({"path":"x","size":1,"chunks":[")" + std::string(63, 'a') + R"("]})"),
       R"(400 {"code":"MANIFEST_HASH","message":"Parça özeti geçersiz: x"})"},
      {with_files(R"({"path":"x","size":1,"chunks":[")" + std::string(65, 'a') + R"("]})"),
       R"(400 {"code":"MANIFEST_HASH","message":"Parça özeti geçersiz: x"})"},
      {with_files(R"({"path":"x","size":1,"chunks":[")" + std::string(63, 'a') + R"(A"]})"),
       R"(400 {"code":"MANIFEST_HASH","message":"Parça özeti geçersiz: x"})"},
      {with_files(R"({"path":"game.exe","size":1,"chunks":[")" + H0 + R"("]})", R"("Game.exe")"), exe_missing},
  };
  for (const auto& c : cases) EXPECT_EQ(build_outcome(J(c.body)), c.outcome) << c.body;
}

TEST(BuildReleaseManifest, BuildsTheStoredFormWithDistinctHashes) {
  // Mixes spellings that the stored form evens out: backslashes, 4194305.0 and 2.0 for whole
  // numbers, and blanks around the launch arguments.
  const json::Value body = J(R"({"executable":"bin\\Game.EXE","launchArgs":"  -windowed  ","files":[
      {"path":"bin\\Game.EXE","size":4194305.0,"chunks":[")" +
                             H0 + R"(",")" + H1 + R"("]},
      {"path":"empty.dat","size":0,"chunks":[]},
      {"path":"data/x.bin","size":3,"chunks":[")" +
                             H1 + R"(",")" + H1 + R"("],"lengths":[1,2.0]}]})");
  const auto built = build_release_manifest(&body["executable"], &body["launchArgs"], &body["files"]);
  // Four references but two hashes: the list keeps each hash once, in order of first appearance.
  // chunkCount below is 2 for the same reason, whereas totalSize adds up all files, 4,194,305 + 0
  // + 3 = 4,194,308.
  EXPECT_EQ(built.chunk_hashes, (std::vector<std::string>{H0, H1}));
  EXPECT_EQ(
      json::write(built.manifest.to_json()),
      R"({"version":1,"chunkSize":4194304,"platform":"win-x64","executable":"bin/Game.EXE","launchArgs":"-windowed",)"
      R"("files":[{"path":"bin/Game.EXE","size":4194305,"chunks":[")" +
          H0 + R"(",")" + H1 +
          R"("]},)"
          R"({"path":"empty.dat","size":0,"chunks":[]},)"
          R"({"path":"data/x.bin","size":3,"chunks":[")" +
          H1 + R"(",")" + H1 +
          R"("],"lengths":[1,2]}],)"
          R"("totalSize":4194308,"fileCount":3,"chunkCount":2})");

  // Blank, null and numeric arguments are left out of the stored form and do not cause a refusal.
  for (const char* args : {R"("   ")", "null", "7"}) {
    const json::Value blank = J(args);
    const auto b = build_release_manifest(&body["executable"], &blank, &body["files"]);
    EXPECT_FALSE(b.manifest.to_json().contains("launchArgs")) << args;
  }
  const json::Value long_args = std::string(600, 'x');
  // Overlong arguments are cut to 500 characters, where a path over its limit would be refused.
  EXPECT_EQ(build_release_manifest(&body["executable"], &long_args, &body["files"]).manifest.launch_args->size(), 500u);
}

// Taking the texts out of the request's list gives the very manifest that reading it gives, with
// every entry emptied; the failures are the same too.
TEST(BuildReleaseManifest, TakingTheListBuildsTheSameManifest) {
  const std::string text = R"({"executable":"a.exe","files":[
      {"path":"a.exe","size":4194305,"chunks":[")" +
                           H0 + R"(",")" + H1 + R"("]},
      {"path":"d/x.bin","size":3,"chunks":[")" +
                           H1 + R"(",")" + H0 + R"("],"lengths":[1,2]},
      {"path":"d/y.bin","size":0,"chunks":[]}]})";
  const json::Value read = J(text);
  // Parsed a second time, as the taking empties its list and must not touch the one the first
  // build reads.
  json::Value taken = J(text);
  const auto a = build_release_manifest(&read["executable"], nullptr, &read["files"]);
  const auto b = take_release_manifest(&taken["executable"], nullptr, &taken["files"]);
  EXPECT_EQ(b.manifest.to_json_text(), a.manifest.to_json_text());
  EXPECT_EQ(b.chunk_hashes, a.chunk_hashes);
  // H0 is 4,194,304 bytes long in a.exe and 2 in d/x.bin, so this also shows that both ways settle
  // on the same size.
  EXPECT_EQ(chunk_sizes(b), chunk_sizes(a));
  // The entries are emptied but stay in the list, so its length is unchanged.
  EXPECT_EQ(json::write(taken["files"]), "[null,null,null]");

  // The first list fails on a malformed hash, the second because a.exe turns out not to be listed.
  for (const char* files :
       {R"([{"path":"a.exe","size":1,"chunks":["x"]}])", R"([{"path":"b.exe","size":0,"chunks":[]}])"}) {
    json::Value body = J(std::string(R"({"executable":"a.exe","files":)") + files + "}");
    // Copied first, since the call is free to empty entries of body before it fails.
    const json::Value copy = body;
    EXPECT_EQ(test_support::error_text([&] { take_release_manifest(&body["executable"], nullptr, &body["files"]); }),
              build_outcome(copy))
        << files;
  }
}

TEST(BuildReleaseManifest, LimitsAtTheirEdges) {
  // 200,000 empty files pass, 200,001 fail before any entry is read.
  json::Value files = json::Value::array();
  files.push_back(J(EXE));
  for (int i = 1; i < 200000; ++i) {
    json::Value f = json::Value::object();
    f["path"] = "f" + std::to_string(i);
    f["size"] = 0;
    f["chunks"] = json::Value::array();
    files.push_back(std::move(f));
  }
  json::Value exe = "a.exe";
  EXPECT_EQ(build_release_manifest(&exe, nullptr, &files).manifest.file_count, 200000);
  // Not a valid entry on purpose: if the entries were read before the count was checked, the
  // answer would not be about the number of files.
  files.push_back(5);
  EXPECT_EQ(test_support::error_text([&] { build_release_manifest(&exe, nullptr, &files); }),
            R"(400 {"code":"MANIFEST_TOO_MANY_FILES","message":"Dosya sayısı 200000 sınırını aşıyor."})");

  // 400,000 distinct hashes pass; the 400,001st fails as it is read, a repeat does not count.
  const auto lengths_file = [](int first, int count, int repeat) {
    json::Value f = json::Value::object();
    f["path"] = "big" + std::to_string(first);
    f["size"] = count + repeat;
    json::Value chunks = json::Value::array(), lengths = json::Value::array();
    for (int i = 0; i < count; ++i) chunks.push_back(hash_of(first + i)), lengths.push_back(1);
    for (int i = 0; i < repeat; ++i) chunks.push_back(hash_of(first)), lengths.push_back(1);
    f["chunks"] = std::move(chunks);
    f["lengths"] = std::move(lengths);
    return f;
  };
  // a.exe brings hash 0 and the big file hashes 1 to 399,999, which makes 400,000; the three
  // repeats add to the size but not to this count.
  json::Value many = json::Value::array({J(EXE), lengths_file(1, 399999, 3)});
  EXPECT_EQ(build_release_manifest(&exe, nullptr, &many).manifest.chunk_count, 400000);
  // Starts at 400000, the first number not used above, so its hash is new.
  many.push_back(lengths_file(400000, 1, 0));
  EXPECT_EQ(test_support::error_text([&] { build_release_manifest(&exe, nullptr, &many); }),
            R"(400 {"code":"MANIFEST_TOO_MANY_CHUNKS","message":"Parça sayısı 400000 sınırını aşıyor."})");

  // A total of exactly 200 GiB passes; one byte more does not.
  const auto sized = [](const char* path, std::int64_t size) {
    json::Value f = json::Value::object();
    f["path"] = path;
    f["size"] = size;
    f["chunks"] = json::Value::array({hash_of(7)});
    f["lengths"] = json::Value::array({size});
    return f;
  };
  json::Value large = json::Value::array({J(EXE)});
  // 200 GiB is 51,200 x 4 MiB, so 51,199 full files leave room for one more of that size, shared
  // by the last file and a.exe.
  for (int i = 0; i < 51199; ++i) large.push_back(sized(("p" + std::to_string(i)).c_str(), RELEASE_CHUNK_SIZE));
  large.push_back(sized("last", RELEASE_CHUNK_SIZE - 1));  // with a.exe's byte: exactly 200 GiB
  EXPECT_EQ(build_release_manifest(&exe, nullptr, &large).manifest.total_size, MANIFEST_MAX_TOTAL_SIZE);
  large.push_back(sized("over", 1));
  EXPECT_EQ(test_support::error_text([&] { build_release_manifest(&exe, nullptr, &large); }),
            R"(400 {"code":"MANIFEST_TOO_LARGE","message":"Sürüm boyutu sınırı aşıyor."})");
}

// The records read from a request's text, with the details only text has (escaped names and
// hashes, repeated members, blanks, number spellings), summed up as their stored text, the chunk
// table's sizes and each file's chunk places.
std::string records_outcome(const std::string& files_text) {
  std::string out;
  const std::string error = test_support::error_text([&] {
    const std::string body = R"({"executable":"a.exe","files":)" + files_text + "}";
    // Names the member to locate while parsing; afterwards offset, length and items tell where its
    // list lies in body and how many entries it has.
    json::ArrayInPlace spot{"files"};
    const auto value = json::parse_in_place(body, spot);
    // A failed ASSERT leaves the lambda alone; records_outcome then returns an empty text, which
    // matches no row.
    ASSERT_TRUE(value && spot.found) << body;
    const json::Value executable = "a.exe";
    const ManifestRecords r =
        read_release_manifest(&executable, nullptr,
                              {true, std::string_view(body).substr(spot.offset, spot.length), spot.items});
    out = r.stored_text();
    // Byte for byte what the writer of the manifest's values gives.
    EXPECT_EQ(out, r.manifest().to_json_text());
    out += " sizes";
    for (std::size_t c = 0; c < r.chunk_count(); ++c) out += " " + std::to_string(r.chunk(c).size);
    out += " places";
    for (std::size_t i = 0; i < r.file_count(); ++i) {
      out += " |";
      // For each chunk of the file, its index in the table of distinct chunks: "0 1 0" means that
      // the third chunk is the first one again.
      for (std::size_t k = 0; k < r.file(i).chunk_count; ++k) out += " " + std::to_string(r.chunk_of(r.file(i), k));
    }
  });
  return error == "ok" ? out : error;
}

TEST(ReadReleaseManifest, ReadsTheRequestText) {
  const std::string h0 = std::string(63, 'a') + "0", h1 = std::string(63, 'a') + "1";
  const std::string stored_head =
      R"({"version":1,"chunkSize":4194304,"platform":"win-x64","executable":"a.exe","files":[)";
  struct Case {
    std::string files;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // Escaped names and values, blanks, a repeated member whose last value counts, a hash spelt
      // with an escape, sizes as 2.0 and 5e0; pieces of 4 MiB give the sizes without lengths.
      {"[ {\"p\\u0061th\" : \"x.bin\", \"path\":\"a.exe\", \"size\":2.0, \"chunks\":[\"" + h0 + "\",\"\\u0061" +
           h1.substr(1) +
           "\"], \"lengths\":[5], \"lengths\":[1,1]} ,\n"
           R"({"path":"d\\e","chunks":[")" +
           h1 + R"("],"size":5e0,"extra":{"path":7}} ])",
       stored_head + R"({"path":"a.exe","size":2,"chunks":[")" + h0 + R"(",")" + h1 +
           R"("],"lengths":[1,1]},{"path":"d/e","size":5,"chunks":[")" + h1 +
           R"("]}],"totalSize":7,"fileCount":2,"chunkCount":2} sizes 1 1 places | 0 1 | 1)"},
      {R"([{"path":"a.exe","size":9000000,"chunks":[")" + h0 + R"(",")" + h1 + R"(",")" + h0 + R"("]}])",
       stored_head + R"({"path":"a.exe","size":9000000,"chunks":[")" + h0 + R"(",")" + h1 + R"(",")" + h0 +
           R"("]}],"totalSize":9000000,"fileCount":1,"chunkCount":2} sizes 4194304 4194304 places | 0 1 0)"},
      // Each rule looks at the member's last value, whatever comes before.
      {R"([{"path":"a.exe","size":1,"chunks":[")" + h0 + R"("],"size":-1}])",
       R"(400 {"code":"MANIFEST_SIZE","message":"Dosya boyutu geçersiz: a.exe"})"},
      {R"([{"path":{"x":1},"size":1}])",
       R"(400 {"code":"MANIFEST_PATH","message":"Geçersiz dosya yolu: [object Object]"})"},
      {R"([{"chunks":["x"],"path":"a.exe","size":1,"lengths":[1,2]}])",
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça uzunlukları parça sayısıyla uyuşmuyor: a.exe"})"},
      {R"([{"chunks":[1],"path":"a.exe","size":1,"lengths":["1"]}])",
       R"(400 {"code":"MANIFEST_CHUNKS","message":"Parça uzunluğu geçersiz: a.exe"})"},
      {R"([{"chunks":[1],"path":"a.exe","size":1,"lengths":[1]}])",
       R"(400 {"code":"MANIFEST_HASH","message":"Parça özeti geçersiz: a.exe"})"},
      {R"([{"path":"a.exe","size":0,"chunks":[]},{"path":"b","size":0,"chunks":[]},{"path":"A.EXE"}])",
       R"(400 {"code":"MANIFEST_DUPLICATE","message":"Aynı yol iki kez geçiyor: A.EXE"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(records_outcome(c.files), c.outcome) << c.files;
}

// The stored manifest's text is judged as manifest_matches judges its value, also in the form the
// database gives it back (members reordered, blanks after separators).
TEST(StoredManifestMatches, JudgesTheTextAsTheValue) {
  // a.exe's one byte and b's two make a total of 3, with three files and two distinct hashes; the
  // edits below are chosen against these numbers.
  const json::Value body = J(with_files(EXE + R"(,{"path":"b","size":2,"chunks":[")" + H1 + R"(",")" + H0 +
                                        R"("],"lengths":[1,1]},{"path":"c","size":0,"chunks":[]})"));
  const auto built = build_release_manifest(&body["executable"], nullptr, &body["files"]);
  json::ArrayInPlace spot{"files"};
  const std::string request = json::write(body);
  ASSERT_TRUE(json::parse_in_place(request, spot));
  const ManifestRecords records =
      read_release_manifest(&body["executable"], nullptr,
                            {true, std::string_view(request).substr(spot.offset, spot.length), spot.items});
  const json::Value stored = built.manifest.to_json();

  // Members by length, then bytes, with blanks: as PostgreSQL writes jsonb.
  const std::function<std::string(const json::Value&)> database_text = [&](const json::Value& v) -> std::string {
    if (v.is_object()) {
      std::vector<std::string> keys;
      for (const auto& [k, m] : v.items()) keys.push_back(k);
      // For a file this gives path, size, chunks, lengths: the two names of four letters come
      // first, in byte order.
      std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
      std::string out = "{";
      for (const auto& k : keys)
        out += (out.size() > 1 ? ", " : "") + json::write(json::Value(k)) + ": " + database_text(v[k]);
      return out + "}";
    }
    if (v.is_array()) {
      std::string out = "[";
      for (const auto& item : v) out += (out.size() > 1 ? ", " : "") + database_text(item);
      return out + "]";
    }
    return json::write(v);
  };

  // The rows do not say what to expect; that comes from manifest_matches, and the ManifestMatches
  // test below fixes its answers for several of these edits. Entry 1 of the files is b and entry 2
  // the empty c.
  const std::vector<std::pair<const char*, std::function<void(json::Value&)>>> edits = {
      {"as stored", [](json::Value&) {}},
      {"other launch arguments, no lengths",
       [](json::Value& v) {
         v["launchArgs"] = "-x";
         v["files"][1].erase("lengths");
       }},
      {"executable", [](json::Value& v) { v["executable"] = "A.exe"; }},
      {"total as text", [](json::Value& v) { v["totalSize"] = "3"; }},
      {"total as double", [](json::Value& v) { v["totalSize"] = 3.0; }},
      {"file count", [](json::Value& v) { v["fileCount"] = 4; }},
      {"chunk count missing", [](json::Value& v) { v.erase("chunkCount"); }},
      {"a chunk", [](json::Value& v) { v["files"][1]["chunks"][0] = H0; }},
      {"chunks reordered", [](json::Value& v) { v["files"][1]["chunks"] = J("[\"" + H0 + "\",\"" + H1 + "\"]"); }},
      {"a chunk more", [](json::Value& v) { v["files"][1]["chunks"].push_back(H0); }},
      {"a chunk less", [](json::Value& v) { v["files"][1]["chunks"].erase(1); }},
      {"chunk not text", [](json::Value& v) { v["files"][1]["chunks"][1] = 5; }},
      {"chunks not a list", [](json::Value& v) { v["files"][2]["chunks"] = nullptr; }},
      {"size", [](json::Value& v) { v["files"][1]["size"] = 3; }},
      {"size as double", [](json::Value& v) { v["files"][1]["size"] = 2.7; }},
      {"size missing", [](json::Value& v) { v["files"][2].erase("size"); }},
      {"path re-cased", [](json::Value& v) { v["files"][1]["path"] = "B"; }},
      {"file missing", [](json::Value& v) { v["files"].erase(2); }},
      {"extra stored file", [](json::Value& v) { v["files"].push_back(J(R"({"path":"z","size":1})")); }},
      {"stray entries",
       [](json::Value& v) {
         v["files"].push_back(7);
         v["files"].push_back(J("[]"));
       }},
      {"repeat before", [](json::Value& v) { v["files"].insert(v["files"].begin(), J(R"({"path":"b","size":9})")); }},
      {"repeat after", [](json::Value& v) { v["files"].push_back(J(R"({"path":"b","size":9})")); }},
      {"files not a list", [](json::Value& v) { v["files"] = J(R"({"path":"b"})"); }},
      {"not an object", [](json::Value& v) { v = json::Value::array({v}); }},
  };
  for (const auto& [name, edit] : edits) {
    json::Value v = stored;
    edit(v);
    const bool expected = manifest_matches(v, built.manifest);
    // Judged in both spellings, since the order of members and the blanks must not change the
    // answer.
    EXPECT_EQ(stored_manifest_matches(json::write(v), records), expected) << name;
    EXPECT_EQ(stored_manifest_matches(database_text(v), records), expected) << name;
  }
  EXPECT_TRUE(stored_manifest_matches(records.stored_text(), records));
  // Repeated members: the last value counts, as in the value.
  const std::string text = records.stored_text();
  // Cuts off the closing brace to add a second files member; being the last, the empty list counts
  // and the files are missing.
  EXPECT_FALSE(stored_manifest_matches(text.substr(0, text.size() - 1) + R"(,"files":[]})", records));
  // Here the 5 comes first and the real list last, so the match stands.
  EXPECT_TRUE(stored_manifest_matches(R"({"files":5,)" + text.substr(1), records));
  // Text that is no complete JSON is an error and not a mismatch.
  EXPECT_THROW(stored_manifest_matches("{", records), std::runtime_error);
}

TEST(ParseManifestFiles, ReadsLeniently) {
  // Without an object that holds a list of files there is no result at all; faults further inside
  // are filled with defaults instead.
  EXPECT_FALSE(parse_manifest_files(J(R"({"version":1})")));
  EXPECT_FALSE(parse_manifest_files(J(R"([1])")));
  EXPECT_FALSE(parse_manifest_files(J(R"({"files":{}})")));
  // Parts of the wrong type are replaced, not dropped, so positions are kept: the size "5" becomes
  // 0, the chunk 3 an empty text, and the entry 7 a file with an empty path. The length 1.9 is cut
  // to 1, and 1e300 is held at the largest 64-bit value.
  const auto files = parse_manifest_files(J(
      R"({"files":[{"path":"a","size":"5","chunks":["h",3],"lengths":[1.9,"x",-2]},7,{"path":1,"size":1e300,"chunks":null}]})"));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "a");
  EXPECT_EQ((*files)[0].size, 0);
  EXPECT_EQ((*files)[0].chunks, (std::vector<std::string>{"h", ""}));
  EXPECT_EQ(*(*files)[0].lengths, (std::vector<std::int64_t>{1, 0, -2}));
  EXPECT_EQ((*files)[1].path, "");
  EXPECT_FALSE((*files)[1].lengths);
  EXPECT_EQ((*files)[2].size, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE((*files)[2].chunks.empty());
}

TEST(ManifestMatches, ComparesExecutableTotalsAndEveryNewFile) {
  // The built manifest has a total of 3 and two chunks, so below the 4 differs in value and the
  // "2" in type alone.
  const json::Value body = J(with_files(EXE + R"(,{"path":"b","size":2,"chunks":[")" + H1 + R"("],"lengths":[2]})"));
  const auto built = build_release_manifest(&body["executable"], nullptr, &body["files"]);
  const json::Value stored = built.manifest.to_json();
  EXPECT_TRUE(manifest_matches(stored, built.manifest));

  json::Value other_args = stored;
  // Launch arguments and lengths take no part in the comparison.
  other_args["launchArgs"] = "-x";
  other_args["files"][1].erase("lengths");
  EXPECT_TRUE(manifest_matches(other_args, built.manifest));

  const auto changed = [&](auto edit) {
    json::Value v = stored;
    edit(v);
    return manifest_matches(v, built.manifest);
  };
  EXPECT_FALSE(changed([](json::Value& v) { v["executable"] = "A.exe"; }));
  EXPECT_FALSE(changed([](json::Value& v) { v["totalSize"] = 4; }));
  EXPECT_FALSE(changed([](json::Value& v) { v["chunkCount"] = "2"; }));
  EXPECT_FALSE(changed([](json::Value& v) { v["files"][1]["chunks"][0] = H0; }));
  EXPECT_FALSE(changed([](json::Value& v) { v["files"][1]["size"] = 3; }));
  EXPECT_FALSE(changed([](json::Value& v) { v["files"][1]["path"] = "B"; }));
  // A repeated stored path: the last one counts.
  EXPECT_TRUE(changed([](json::Value& v) { v["files"].insert(v["files"].begin(), J(R"({"path":"b","size":9})")); }));
  // With the entry of size 9 last, it replaces the real b, whose size is 2.
  EXPECT_FALSE(changed([&](json::Value& v) { v["files"].push_back(J(R"({"path":"b","size":9})")); }));
  EXPECT_FALSE(manifest_matches(J("[]"), built.manifest));
}

// Uses the lenient reader, so rows may give too few lengths; the text has to be a list, as the
// result is dereferenced without a test.
std::vector<ManifestFile> files_of(const std::string& text) {
  return *parse_manifest_files(J(R"({"files":)" + text + "}"));
}

TEST(DiffManifests, CountsFilesBytesAndNewChunks) {
  const std::string a = hash_of(1), b = hash_of(2), c = hash_of(3);
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    std::string next;
    std::string diff;
  };
  // downloadBytes counts the chunks that the previous list lacks, each once. In the first row a
  // gives 4,194,304 and b its 2 bytes in x, not the 5 in y: 4,194,306. A path in another case is a
  // removed and an added file, with nothing to download. Reordered chunks make x changed but bring
  // nothing new, and c counts 4 bytes once. In the last row the later previous p (7 bytes) counts;
  // one new p matches it and the other is added.
  const std::vector<Case> cases = {
      {"no previous", std::nullopt,
       R"([{"path":"x","size":4194306,"chunks":[")" + a + R"(",")" + b + R"("]},{"path":"y","size":5,"chunks":[")" + b +
           R"("]}])",
       R"({"added":2,"removed":0,"changed":0,"unchanged":0,"addedBytes":4194311,"removedBytes":0,"changedBytes":0,"downloadBytes":4194306,"files":{"added":[{"path":"x","size":4194306},{"path":"y","size":5}],"removed":[],"changed":[]},"truncated":false})"},
      {"moved and re-cased", R"([{"path":"A.txt","size":3,"chunks":[")" + a + R"("]}])",
       R"([{"path":"a.txt","size":3,"chunks":[")" + a + R"("]}])",
       R"({"added":1,"removed":1,"changed":0,"unchanged":0,"addedBytes":3,"removedBytes":3,"changedBytes":0,"downloadBytes":0,"files":{"added":[{"path":"a.txt","size":3}],"removed":[{"path":"A.txt","size":3}],"changed":[]},"truncated":false})"},
      {"reordered chunks, lengths", R"([{"path":"x","size":3,"chunks":[")" + a + R"(",")" + b + R"("]}])",
       R"([{"path":"x","size":3,"chunks":[")" + b + R"(",")" + a + R"("]},{"path":"n","size":9,"chunks":[")" + c +
           R"(",")" + c + R"("],"lengths":[4]}])",
       R"({"added":1,"removed":0,"changed":1,"unchanged":0,"addedBytes":9,"removedBytes":0,"changedBytes":3,"downloadBytes":4,"files":{"added":[{"path":"n","size":9}],"removed":[],"changed":[{"path":"x","size":3,"previousSize":3}]},"truncated":false})"},
      {"repeated paths",
       R"([{"path":"p","size":1,"chunks":[]},{"path":"q","size":2,"chunks":[]},{"path":"p","size":7,"chunks":[]}])",
       R"([{"path":"p","size":7,"chunks":[]},{"path":"p","size":7,"chunks":[]}])",
       R"({"added":1,"removed":1,"changed":0,"unchanged":1,"addedBytes":7,"removedBytes":2,"changedBytes":0,"downloadBytes":0,"files":{"added":[{"path":"p","size":7}],"removed":[{"path":"q","size":2}],"changed":[]},"truncated":false})"},
  };
  for (const auto& c : cases) {
    // Left empty, it stands for having no previous manifest, which is another input than an empty
    // list.
    std::optional<std::vector<ManifestFile>> prev;
    if (c.previous) prev = files_of(*c.previous);
    EXPECT_EQ(json::write(diff_manifests(prev, files_of(c.next))), c.diff) << c.name;
  }
  const auto same = files_of(R"([{"path":"x","size":3,"chunks":[")" + a + R"("]}])");
  EXPECT_EQ(diff_manifests(same, same)["unchanged"], 1);
  EXPECT_EQ(diff_manifests(same, same)["downloadBytes"], 0);
}

TEST(DiffManifests, CutsListsAt300ButCountsAll) {
  std::vector<ManifestFile> next;
  for (int i = 0; i < 301; ++i) next.push_back({"f" + std::to_string(i), 1, {}, std::nullopt});
  const auto d = diff_manifests(std::nullopt, next);
  EXPECT_EQ(d["added"], 301);
  EXPECT_EQ(d["addedBytes"], 301);
  // The list stops after the first 300 files, in their given order, while the counts above take in
  // all 301.
  EXPECT_EQ(d["files"]["added"].size(), 300u);
  EXPECT_EQ(d["files"]["added"][299]["path"], "f299");
  EXPECT_EQ(d["truncated"], true);
  // Unchanged files appear in none of the lists, so 301 of them cut nothing off.
  EXPECT_EQ(diff_manifests(next, next)["truncated"], false);
}

}  // namespace
}  // namespace kovra
