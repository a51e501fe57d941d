// The readers of the note, document and folder bodies: what each reads, and which member the
// validation error names when several fail.
#include "notes/document_rules.h"
#include "notes/note_rules.h"
#include "support/api_error.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The quotes keep an empty string, shown as '', apart from a missing value, shown as a dash.
std::string as_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }

// The body must be valid JSON, since expect_reads() dereferences the parse result without a check.
struct BodyCase {
  std::string body;
  std::string outcome;  // what was read, or the error
};

// Reads each case's body with `read` (which shows the value as text) and compares.
void expect_reads(const std::vector<BodyCase>& cases, const std::function<std::string(json::Value)>& read) {
  for (const auto& c : cases) {
    std::string got;
    // When read throws, got stays empty and the error text is compared instead; the text "ok"
    // means that nothing was thrown.
    const std::string error = test_support::error_text([&] { got = read(*json::parse(c.body)); });
    EXPECT_EQ(error == "ok" ? got : error, c.outcome) << c.body;
  }
}

// Members are checked in the order title, body, visibility, pinned, and the first bad one is
// named: a title of 201 characters wins over a body that is a number. Null counts as not sent,
// visibility must match in case, and a version is ignored here, even a malformed one.
TEST(NoteDraftRead, ChecksInOrderAndCutsTheStoredTitle) {
  // 200 characters in 201 UTF-16 units: the last one is cut.
  const std::string kept = std::string(198, 'a') + "\xF0\x9F\x98\x80";
  // The emoji takes two UTF-16 units, so kept fills exactly 198 + 2 = 200 units and the b is the
  // 201st. The title still passes the length check, which counts 200 characters; only what is
  // stored gets shorter.
  const std::string title200 = kept + "b";
  const std::vector<BodyCase> cases = {
      {"{}", "'' '' PRIVATE unpinned"},
      {R"({"title":"T","body":"B","visibility":"TEAM","pinned":true})", "'T' 'B' TEAM pinned"},
      {R"({"title":null,"body":null,"visibility":null,"pinned":null})", "'' '' PRIVATE unpinned"},
      {R"({"title":")" + title200 + "\"}", "'" + kept + "' '' PRIVATE unpinned"},
      {R"({"title":")" + std::string(201, 't') + R"(","body":5})", test_support::field_error_text("title")},
      {R"({"title":5})", test_support::field_error_text("title")},
      {R"({"body":")" + std::string(20001, 'b') + R"(","visibility":"ALL"})", test_support::field_error_text("body")},
      {R"({"visibility":"team","pinned":1})", test_support::field_error_text("visibility")},
      {R"({"pinned":1})", test_support::field_error_text("pinned")},
      {R"({"version":"x"})", "'' '' PRIVATE unpinned"},
  };
  expect_reads(cases, [](json::Value body) {
    const NoteDraft in = NoteDraft::read(body);
    return as_text(in.title) + " " + as_text(in.body) + (in.team ? " TEAM" : " PRIVATE") +
           (in.pinned ? " pinned" : " unpinned");
  });
}

// Reading and refusing cleared members are two steps. read() accepts a null title or body and
// leaves it unset, and refuse_cleared() then reports it, title before body. A null pinned means
// false, while a null version is the same as none.
TEST(NotePatchRead, ChecksInOrderAndKeepsWhatIsNotSent) {
  // The outcome columns are title, body, visibility, pinned, version and the result of
  // refuse_cleared().
  const std::vector<BodyCase> cases = {
      {"{}", "- - keep - - ok"},
      {R"({"title":"T","body":"","visibility":"PRIVATE","pinned":false,"version":2})", "'T' '' 'PRIVATE' false 2 ok"},
      {R"({"visibility":null,"pinned":null,"version":null})", "- - keep-stored false - ok"},
      {R"({"title":null,"body":"b"})", "- 'b' keep - - title"},
      {R"({"body":null})", "- - keep - - body"},
      {R"({"title":null,"body":null})", "- - keep - - title"},
      {R"({"version":3})", "- - keep - 3 ok"},
      {R"({"title":[],"version":0})", test_support::field_error_text("title")},
      {R"({"pinned":"yes","version":0})", test_support::field_error_text("pinned")},
      {R"({"version":0})", test_support::field_error_text("version")},
      {R"({"version":1.5})", test_support::field_error_text("version")},
      {R"({"version":"1"})", test_support::field_error_text("version")},
  };
  expect_reads(cases, [](json::Value body) {
    const NotePatch in = NotePatch::read(body);
    std::string cleared = test_support::error_text([&] { in.refuse_cleared(); });
    // Cuts out the member name after the last :" and drops the two closing characters. A tail of
    // :"title"} is nine characters long, so 9 - 4 = 5 of them are taken, which is title.
    if (cleared != "ok") cleared = cleared.substr(cleared.rfind(":\"") + 2, cleared.size() - cleared.rfind(":\"") - 4);
    // Visibility has three states: not sent is keep, sent as null is keep-stored, and otherwise
    // the value is shown.
    return as_text(in.title) + " " + as_text(in.body) + " " +
           (in.visibility_sent ? (in.visibility ? as_text(in.visibility) : "keep-stored") : "keep") + " " +
           (in.pinned ? (*in.pinned ? "true" : "false") : "-") + " " + (in.version ? json::write(*in.version) : "-") +
           " " + cleared;
  });
}

