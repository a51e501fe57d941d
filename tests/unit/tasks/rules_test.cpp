/*
 * Checks the rules that request bodies for tasks, sprints, boards, comments and reactions must
 * pass, and the values that are read out of them. The tests are tables of JSON text and expected
 * text. Small helpers turn the result of a call into one string, either the shown value or the
 * error, so that a single comparison covers both accepted and refused input. The validators are
 * called first on their own, then through the `read` functions of the body types, where trimming,
 * defaults and the difference between an absent field and a null one also show. Refusing nulls on
 * update is a separate step after `read`, and has its own helper and its own expected order.
 */
#include "messages/chat_reactions.h"
#include "support/api_error.h"
#include "tasks/task_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The parse result is dereferenced without a check, so the text must be valid JSON. Bodies that
// break a rule are still well-formed JSON here.
json::Value parse(const char* text) { return *json::parse(text); }

// The normalizer takes a pointer, so the parsed value is held in a local that outlives the call. A
// missing field is a null pointer, which this helper cannot express.
std::string labels_of(const char* array) {
  json::Value v = parse(array);
  return normalize_task_labels(&v);
}

TEST(NormalizeTaskLabels, CleansCutsAndDropsRepeats) {
  struct Case {
    const char* labels;
    const char* stored;
  };
  // Trimming comes before commas are replaced: "x," has nothing to trim, then becomes "x " and
  // keeps its space. A run of separators gives one space, so "e , f" ends as "e f". The cut is at
  // 24 UTF-16 units and never splits a pair: 23 letters plus a two-unit emoji would make 25, so
  // the emoji goes entirely. Repeats are dropped before the limit of ten applies: with "a","A","c"
  // to "l", the "A" takes no place and "k" is the tenth label.
  const Case cases[] = {
      {R"(["Frontend","API"])", "Frontend,API"},
      {R"(["  design  ","DESIGN","Design"])", "design,DESIGN"},  // DESIGN's key is desıgn
      {R"(["Issue","issue"])", "Issue,issue"},                   // ıssue and issue differ
      {R"(["\u0130zmir","izmir"])", "\u0130zmir"},               // both izmir
      {R"(["a,b","c\r\nd","e , f"])", "a b,c d,e f"},
      {R"(["x,"])", "x "},
      {R"(["", "   ", "\t"])", ""},
      {R"(["abcdefghijklmnopqrstuvwxyz1234"])", "abcdefghijklmnopqrstuvwx"},
      {R"(["abcdefghijklmnopqrstuvw\ud83d\ude00"])", "abcdefghijklmnopqrstuvw"},  // the emoji would cross 24 units
      {R"(["1","2","3","4","5","6","7","8","9","10","11","12"])", "1,2,3,4,5,6,7,8,9,10"},
      {R"(["a","A","c","d","e","f","g","h","i","j","k","l"])", "a,c,d,e,f,g,h,i,j,k"},
      {R"([])", ""},
      {R"(null)", ""},
      {R"("a,b")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(labels_of(c.labels), c.stored) << c.labels;
  // A null pointer, a JSON null, an empty array and a value that is no array give the same empty
  // text.
  EXPECT_EQ(normalize_task_labels(nullptr), "");
}

// Gives "ok" when nothing is thrown, otherwise the error as text. `partial` is true for an update,
// where the title may be missing or null, and false for a creation, where it is required.
std::string verdict(const char* body, bool partial) {
  return test_support::error_text([&] { validate_task_input(parse(body), partial); });
}

// The error names one field even when several are wrong, and the order of the rules decides which,
// not the order of keys in the body. With a bad kind, points of 500 and a numeric description, the
// description is reported although it comes last in the JSON.
TEST(ValidateTaskInput, ReportsTheFirstFailedFieldInRuleOrder) {
  // The title may have 2 to 160 characters, so the pair of 160 and 161 brackets the upper limit.
  // The description pair below does the same at 12000 and 12001.
  const std::string t160(160, 'x');
  const std::string title160 = R"({"title":")" + t160 + "\"}";
  const std::string title161 = R"({"title":")" + t160 + "x\"}";
  // Each round adds an emoji and a variation selector: 7 bytes or 3 UTF-16 units that count as one
  // character. The title is therefore exactly at the limit of 160, while counting units would give
  // 480 and refuse it.
  std::string emoji160 = R"({"title":")";
  for (int i = 0; i < 160; ++i) emoji160 += "\xF0\x9F\x98\x80\xEF\xB8\x8F";
  emoji160 += "\"}";
  const std::string d12000 = R"({"title":"ab","description":")" + std::string(12000, 'd') + "\"}";
  const std::string d12001 = R"({"title":"ab","description":")" + std::string(12001, 'd') + "\"}";
  struct Case {
    std::string body;
    bool partial;
    std::string outcome;
  };
  // Length is counted on the raw text, so three spaces pass as a title. Two variation selectors
  // pass as well, because a selector is left out of the count only when it follows another kind of
  // character. A number is judged by its value: 7.0 is whole and 7.25 is not. The position must
  // fit a signed 32-bit integer and is looked at only on update; points run from 0 to 100. Status,
  // priority and kind must match exactly, with no trimming or change of case.
  const std::vector<Case> cases = {
      {"{}", false, test_support::field_error_text("title")},
      {R"({"title":null})", false, test_support::field_error_text("title")},
      {"{}", true, "ok"},
      {R"({"title":null})", true, "ok"},
      {R"({"title":"a"})", true, test_support::field_error_text("title")},
      {R"({"title":"ab"})", false, "ok"},
      {R"({"title":"   "})", false, "ok"},
      {R"({"title":"\ufe0f\ufe0f"})", false, "ok"},
      {title160, false, "ok"},
      {title161, false, test_support::field_error_text("title")},
      {emoji160, false, "ok"},
      {R"({"position":7.0})", true, "ok"},
      {R"({"position":7.25})", true, test_support::field_error_text("position")},
      {R"({"position":1e300})", true, test_support::field_error_text("position")},
      {R"({"position":2147483647})", true, "ok"},
      {R"({"position":-2147483648})", true, "ok"},
      {R"({"position":2147483648})", true, test_support::field_error_text("position")},
      {R"({"position":-2147483649})", true, test_support::field_error_text("position")},
      {R"({"position":"1"})", true, test_support::field_error_text("position")},
      {R"({"title":"ab","position":7.25})", false, "ok"},  // not read when creating
      {d12000, false, "ok"},
      {d12001, false, test_support::field_error_text("description")},
      {R"({"title":"ab","description":""})", false, "ok"},
      {R"({"status":"todo"})", true, test_support::field_error_text("status")},
      {R"({"status":" TODO"})", true, test_support::field_error_text("status")},
      {R"({"status":"IN_PROGRESS","priority":"URGENT","kind":"DOCS"})", true, "ok"},
      {R"({"priority":"high"})", true, test_support::field_error_text("priority")},
      {R"({"kind":"EPIC"})", true, test_support::field_error_text("kind")},
      {R"({"labels":[]})", true, "ok"},
      {R"({"labels":["a",1]})", true, test_support::field_error_text("labels")},
      {R"({"labels":"a,b"})", true, test_support::field_error_text("labels")},
      {R"({"assigneeId":""})", true, "ok"},
      {R"({"assigneeId":42})", true, test_support::field_error_text("assigneeId")},
      {R"({"sprintId":false})", true, test_support::field_error_text("sprintId")},
      {R"({"points":0})", true, "ok"},
      {R"({"points":100})", true, "ok"},
      {R"({"points":null})", true, "ok"},
      {R"({"points":-1})", true, test_support::field_error_text("points")},
      {R"({"points":101})", true, test_support::field_error_text("points")},
      {R"({"points":2.5})", true, test_support::field_error_text("points")},
      {R"({"points":"5"})", true, test_support::field_error_text("points")},
      {R"({"points":true})", true, test_support::field_error_text("points")},
      {R"({"dueAt":"2026-03-01"})", true, "ok"},
      {R"({"dueAt":"01.03.2026"})", true, test_support::field_error_text("dueAt")},
      {R"({"dueAt":null})", true, "ok"},
      {R"({"title":"a","status":"x"})", true, test_support::field_error_text("title")},
      {R"({"title":"ab","status":"x"})", true, test_support::field_error_text("status")},
      {R"({"title":"ab","kind":"x","points":500,"description":5})", false,
       test_support::field_error_text("description")},
      {R"({"title":"ab","organizationId":1,"number":"x"})", false, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.body.c_str(), c.partial), c.outcome) << c.body;
}

