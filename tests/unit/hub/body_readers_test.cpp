// The readers of the hub post, achievement, review and screenshot bodies: what each reads, and
// the error of the first member that fails.
#include "hub/hub_rules.h"
#include "hub/screenshot_rules.h"
#include "json/json.h"
#include "support/api_error.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The quotes keep an empty text apart from an absent one, which prints as a bare dash.
std::string shown_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }
// Prints the three states differently, because a reader that confused an absent member with an
// explicit null would otherwise still pass.
std::string shown_text(const NullableString& v) {
  return v.is_absent() ? "-" : v.is_null() ? "null" : "'" + v.text + "'";
}

// One request body and the single string it must lead to. Successes and errors share the outcome
// member, so one table can mix both.
struct ReaderCase {
  std::string body;
  std::string outcome;  // what was read, or the error
};

// Runs one reader over a table. The callback turns what it read into text, which lets readers with
// different result types share this loop. The body is streamed on failure to identify the row.
void expect_read(const std::vector<ReaderCase>& cases, const std::function<std::string(const json::Value&)>& read) {
  for (const auto& c : cases) {
    std::string got;
    // The parse result is dereferenced directly, so a body in the tables has to be valid JSON; the
    // errors expected here come from the readers, not from the parser.
    const std::string error = test_support::error_text([&] { got = read(*json::parse(c.body)); });
    // When the reader throws, got stays empty and the error text is compared instead; "ok" means
    // that nothing was thrown.
    EXPECT_EQ(error == "ok" ? got : error, c.outcome) << c.body;
  }
}

TEST(HubBodyReaders, PostsAchievementsUnlocksAndReviews) {
  // Content is required and read first: with an empty content and a numeric title, the error names
  // content. Title comes before coverUrl in the same way. A blank title or an empty coverUrl reads
  // as null, while a missing one stays absent. A coverUrl of the wrong type answers with the 404
  // of a missing upload, not with a field error. The lengths 4001 and 121 are rejected.
  expect_read(
      {
          {R"({"content":" News "})", "'News' - -"},
          {R"({"content":"N","title":"   ","coverUrl":null})", "'N' null null"},
          {R"({"content":"N","title":" T ","coverUrl":""})", "'N' 'T' null"},
          {R"({"content":"","title":5})", test_support::field_error_text("content")},
          {R"({"title":"T"})", test_support::field_error_text("content")},
          {R"({"content":")" + std::string(4001, 'c') + "\"}", test_support::field_error_text("content")},
          {R"({"content":"N","title":")" + std::string(121, 't') + R"(","coverUrl":5})",
           test_support::field_error_text("title")},
          {R"({"content":"N","coverUrl":5})", R"(404 {"code":"UPLOAD_NOT_FOUND","message":"Görsel bulunamadı."})"},
      },
      [](const json::Value& body) {
        const HubPostBody in = HubPostBody::read(body);
        return shown_text(in.content) + " " + shown_text(in.extra.title) + " " + shown_text(in.extra.cover_url);
      });
  // No member is required, so an empty object reads as three absent values. Blank text differs by
  // member: title and icon become absent, but description becomes null. A title of "" is an error
  // although one of two blanks is accepted, so the emptiness check sees the text before trimming.
  expect_read(
      {
          {"{}", "- - -"},
          {R"({"title":" Boss ","description":" d ","icon":" ⭐ "})", "'Boss' 'd' '⭐'"},
          {R"({"title":null,"description":null,"icon":null})", "- null -"},
          {R"({"title":"  ","description":"  ","icon":"  "})", "- null -"},
          {R"({"title":"","description":5,"icon":""})", test_support::field_error_text("title")},
          {R"({"title":")" + std::string(61, 't') + "\"}", test_support::field_error_text("title")},
          {R"({"description":")" + std::string(241, 'd') + R"(","icon":""})",
           test_support::field_error_text("description")},
          {R"({"icon":"123456789"})", test_support::field_error_text("icon")},
      },
      [](const json::Value& body) {
        // Description is the member that can come back as null, so its "null" in the expected text
        // is distinct from the dashes around it.
        const AchievementBody in = AchievementBody::read(body);
        return shown_text(in.title) + " " + shown_text(in.description) + " " + shown_text(in.icon);
      });
  // The flag has to be a JSON boolean; the number 1 is refused just like a missing member, with no
  // conversion.
  expect_read(
      {
          {R"({"unlocked":true})", "true"},
          {R"({"unlocked":false})", "false"},
          {R"({"unlocked":1})", test_support::field_error_text("unlocked")},
          {"{}", test_support::field_error_text("unlocked")},
      },
      [](const json::Value& body) { return AchievementUnlockBody::read(body).unlocked ? "true" : "false"; });
  // Recommended is required, must be a boolean and is checked before the text, so "yes" with a
  // numeric body reports recommended. A blank or null body is accepted and both read as no text;
  // 2001 characters are too many.
  expect_read(
      {
          {R"({"recommended":true,"body":" good "})", "true 'good'"},
          {R"({"recommended":false,"body":"  "})", "false -"},
          {R"({"recommended":false,"body":null})", "false -"},
          {R"({"recommended":"yes","body":5})", test_support::field_error_text("recommended")},
          {R"({"body":"x"})", test_support::field_error_text("recommended")},
          {R"({"recommended":true,"body":")" + std::string(2001, 'b') + "\"}", test_support::field_error_text("body")},
      },
      [](const json::Value& body) {
        const ReviewBody in = ReviewBody::read(body);
        return std::string(in.recommended ? "true " : "false ") + shown_text(in.text);
      });
}