// Emptiness is checked before trimming: "" is refused, but three blanks pass and leave an empty
// title. An empty or null folderId means no folder. The order of the checks is title, kind,
// folderId, so a wrong kind is named before a numeric folderId.
TEST(DocumentDraftRead, ChecksInOrderAndTrimsTheTitle) {
  const std::vector<BodyCase> cases = {
      {R"({"title":"  Plan ","kind":"PAGE"})", "'Plan' PAGE -"},
      {R"({"title":"   ","kind":"CANVAS","folderId":"f1"})", "'' CANVAS 'f1'"},
      {R"({"title":"P","kind":"PAGE","folderId":""})", "'P' PAGE -"},
      {R"({"title":"P","kind":"PAGE","folderId":null})", "'P' PAGE -"},
      {R"({"kind":"x","folderId":1})", test_support::field_error_text("title")},
      {R"({"title":"","kind":"PAGE"})", test_support::field_error_text("title")},
      {R"({"title":")" + std::string(101, 't') + R"(","kind":"PAGE"})", test_support::field_error_text("title")},
      {R"({"title":"P","kind":"page","folderId":1})", test_support::field_error_text("kind")},
      {R"({"title":"P"})", test_support::field_error_text("kind")},
      {R"({"title":"P","kind":"PAGE","folderId":1})", test_support::field_error_text("folderId")},
  };
  expect_reads(cases, [](json::Value body) {
    const DocumentDraft in = DocumentDraft::read(body);
    return as_text(in.title) + (in.page ? " PAGE " : " CANVAS ") + as_text(in.folder_id);
  });
}

// A folderId sent as null or "" still counts as a move, to no folder, while leaving it out keeps
// the document where it is. That is why folder_given is shown apart from folder_id. A null content
// reads like one not sent, but a null title is refused by refuse_cleared().
TEST(DocumentPatchRead, ChecksTheMembersSentAndMovesTheContent) {
  const std::vector<BodyCase> cases = {
      {"{}", "- - keep - ok"},
      {R"({"title":" New ","content":{"version":1,"body":"x"},"folderId":"f"})",
       R"('New' {"version":1,"body":"x"} move 'f' ok)"},
      {R"({"title":"  ","folderId":""})", "'' - move - ok"},
      {R"({"title":null,"content":null,"folderId":null})", "- - move - title"},
      {R"({"title":5,"content":[],"folderId":1})", test_support::field_error_text("title")},
      {R"({"title":")" + std::string(101, 't') + "\"}", test_support::field_error_text("title")},
      {R"({"content":"x","folderId":1})", test_support::field_error_text("content")},
      {R"({"folderId":1})", test_support::field_error_text("folderId")},
  };
  expect_reads(cases, [](json::Value body) {
    // The body is handed over to read() and not used afterwards; the content must come out whole
    // in the patch, which the printed JSON shows.
    const DocumentPatch in = DocumentPatch::read(std::move(body));
    std::string cleared = test_support::error_text([&] { in.refuse_cleared(); });
    // Any refusal is shown as title, without looking at the error text as the note patch test
    // does.
    if (cleared != "ok") cleared = "title";
    return as_text(in.title) + " " + (in.content ? json::write(*in.content) : "-") +
           (in.folder_given ? " move " : " keep ") + as_text(in.folder_id) + " " + cleared;
  });
}

TEST(DocumentGrantAndFolderNameRead, TakeOnlyTheirValues) {
  // A missing, null or unknown access gives the same error, so there is no default grant.
  const std::vector<BodyCase> grants = {
      {R"({"access":"READ"})", "READ"},
      {R"({"access":"WRITE"})", "WRITE"},
      {R"({"access":"OWNER"})", test_support::field_error_text("access")},
      {R"({"access":null})", test_support::field_error_text("access")},
      {"{}", test_support::field_error_text("access")},
  };
  expect_reads(grants, [](json::Value body) { return DocumentGrant::read(body).access; });
  // The limit is 80 characters, with 81 refused. As with document titles, blanks alone pass and
  // are trimmed to an empty name, while "" is refused.
  const std::vector<BodyCase> names = {
      {R"({"name":" Plans "})", "'Plans'"},
      {R"({"name":"   "})", "''"},
      {R"({"name":")" + std::string(80, 'n') + "\"}", "'" + std::string(80, 'n') + "'"},
      {R"({"name":")" + std::string(81, 'n') + "\"}", test_support::field_error_text("name")},
      {R"({"name":""})", test_support::field_error_text("name")},
      {R"({"name":7})", test_support::field_error_text("name")},
      {"{}", test_support::field_error_text("name")},
  };
  // The quotes added by as_text() make leftover blanks visible, so " Plans " must show as 'Plans'.
  expect_reads(names, [](json::Value body) { return as_text(DocumentFolderName::read(body).name); });
}

}  // namespace
}  // namespace kovra