// The flag is true for an update, where name, goal and status may be null. The status is checked
// only then, while a creation ignores even an unknown one.
TEST(ValidateSprintFields, CreationAndUpdateColumns) {
  struct Case {
    const char* body;
    bool update;
    std::string outcome;
  };
  // The table below stores bare pointers into these two strings, so they must be declared before
  // it and stay unchanged while it is in use.
  const std::string goal240 = std::string(R"({"name":"ab","goal":")") + std::string(240, 'g') + "\"}";
  const std::string goal241 = std::string(R"({"name":"ab","goal":")") + std::string(241, 'g') + "\"}";
  // "a" with a variation selector counts as one character and misses the minimum of two, while two
  // spaces reach it. Dates are tested against the pattern only: the week date "2026-W09" passes
  // for `startsAt`, so the error falls on `endsAt`. An empty text is no date and is refused.
  const std::vector<Case> cases = {
      {"{}", false, test_support::field_error_text("name")},
      {R"({"name":null})", false, test_support::field_error_text("name")},
      {R"({"name":5})", false, test_support::field_error_text("name")},
      {R"({"name":"a\ufe0f"})", false, test_support::field_error_text("name")},
      {R"({"name":"  "})", false, "ok"},
      {R"({"name":"ab","goal":5})", false, test_support::field_error_text("goal")},
      {goal240.c_str(), false, "ok"},
      {goal241.c_str(), false, test_support::field_error_text("goal")},
      {R"({"name":"ab","startsAt":""})", false, test_support::field_error_text("startsAt")},
      {R"({"name":"ab","startsAt":"2026-W09","endsAt":"x"})", false, test_support::field_error_text("endsAt")},
      {R"({"name":"ab","status":"nope"})", false, "ok"},  // not read when creating
      {"{}", true, "ok"},
      {R"({"name":null,"goal":null,"status":null})", true, "ok"},
      {R"({"status":"active"})", true, test_support::field_error_text("status")},
      {R"({"status":"ACTIVE "})", true, test_support::field_error_text("status")},
      {R"({"name":"a","status":"x"})", true, test_support::field_error_text("name")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::error_text([&] { validate_sprint_fields(parse(c.body), c.update); }), c.outcome) << c.body;
  }
}