TEST(HubBodyReaders, Screenshots) {
  // The object is left without its closing brace, so that a case can append more members and then
  // close it.
  const std::string base = R"({"uploadPath":"/uploads/a.png","width":640,"height":480)";
  // The failing rows fix the order of the checks: uploadPath, width, height, size, caption,
  // releaseId, takenAt. Several rows break two members at once, and the earlier one must be
  // reported. Size may be missing or null, which reads as 0, and 2048.0 passes because it is a
  // whole number, while 1.5 and -1 fail. An empty releaseId counts as absent.
  expect_read(
      {
          {base + "}", "'/uploads/a.png' 640x480 0 - - null"},
          {base + R"(,"size":2048.0,"caption":"  a   b ","releaseId":"r1","takenAt":"2026-01-02"})",
           R"('/uploads/a.png' 640x480 2048 'a b' 'r1' "2026-01-02")"},
          {base + R"(,"size":null,"caption":null,"releaseId":"","takenAt":null})",
           "'/uploads/a.png' 640x480 0 - - null"},
          {R"({"width":0,"height":0})", test_support::field_error_text("uploadPath")},
          {R"({"uploadPath":"x","width":0.5,"height":"1"})", test_support::field_error_text("width")},
          {R"({"uploadPath":"x","width":1,"height":0})", test_support::field_error_text("height")},
          {R"({"uploadPath":"x","width":1,"height":1,"size":-1,"caption":5})", test_support::field_error_text("size")},
          {R"({"uploadPath":"x","width":1,"height":1,"size":1.5})", test_support::field_error_text("size")},
          {R"({"uploadPath":"x","width":1,"height":1,"caption":5,"releaseId":5})",
           test_support::field_error_text("caption")},
          {R"({"uploadPath":"x","width":1,"height":1,"releaseId":5,"takenAt":5})",
           test_support::field_error_text("releaseId")},
          {R"({"uploadPath":"x","width":1,"height":1,"takenAt":5})", test_support::field_error_text("takenAt")},
      },
      [](const json::Value& body) {
        const ScreenshotDraft in = ScreenshotDraft::read(body);
        // The casts print the numbers without decimals. The time is a JSON value and goes through
        // the JSON writer, which is why its expected text has double quotes and a missing time
        // shows as null.
        return shown_text(in.upload_path) + " " + std::to_string(static_cast<int>(in.width)) + "x" +
               std::to_string(static_cast<int>(in.height)) + " " +
               std::to_string(static_cast<long long>(in.reported_size)) + " " + shown_text(in.caption) + " " +
               shown_text(in.release_id) + " " + json::write(in.taken_at);
      });
  // A missing caption must leave the stored one alone, while null or a blank one clears it. The
  // caption reads as empty in both situations, so the sent flag is what tells them apart.
  expect_read(
      {
          {"{}", "keep -"},
          {R"({"caption":null})", "set -"},
          {R"({"caption":"  "})", "set -"},
          {R"({"caption":" c "})", "set 'c'"},
          {R"({"caption":[]})", test_support::field_error_text("caption")},
      },
      [](const json::Value& body) {
        const ScreenshotCaption in = ScreenshotCaption::read(body);
        return std::string(in.sent ? "set " : "keep ") + shown_text(in.caption);
      });
  // The ready-made size error must read exactly like the one the draft reader gives for a bad
  // size.
  EXPECT_EQ(test_support::error_text([] { throw reported_size_error(); }), test_support::field_error_text("size"));
}

}  // namespace
}  // namespace kovra