TEST(CommentAndEmojiRules, CountCharactersNotUnits) {
  // The body is built as a value instead of JSON text, so raw bytes can be put in without
  // escaping.
  auto content = [](const std::string& text) {
    json::Value body = json::Value::object();
    body["content"] = text;
    return test_support::error_text([&] { validate_task_comment_content(body); });
  };
  // 24000 code points that count as 12000 characters, since each selector follows an "a".
  std::string selectors;
  for (int i = 0; i < 12000; ++i) selectors += "a\xEF\xB8\x8F";
  EXPECT_EQ(content(std::string(12000, 'a')), "ok");
  EXPECT_EQ(content(std::string(12001, 'a')), test_support::field_error_text("content"));
  // The leading space counts too, which makes 12001: nothing is trimmed before the length check.
  EXPECT_EQ(content(" " + std::string(12000, 'a')), test_support::field_error_text("content"));
  EXPECT_EQ(content(selectors), "ok");
  EXPECT_EQ(content("\xEF\xB8\x8F"), "ok");
  EXPECT_EQ(content(""), test_support::field_error_text("content"));
  EXPECT_EQ(test_support::error_text([] { validate_task_comment_content(parse(R"({"content":5})")); }),
            test_support::field_error_text("content"));

  auto emoji = [](const std::string& text) {
    json::Value body = json::Value::object();
    body["emoji"] = text;
    return test_support::error_text([&] { validate_reaction_emoji(body); });
  };
  // 24 emoji take 96 bytes and 48 UTF-16 units but count as 24 characters, exactly the limit. One
  // more letter makes 25 and is refused.
  std::string wide;
  for (int i = 0; i < 24; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(emoji(wide), "ok");
  EXPECT_EQ(emoji(wide + "x"), test_support::field_error_text("emoji"));
  EXPECT_EQ(emoji("\xF0\x9F\x91\x8D\xEF\xB8\x8F"), "ok");
  EXPECT_EQ(emoji(""), test_support::field_error_text("emoji"));
}

// What a reader makes of a body: `show` of its value, or the error as test_support::field_error_text() writes it.
template <class T, class Show>
std::string outcome(const char* body, Show show) {
  // Assigned only when both the reader and `show` finish without throwing. The text "ok" is the
  // sign for that, so a value is returned only in that case and an error text otherwise.
  std::string out;
  const std::string error = test_support::error_text([&] { out = show(T::read(parse(body))); });
  return error == "ok" ? out : error;
}

// The board name is trimmed after its length check, while the comment text is kept as sent, spaces
// included.
TEST(BoardAndCommentBodies, ReadTheTextsTheRoutesUse) {
  // The brackets make spaces at either end visible in the compared text.
  const auto name = [](const BoardName& b) { return "[" + b.name + "]"; };
  const auto content = [](const TaskCommentText& c) { return "[" + c.content + "]"; };
  struct Case {
    const char* body;
    std::string board, comment;
  };
  // " a " has three characters before trimming, so it passes the minimum of two and is read as
  // "a", whereas a bare "a" is refused. Where a key is missing, as `content` is in the last row,
  // the outcome is the same field error as for null.
  const Case cases[] = {
      {R"({"name": " Yol haritası ", "content": " @ada bak "})", "[Yol haritası]", "[ @ada bak ]"},
      {R"({"name": "ab", "content": "x"})", "[ab]", "[x]"},
      {R"({"name": " a ", "content": " "})", "[a]", "[ ]"},  // counted before trimming
      {R"({"name": "a", "content": ""})", test_support::field_error_text("name"),
       test_support::field_error_text("content")},
      {R"({"name": null, "content": null})", test_support::field_error_text("name"),
       test_support::field_error_text("content")},
      {R"({"name": 12})", test_support::field_error_text("name"), test_support::field_error_text("content")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<BoardName>(c.body, name), c.board) << c.body;
    EXPECT_EQ(outcome<TaskCommentText>(c.body, content), c.comment) << c.body;
  }
}

// Keeps three states apart: "-" for a field that was not sent, "null" for an explicit null, and
// quotes around a text. The quotes also tell an empty text from both of the others.
std::string nullable(const NullableString& s) {
  return s.is_absent() ? "-" : s.is_null() ? "null" : "'" + s.text + "'";
}
// The optional has two states only, so null and absent look alike here; an empty text would still
// show as ''.
std::string text_or_none(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; }

// The field refuse_nulls() names, or "ok".
template <class T>
std::string refused_null(const char* body) {
  // An error from `read` itself would also come back here, so the bodies passed in must be
  // readable apart from their nulls.
  return test_support::error_text([&] { T::read(parse(body)).refuse_nulls(); });
}

// Creation fills in defaults and turns blank optional texts into none. An update must instead
// remember what was sent, since leaving a field alone and clearing it are different requests.
TEST(TaskBodies, CreationAndUpdateReadTheValuesTheRoutesWrite) {
  const auto creation = [](const TaskCreation& t) {
    return t.title + "|" + text_or_none(t.description) + "|" + t.status + "|" + t.priority + "|" + t.kind + "|" +
           t.labels + "|" + (t.points ? std::to_string(*t.points) : "-") + "|" + text_or_none(t.due_at) + "|" +
           text_or_none(t.assignee_id) + "|" + text_or_none(t.sprint_id);
  };
  const std::pair<const char*, std::string> creations[] = {
      {R"({"title": " Giriş "})", "Giriş|-|TODO|MEDIUM|TASK||-|-|-|-"},
      {R"({"title": "ab", "description": "  ", "status": "DONE", "priority": "HIGH", "kind": "BUG",
           "labels": ["x", "X"], "points": 5.0, "dueAt": "2026-03-01", "assigneeId": "u1", "sprintId": ""})",
       "ab|-|DONE|HIGH|BUG|x|5|'2026-03-01'|'u1'|-"},
      {R"({"title": "ab", "description": " d ", "points": null, "dueAt": null, "assigneeId": null})",
       "ab|'d'|TODO|MEDIUM|TASK||-|-|-|-"},
      {R"({"title": "a"})", test_support::field_error_text("title")},
      {R"({"title": "ab", "dueAt": "soon"})", test_support::field_error_text("dueAt")},
  };
  for (const auto& [body, expected] : creations) EXPECT_EQ(outcome<TaskCreation>(body, creation), expected) << body;

  // A "+" marks a field whose sent flag is set. It separates "+-", a null that was sent, from "-",
  // a field left out; the value alone is empty in both cases.
  const auto update = [](const TaskUpdate& t) {
    return nullable(t.title) + "|" + nullable(t.description) + "|" + nullable(t.status) + "|" + nullable(t.priority) +
           "|" + nullable(t.kind) + "|" + (t.labels_sent ? "+" : "") + t.labels + "|" + (t.points_sent ? "+" : "") +
           (t.points ? std::to_string(*t.points) : "-") + "|" + (t.position_sent ? "+" : "") + json::write(t.position) +
           "|" + (t.due_sent ? "+" : "") + text_or_none(t.due_at) + "|" + nullable(t.assignee_id) + "|" +
           nullable(t.sprint_id);
  };
  // In the second row the blank description becomes an empty text, not absent as on creation, and
  // the empty `assigneeId` becomes null. An absent position prints "null" and a null that was sent
  // prints "+null", so only the flag tells them apart. A fractional position is already refused
  // while reading.
  const std::pair<const char*, std::string> updates[] = {
      {R"({})", "-|-|-|-|-||-|null|-|-|-"},
      {R"({"title": "  ab  ", "description": "   ", "status": "REVIEW", "labels": null, "points": null,
           "position": 3, "dueAt": null, "assigneeId": "", "sprintId": "s1"})",
       "'ab'|''|'REVIEW'|-|-|+|+-|+3|+-|null|'s1'"},
      // Nulls are read as such; refuse_nulls() refuses them once the route's checks have passed.
      {R"({"title": null, "kind": null, "position": null, "assigneeId": null})", "null|-|-|-|null||-|+null|-|null|-"},
      {R"({"position": 1.5})", test_support::field_error_text("position")},
  };
  for (const auto& [body, expected] : updates) EXPECT_EQ(outcome<TaskUpdate>(body, update), expected) << body;

  // The order of the null refusals: title, description, status, priority, kind, position.
  const std::pair<const char*, std::string> nulls[] = {
      {R"({"position": null, "kind": null, "priority": null, "status": null, "description": null, "title": null})",
       test_support::field_error_text("title")},
      {R"({"position": null, "kind": null, "priority": null, "status": null, "description": null})",
       test_support::field_error_text("description")},
      {R"({"position": null, "kind": null, "priority": null, "status": null})",
       test_support::field_error_text("status")},
      {R"({"position": null, "kind": null, "priority": null})", test_support::field_error_text("priority")},
      {R"({"position": null, "kind": null})", test_support::field_error_text("kind")},
      {R"({"position": null, "labels": null, "points": null, "dueAt": null, "assigneeId": null})",
       test_support::field_error_text("position")},
      {R"({"labels": null, "points": null, "dueAt": null, "assigneeId": null, "sprintId": null})", "ok"},
  };
  // Each row up to the one for `position` leaves out the field refused just before it, which
  // exposes the next in order. The last row shows that null is allowed for labels, points, dates,
  // assignee and sprint.
  for (const auto& [body, expected] : nulls) EXPECT_EQ(refused_null<TaskUpdate>(body), expected) << body;
}

TEST(TaskBodies, MoveTakesATruthyStatusAndKeepsTheFirst500Ids) {
  // A comma follows each id, so an empty list shows as nothing after "order=" and repeated ids
  // stay visible.
  const auto move = [](const TaskMove& m) {
    std::string out = "status=" + m.status + " order=";
    for (const auto& id : m.order) out += id + ",";
    return out;
  };
  // An unknown column has its own error code and message instead of the usual field error, so the
  // expected text is spelled out with its 400 status.
  const std::string invalid_status = R"(400 {"code":"INVALID_STATUS","message":"Geçersiz sütun."})";
  // Empty text, 0 and false count as no status, while 1 and "done" are refused as unknown columns.
  // The order may be absent or null, but a text or an object is refused. Repeated ids are kept.
  const std::pair<const char*, std::string> cases[] = {
      {R"({})", "status= order="},
      {R"({"status": "DONE", "order": ["a", "b", "a"]})", "status=DONE order=a,b,a,"},
      {R"({"status": "", "order": "a"})", test_support::field_error_text("order")},
      {R"({"order": {"0": "a"}})", test_support::field_error_text("order")},
      {R"({"status": 0, "order": []})", "status= order="},
      {R"({"status": false, "order": null})", "status= order="},
      {R"({"status": "done"})", invalid_status},
      {R"({"status": 1})", invalid_status},
      {R"({"order": ["a", 2]})", test_support::field_error_text("order")},
      // The status is checked first.
      {R"({"status": "x", "order": [2]})", invalid_status},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome<TaskMove>(body, move), expected) << body;

  // 600 ids, t0 to t599, exceed the limit of 500. The size and the last id together show that the
  // surplus is cut from the end, not refused.
  json::Value body = json::Value::object();
  body["order"] = json::Value::array();
  for (int i = 0; i < 600; ++i) body["order"].push_back(json::Value("t" + std::to_string(i)));
  const TaskMove read = TaskMove::read(body);
  ASSERT_EQ(read.order.size(), 500u);
  EXPECT_EQ(read.order.back(), "t499");
  // An element past the 500 kept is a text too.
  body["order"][550] = json::Value(550);
  // The number at index 550 would be cut anyway, yet it fails the body: the type check must cover
  // the elements past the limit as well.
  EXPECT_EQ(outcome<TaskMove>(body.dump().c_str(), move), test_support::field_error_text("order"));
}

// A blank goal becomes none on creation and an empty text on update, as with a task's description.
// A creation does not read the status, so even the number 5 passes.
TEST(SprintBodies, CreationAndUpdate) {
  const auto creation = [](const SprintCreation& s) {
    return s.name + "|" + text_or_none(s.goal) + "|" + text_or_none(s.starts_at) + "|" + text_or_none(s.ends_at);
  };
  const std::pair<const char*, std::string> creations[] = {
      {R"({"name": " Sprint 1 "})", "Sprint 1|-|-|-"},
      {R"({"name": "ab", "goal": "  ", "startsAt": "2026-03-01", "endsAt": null})", "ab|-|'2026-03-01'|-"},
      {R"({"name": "ab", "goal": " bitir ", "status": 5})", "ab|'bitir'|-|-"},
      {R"({"name": "a"})", test_support::field_error_text("name")},
  };
  for (const auto& [body, expected] : creations) {
    EXPECT_EQ(outcome<SprintCreation>(body, creation), expected) << body;
  }

  // As for tasks, "+" marks a date that was sent, so "+-" is a date sent as null.
  const auto update = [](const SprintUpdate& s) {
    return nullable(s.name) + "|" + nullable(s.goal) + "|" + nullable(s.status) + "|" + (s.starts_sent ? "+" : "") +
           text_or_none(s.starts_at) + "|" + (s.ends_sent ? "+" : "") + text_or_none(s.ends_at);
  };
  // `read` lets nulls for name, goal and status through, but a wrongly written status already
  // fails there.
  const std::pair<const char*, std::string> updates[] = {
      {R"({})", "-|-|-|-|-"},
      {R"({"name": " ab ", "goal": " ", "status": "ACTIVE", "startsAt": null, "endsAt": "2026-03-02"})",
       "'ab'|''|'ACTIVE'|+-|+'2026-03-02'"},
      {R"({"name": null, "goal": null, "status": null})", "null|null|null|-|-"},
      {R"({"status": "active"})", test_support::field_error_text("status")},
  };
  for (const auto& [body, expected] : updates) EXPECT_EQ(outcome<SprintUpdate>(body, update), expected) << body;
  // The three calls remove one field at a time and show the order name, goal, status, whatever the
  // key order in the body.
  EXPECT_EQ(refused_null<SprintUpdate>(R"({"status": null, "goal": null, "name": null})"),
            test_support::field_error_text("name"));
  EXPECT_EQ(refused_null<SprintUpdate>(R"({"status": null, "goal": null})"), test_support::field_error_text("goal"));
  EXPECT_EQ(refused_null<SprintUpdate>(R"({"status": null, "startsAt": null})"),
            test_support::field_error_text("status"));
  // Null dates are not refused.
  EXPECT_EQ(refused_null<SprintUpdate>(R"({"startsAt": null, "endsAt": null})"), "ok");
}

TEST(CommentWindow, EndIncludedAtTwoHours) {
  // 2026-03-01T00:00:00Z in milliseconds. The first argument of the function is the current time,
  // the second the creation time.
  const std::int64_t created = 1'772'323'200'000;
  EXPECT_TRUE(within_comment_window(created + 7'200'000 - 1, created));
  // 7,200,000 ms is exactly two hours and still inside; one millisecond more is outside.
  EXPECT_TRUE(within_comment_window(created + 7'200'000, created));
  EXPECT_FALSE(within_comment_window(created + 7'200'000 + 1, created));
  // The elapsed time is -60,000 ms here. The difference has to stay signed, because as an unsigned
  // number it would be huge and close the window.
  EXPECT_TRUE(within_comment_window(created - 60'000, created));  // created ahead of the clock
}

}  // namespace
}  // namespace kovra
