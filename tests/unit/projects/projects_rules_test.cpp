/*
 * Checks the rules that turn request bodies, query texts and invite data into typed values or
 * refusals. The body tests run tables of JSON through test_support::read_outcome with a lambda
 * that flattens the value read into one line; a refusal shows as its status and field, such as
 * "400 slug". That line lets a row tell absent, null, empty and trimmed members apart. Bodies with
 * several bad members fix which field is named first, so reordering the checks in a reader breaks
 * those rows. Some nulls pass the reading and are refused by a second call, tested separately.
 */
#include "community/community_rules.h"
#include "core/clock.h"
#include "core/error.h"
#include "projects/activity.h"
#include "projects/channel_message_rules.h"
#include "projects/preference_rules.h"
#include "projects/project_rules.h"
#include "support/api_error.h"

#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// -1 is the edge case: it has to round down to the second before the epoch and show 999
// milliseconds, where division toward zero would leave a negative remainder.
TEST(FormatIsoMillis, FormatsUtcWithMilliseconds) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1767344703007, "2026-01-02T09:05:03.007Z"},
      {1951977600000, "2031-11-09T08:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso_millis(c.millis), c.text) << c.millis;
}

// Both answers fall on 2 March: 31 January plus 28 days is 28 February, with two days left, while
// 1 February 2028 needs 29 days to reach 1 March, with one left.
TEST(PurgeAtFromNow, AddsThirtyDaysAcrossMonthEndsAndLeapDays) {
  // 2026-01-31T23:59:59.999Z and 2028-02-01T00:00:00.000Z (2028 is a leap year).
  EXPECT_EQ(format_iso_millis(purge_at_from_now(1769903999999)), "2026-03-02T23:59:59.999Z");
  EXPECT_EQ(format_iso_millis(purge_at_from_now(1832976000000)), "2028-03-02T00:00:00.000Z");
}

// Sizes are cut to whole numbers and held between 1 and 200, but zero and texts that are no number
// give the default 60. Zero is judged before the cut: "0.5" is not zero, so it ends up raised to
// 1, while "0" and "-0" give 60.
TEST(ActivityPageSize, FollowsNumberOfTheLimitText) {
  struct Case {
    const char* limit;  // nullptr: no parameter
    std::int64_t size;
  };
  const Case cases[] = {
      {nullptr, 60}, {"0", 60},    {"", 60},      {"abc", 60},       {"-5", 1},
      {"0.5", 1},    {"2.9", 2},   {"1000", 200}, {"Infinity", 200}, {"-Infinity", 1},
      {" 15 ", 15},  {"0x20", 32}, {"-0", 60},    {"200", 200},      {"1e2", 100},
  };
  for (const auto& c : cases) {
    std::string text = c.limit ? c.limit : "";
    EXPECT_EQ(activity_page_size(c.limit ? &text : nullptr), c.size) << (c.limit ? c.limit : "(none)");
  }
}

// White space goes from the middle as well as the ends. Upper-casing follows Unicode and not
// single bytes, so a text may grow: "straße" has six letters and "STRASSE" seven.
TEST(NormalizeInviteCode, TrimsUpperCasesAndDropsWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Literals are split after some \x escapes because such an escape takes in all hex digits that
  // follow; joined, "\xA0" and "3c4d" would read as one overlong escape.
  const Case cases[] = {
      {" kovra-1a2b 3c4d ", "KOVRA-1A2B3C4D"},
      {"\tkovra-1a2b\xC2\xA0"
       "3c4d\n",
       "KOVRA-1A2B3C4D"},  // tab, no-break space, line feed
      {"kovra\xE2\x80\x93"
       "1a2b3c4d",
       "KOVRA\xE2\x80\x93"
       "1A2B3C4D"},  // an en dash stays
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},          // ß -> SS
      {"\xC4\xB1i", "II"},  // ı and i -> I
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_invite_code(c.in), c.out) << c.in;
}

// Each body is read twice, as a JoinCode and as a NewOrganization, and the members of the other
// type do no harm.
TEST(CommunityBodies, JoinCodeAndNewOrganization) {
  const auto code = [](const JoinCode& j) { return "code=" + j.code; };
  const auto organization = [](const NewOrganization& o) { return "name=" + o.name + " slug=" + o.slug; };
  struct Case {
    std::string body;
    std::string join, create;
  };
  // The code needs 6 to 20 characters and keeps its blanks, as normalizing is a separate step; the
  // name is trimmed and needs at least 2. Slugs pass at 40 characters and fail at 41, and the rows
  // with a capital or an underscore are refused.
  const Case cases[] = {
      {R"({"code": " kovra-1 ", "name": " Ekip ", "slug": "ekip-2"})", "code= kovra-1 ", "name=Ekip slug=ekip-2"},
      {R"({"code": "123456", "name": "ab", "slug": "ab"})", "code=123456", "name=ab slug=ab"},
      {R"({"code": "12345", "name": "a", "slug": "ab"})", "400 code", "400 name"},
      {R"({"code": "12345678901234567890", "name": ")" + std::string(60, 'n') + R"(", "slug": ")" +
           std::string(40, 's') + R"("})",
       "code=12345678901234567890", "name=" + std::string(60, 'n') + " slug=" + std::string(40, 's')},
      {R"({"code": "123456789012345678901", "name": "ab", "slug": ")" + std::string(41, 's') + R"("})", "400 code",
       "400 slug"},
      {R"({"code": 123456, "name": "ab", "slug": "Ekip"})", "400 code", "400 slug"},
      {R"({"name": "ab", "slug": "a_b"})", "400 code", "400 slug"},
      // "name" is named before "slug".
      {R"({"name": 5, "slug": 5})", "400 code", "400 name"},
      {R"({})", "400 code", "400 name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::read_outcome<JoinCode>(c.body, code), c.join) << c.body;
    EXPECT_EQ(test_support::read_outcome<NewOrganization>(c.body, organization), c.create) << c.body;
  }
  // This reader does not refuse: a missing, empty or numeric id comes back as no choice.
  EXPECT_EQ(ProjectOrganizationChoice::read(*json::parse(R"({"organizationId": "o1"})")).organization_id,
            std::optional<std::string>("o1"));
  for (const char* body : {R"({"organizationId": ""})", R"({"organizationId": 5})", R"({})"}) {
    EXPECT_FALSE(ProjectOrganizationChoice::read(*json::parse(body)).organization_id) << body;
  }
  EXPECT_EQ(json::write(slug_taken_error().body),
            R"({"code":"SLUG_TAKEN","message":"Bu kuruluş adresi zaten kullanılıyor.","field":"slug"})");
}

TEST(PreferenceBody, ReadsTheChangeAndNamesTheFirstFailedField) {
  // Shows an unset member as "-" and a flag as 1 or 0, so that "hidden": false is not mistaken for
  // a hidden that was not sent.
  const auto change = [](const PreferenceChange& p) {
    const auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; };
    return p.kind + " " + p.target_id + " scope=" + p.scope.value_or("-") + " starred=" + flag(p.starred) +
           " notify=" + p.notify.value_or("-") + " hidden=" + flag(p.hidden) + " cleared=" + p.cleared.value_or("-");
  };
  const std::string scope64 = std::string(64, 's');
  struct Case {
    std::string body;
    std::string read;
  };
  // An empty scope reads as none while an empty targetId is kept. The scope passes at 64
  // characters and fails at 65. Each of the last four bodies puts right or leaves out the member
  // that failed in the row before, which walks through the order of the checks step by step.
  const Case cases[] = {
      {R"({"kind": "PERSON", "targetId": "u1"})", "PERSON u1 scope=- starred=- notify=- hidden=- cleared=-"},
      {R"({"kind": "CHANNEL", "targetId": "", "scope": "", "starred": true, "notify": "MUTED", "hidden": false})",
       "CHANNEL  scope=- starred=1 notify=MUTED hidden=0 cleared=-"},
      {R"({"kind": "PERSON", "targetId": "u1", "scope": ")" + scope64 + R"("})",
       "PERSON u1 scope=" + scope64 + " starred=- notify=- hidden=- cleared=-"},
      // A null flag passes the reading and is refused later, the first one named.
      {R"({"kind": "PERSON", "targetId": "u1", "hidden": null, "notify": null, "scope": null})",
       "PERSON u1 scope=- starred=- notify=- hidden=- cleared=notify"},
      {R"({"kind": "PERSON", "targetId": "u1", "scope": ")" + scope64 + R"(s"})", "400 scope"},
      {R"({"kind": "PERSON", "targetId": "u1", "scope": 5})", "400 scope"},
      {R"({"kind": "PERSON", "targetId": "u1", "notify": "all"})", "400 notify"},
      {R"({"kind": "PERSON", "targetId": "u1", "starred": "true"})", "400 starred"},
      {R"({"kind": "PERSON", "targetId": "u1", "hidden": 0})", "400 hidden"},
      {R"({"kind": "PERSON", "targetId": 1})", "400 targetId"},
      {R"({"kind": "person", "targetId": "u1"})", "400 kind"},
      // The order: kind, targetId, starred, notify, hidden, scope.
      {R"({"scope": 5, "hidden": 0, "notify": 0, "starred": 0, "targetId": 0, "kind": 0})", "400 kind"},
      {R"({"scope": 5, "hidden": 0, "notify": 0, "starred": 0, "targetId": 0, "kind": "PERSON"})", "400 targetId"},
      {R"({"scope": 5, "hidden": 0, "notify": 0, "starred": 0, "targetId": "u", "kind": "PERSON"})", "400 starred"},
      {R"({"scope": 5, "hidden": 0, "notify": 0, "targetId": "u", "kind": "PERSON"})", "400 notify"},
      {R"({"scope": 5, "hidden": 0, "targetId": "u", "kind": "PERSON"})", "400 hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_support::read_outcome<PreferenceChange>(c.body, change), c.read) << c.body;

  EXPECT_NO_THROW(PreferenceChange{}.refuse_cleared());
  PreferenceChange cleared;
  cleared.cleared = "starred";
  // A try block instead of EXPECT_THROW, because the status and field of the error are examined
  // too.
  try {
    cleared.refuse_cleared();
    ADD_FAILURE() << "a cleared flag is refused";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 400u);
    EXPECT_EQ(e.body.value("field", std::string()), "starred");
  }
}

// The quotes keep an empty text ('') apart from none (-), a difference the tables below rely on.
std::string text_or_none(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "-"; }

TEST(ProjectBodies, CreationReadsTheProjectAndNamesTheFirstFailedField) {
  const auto creation = [](const ProjectCreation& p) {
    return p.name + "|" + p.slug + "|" + text_or_none(p.description) + "|" + text_or_none(p.engine) + "|" +
           p.visibility + "|" + text_or_none(p.category) + "|" + text_or_none(p.tagline);
  };
  // A blank description or an empty category reads as none, and a missing or null visibility
  // becomes PRIVATE. The description is refused at 241 characters and the tagline at 121. In the
  // rows on order the members checked last are sent first, so the answer follows the reader's
  // order and not the text's.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name": " Oyun ", "slug": "oyun"})", "Oyun|oyun|-|-|PRIVATE|-|-"},
      {R"({"name": "ab", "slug": "a-1", "description": "  ", "engine": "GODOT", "visibility": "PUBLIC",
           "category": "", "tagline": " hızlı "})",
       "ab|a-1|-|'GODOT'|PUBLIC|-|'hızlı'"},
      {R"({"name": "ab", "slug": "ab", "description": null, "engine": null, "visibility": null, "category": "GAME",
           "tagline": null})",
       "ab|ab|-|-|PRIVATE|'GAME'|-"},
      {R"({"name": "a", "slug": "ab"})", "400 name"},
      {R"({"slug": "ab"})", "400 name"},
      {R"({"name": "ab", "slug": "AB"})", "400 slug"},
      {R"({"name": "ab", "slug": "ab", "description": ")" + std::string(241, 'd') + R"("})", "400 description"},
      {R"({"name": "ab", "slug": "ab", "engine": "unity"})", "400 engine"},
      {R"({"name": "ab", "slug": "ab", "visibility": "OPEN"})", "400 visibility"},
      {R"({"name": "ab", "slug": "ab", "category": "FOOD"})", "400 category"},
      {R"({"name": "ab", "slug": "ab", "tagline": ")" + std::string(121, 't') + R"("})", "400 tagline"},
      // The order: name, slug, description, engine, visibility, category, tagline.
      {R"({"tagline": 1, "category": 1, "visibility": 1, "engine": 1, "description": 1, "slug": 1})", "400 name"},
      {R"({"tagline": 1, "category": 1, "visibility": 1, "engine": 1, "description": 1, "name": "ab"})", "400 slug"},
      {R"({"tagline": 1, "category": 1, "visibility": 1, "engine": 1, "name": "ab", "slug": "ab"})", "400 engine"},
      {R"({"tagline": 1, "category": 1, "name": "ab", "slug": "ab"})", "400 category"},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(test_support::read_outcome<ProjectCreation>(body, creation), expected) << body;
}

TEST(ProjectBodies, UpdateTellsSentFromNullAndReadsTheValues) {
  // Puts "+" before a member that was sent, so "+-" means sent without a value and "-" alone means
  // not sent. Name and visibility have no such mark: a null there reads like an absent member.
  const auto update = [](const ProjectUpdate& p) {
    // The return type is spelt out because the branches give a C string and a std::string, which a
    // lambda cannot deduce as one type.
    const auto url = [](const std::optional<UploadUrl>& u) -> std::string {
      if (!u) return "-";
      return u->kind == UploadUrl::Kind::clear ? "clear" : u->kind == UploadUrl::Kind::path ? u->path : "invalid";
    };
    const auto sent = [](bool b) { return b ? "+" : ""; };
    return text_or_none(p.name) + "|" + sent(p.library_sent) + (p.library_enabled ? "on" : "off") + "|" +
           text_or_none(p.visibility) + "|" + sent(p.category_sent) + text_or_none(p.category) + "|" +
           sent(p.tagline_sent) + text_or_none(p.tagline) + "|" + sent(p.description_sent) +
           text_or_none(p.description) + "|" + url(p.cover) + "|" + url(p.icon) + "|" + sent(p.default_channel_sent) +
           text_or_none(p.default_channel_id);
  };
  // A null or empty URL member reads as clear and a numeric one as invalid, with no refusal at
  // this point. A numeric defaultChannelId is turned into text, so 42 gives '42', and an empty one
  // gives none. Here a description of 4,000 characters passes, where a creation refuses 241.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "-|off|-|-|-|-|-|-|-"},
      {R"({"name": null, "libraryEnabled": null, "visibility": null, "category": null, "tagline": null,
           "description": null, "coverUrl": null, "iconUrl": null, "defaultChannelId": null})",
       "-|+off|-|+-|+-|+-|clear|clear|+-"},
      {R"({"name": " Yeni ", "libraryEnabled": true, "visibility": "PUBLIC", "category": "", "tagline": " t ",
           "description": "  ", "coverUrl": "", "iconUrl": 5, "defaultChannelId": ""})",
       "'Yeni'|+on|'PUBLIC'|+-|+'t'|+-|clear|invalid|+-"},
      {R"({"category": "MUSIC", "defaultChannelId": 42})", "-|off|-|+'MUSIC'|-|-|-|-|+'42'"},
      {R"({"defaultChannelId": "c1"})", "-|off|-|-|-|-|-|-|+'c1'"},
      {R"({"name": "    "})", "400 name"},  // four characters, none once trimmed
      {R"({"name": 5})", "400 name"},
      {R"({"description": ")" + std::string(4001, 'd') + R"("})", "400 description"},
      {R"({"description": ")" + std::string(4000, 'd') + R"("})",
       "-|off|-|-|-|+'" + std::string(4000, 'd') + "'|-|-|-"},
      {R"({"libraryEnabled": "true"})", "400 libraryEnabled"},
      {R"({"visibility": "private"})", "400 visibility"},
      {R"({"category": 1})", "400 category"},
      {R"({"tagline": false})", "400 tagline"},
      // The order: name, description, libraryEnabled, visibility, category, tagline.
      {R"({"tagline": 1, "category": 1, "visibility": 1, "libraryEnabled": 1, "description": 1, "name": 1})",
       "400 name"},
      {R"({"tagline": 1, "category": 1, "visibility": 1, "libraryEnabled": 1, "description": 1})", "400 description"},
      {R"({"tagline": 1, "category": 1, "visibility": 1, "libraryEnabled": 1})", "400 libraryEnabled"},
      {R"({"tagline": 1, "category": 1, "visibility": 1})", "400 visibility"},
      {R"({"tagline": 1, "category": 1})", "400 category"},
  };
  for (const auto& [body, expected] : cases) {
    // Cut to 80 characters, since some bodies hold thousands and would drown the failure message.
    EXPECT_EQ(test_support::read_outcome<ProjectUpdate>(body, update), expected) << body.substr(0, 80);
  }
}

TEST(ProjectBodies, ChannelsAndCategories) {
  const auto channel = [](const NewChannel& c) { return c.category_id + "|" + c.name + "|" + c.type; };
  // The lower limit is judged before trimming: a single blank passes and is read as an empty name,
  // while "" is refused. Trimming also takes off U+FEFF, which the JSON parser decodes from its
  // escape. Names pass at 40 characters and fail at 41.
  const std::pair<std::string, std::string> creations[] = {
      {R"({"categoryId": "k1", "name": " genel\ufeff ", "type": "TEXT"})", "k1|genel|TEXT"},
      {R"({"categoryId": "k1", "name": " ", "type": "FORUM"})", "k1||FORUM"},  // refused by the route (409)
      {R"({"categoryId": "k1", "name": ")" + std::string(40, 'n') + R"(", "type": "VOICE"})",
       "k1|" + std::string(40, 'n') + "|VOICE"},
      {R"({"categoryId": "k1", "name": ")" + std::string(41, 'n') + R"(", "type": "VOICE"})", "400 name"},
      {R"({"categoryId": "k1", "name": "", "type": "TEXT"})", "400 name"},
      {R"({"categoryId": "k1", "name": "a", "type": "text"})", "400 type"},
      {R"({"categoryId": 1, "name": "a", "type": "TEXT"})", "400 categoryId"},
      {R"({"type": 1, "name": 1, "categoryId": 1})", "400 categoryId"},
      {R"({"type": 1, "name": 1, "categoryId": "k"})", "400 name"},
  };
  for (const auto& [body, expected] : creations)
    EXPECT_EQ(test_support::read_outcome<NewChannel>(body, channel), expected) << body;

  // Keeps null apart from empty: "- null" is a name sent as null, and '' a blank one trimmed to
  // nothing. For the topic, "+-" is a blank or empty text and "+- null" a null.
  const auto change = [](const ChannelChange& c) {
    return text_or_none(c.name) + (c.name_null ? " null" : "") + "|" + (c.topic_sent ? "+" : "") +
           text_or_none(c.topic) + (c.topic_null ? " null" : "");
  };
  const std::pair<std::string, std::string> changes[] = {
      {R"({})", "-|-"},
      {R"({"name": " a ", "topic": " konu "})", "'a'|+'konu'"},
      {R"({"name": "  ", "topic": "  "})", "''|+-"},
      {R"({"name": null, "topic": null})", "- null|+- null"},
      {R"({"topic": ""})", "-|+-"},
      {R"({"topic": ")" + std::string(241, 't') + R"("})", "400 topic"},
      {R"({"name": "", "topic": 5})", "400 name"},
      {R"({"name": 5})", "400 name"},
  };
  for (const auto& [body, expected] : changes)
    EXPECT_EQ(test_support::read_outcome<ChannelChange>(body, change), expected) << body;
  // Reads a body and then runs one of the two null checks, given as a pointer to a member
  // function. The reading lets nulls through, so the caller chooses which member may not be null;
  // a null name passes the topic's check.
  const auto refused = [](const char* body, void (ChannelChange::*refuse)() const) {
    try {
      (ChannelChange::read(*json::parse(body)).*refuse)();
      return std::string("passes");
    } catch (const ApiError& e) {
      return std::to_string(e.status) + " " + e.body.value("field", std::string());
    }
  };
  EXPECT_EQ(refused(R"({"name": null})", &ChannelChange::refuse_null_name), "400 name");
  EXPECT_EQ(refused(R"({"name": null})", &ChannelChange::refuse_null_topic), "passes");
  EXPECT_EQ(refused(R"({"topic": null})", &ChannelChange::refuse_null_topic), "400 topic");
  EXPECT_EQ(refused(R"({"name": "a", "topic": "b"})", &ChannelChange::refuse_null_name), "passes");

  const auto category = [](const NewChannelCategory& c) { return "'" + c.name + "'"; };
  // As with channels, one blank passes and reads as an empty name, while "" is refused; the upper
  // limit is 32 characters.
  const std::pair<std::string, std::string> categories[] = {
      {R"({"name": " Metin "})", "'Metin'"},
      {R"({"name": " "})", "''"},
      {R"({"name": ")" + std::string(32, 'c') + R"("})", "'" + std::string(32, 'c') + "'"},
      {R"({"name": ")" + std::string(33, 'c') + R"("})", "400 name"},
      {R"({"name": ""})", "400 name"},
      {R"({})", "400 name"},
  };
  for (const auto& [body, expected] : categories) {
    EXPECT_EQ(test_support::read_outcome<NewChannelCategory>(body, category), expected) << body;
  }
  // std::pair deduces const char* for these literals although their lengths differ, so the four
  // pairs share one type and can stand in one list.
  for (const auto& [error, code] : {std::pair{channel_name_invalid(), "CHANNEL_NAME_INVALID"},
                                    std::pair{channel_name_taken(), "CHANNEL_NAME_TAKEN"},
                                    std::pair{category_name_invalid(), "CATEGORY_NAME_INVALID"},
                                    std::pair{category_name_taken(), "CATEGORY_NAME_TAKEN"}}) {
    EXPECT_EQ(error.status, 409u) << code;
    EXPECT_EQ(error.body.value("code", std::string()), code);
    EXPECT_EQ(error.body.value("field", std::string()), "name") << code;
  }
}

TEST(ChannelMessageBodies, PostsEditsForwardsAndReactions) {
  const auto post = [](const ChannelPost& p) { return "[" + p.content + "] " + text_or_none(p.quoted_id); };
  const auto edit = [](const ChannelMessageEdit& e) { return "[" + e.content + "]"; };
  struct Case {
    std::string body;
    std::string post, edit;
  };
  // Each body is read as a post and as an edit. The content keeps its blanks and passes at 4,000
  // characters. An empty or null quotedMessageId means no quote and a number is refused, but an
  // edit does not look at the member. With both members bad, the content is answered.
  const Case cases[] = {
      {R"({"content": " selam ", "quotedMessageId": "m1"})", "[ selam ] 'm1'", "[ selam ]"},
      {R"({"content": "a", "quotedMessageId": ""})", "[a] -", "[a]"},
      {R"({"content": "a", "quotedMessageId": null})", "[a] -", "[a]"},
      {R"({"content": "a", "quotedMessageId": 5})", "400 quotedMessageId", "[a]"},
      {R"({"content": ")" + std::string(4000, 'x') + R"("})", "[" + std::string(4000, 'x') + "] -",
       "[" + std::string(4000, 'x') + "]"},
      {R"({"content": ")" + std::string(4001, 'x') + R"(", "quotedMessageId": 5})", "400 content", "400 content"},
      {R"({"content": ""})", "400 content", "400 content"},
      {R"({"content": 5})", "400 content", "400 content"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::read_outcome<ChannelPost>(c.body, post), c.post) << c.body.substr(0, 60);
    EXPECT_EQ(test_support::read_outcome<ChannelMessageEdit>(c.body, edit), c.edit) << c.body.substr(0, 60);
  }

  const auto forward = [](const MessageForward& m) { return m.target_channel_id; };
  const auto reaction = [](const ChannelReaction& r) { return r.emoji; };
  const std::pair<const char*, const char*> forwards[] = {
      {R"({"targetChannelId": "c2"})", "c2"},
      {R"({"targetChannelId": ""})", ""},
      {R"({"targetChannelId": 2})", "400 targetChannelId"},
      {R"({})", "400 targetChannelId"},
  };
  for (const auto& [body, expected] : forwards)
    EXPECT_EQ(test_support::read_outcome<MessageForward>(body, forward), expected) << body;
  // The reader does not ask whether the text is an emoji: sixteen letters pass and seventeen fail.
  // A leading blank is refused, not trimmed. The surrogate pair in the first row is decoded into
  // one character, U+1F44D.
  const std::pair<const char*, const char*> reactions[] = {
      {R"({"emoji": "\ud83d\udc4d"})", "\U0001F44D"},
      {R"({"emoji": " \ud83d\udc4d"})", "400 emoji"},
      {R"({"emoji": ""})", "400 emoji"},
      {R"({"emoji": "abcdefghijklmnopq"})", "400 emoji"},
      {R"({"emoji": "abcdefghijklmnop"})", "abcdefghijklmnop"},
  };
  for (const auto& [body, expected] : reactions)
    EXPECT_EQ(test_support::read_outcome<ChannelReaction>(body, reaction), expected) << body;
}

TEST(CheckInviteUsable, FirstFailedCheckWins) {
  struct Case {
    bool revoked;
    std::optional<std::int64_t> expires_in;  // relative to now, milliseconds
    std::optional<std::int32_t> max_uses;
    std::int32_t use_count;
    const char* code;  // nullptr: usable
  };
  // Rows two and three break several rules at once to fix the order: revoked, then expired, then
  // full. Without a limit, five uses pass; with a limit of 3, two uses pass and three are full. A
  // limit of 0 is full from the start and does not mean unlimited.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, 0, nullptr},
      {true, -1000, 1, 1, "INVITE_REVOKED"},
      {false, -1, 1, 1, "INVITE_EXPIRED"},
      {false, 60000, std::nullopt, 5, nullptr},
      {false, std::nullopt, 3, 2, nullptr},
      {false, std::nullopt, 3, 3, "INVITE_FULL"},
      {false, std::nullopt, 0, 0, "INVITE_FULL"},
  };
  for (const auto& c : cases) {
    std::optional<std::int64_t> expires;
    // Worked out right before the check, so -1 is already past when it is compared and 60000
    // leaves a slow run a minute to spare.
    if (c.expires_in) expires = now_millis() + *c.expires_in;
    try {
      check_invite_usable(c.revoked, expires, c.max_uses, c.use_count);
      EXPECT_EQ(c.code, nullptr);
    } catch (const ApiError& e) {
      // ASSERT and not EXPECT: it leaves the test before a null code would be compared with the
      // answer's code below.
      ASSERT_NE(c.code, nullptr) << e.body.dump();
      EXPECT_EQ(e.status, 400u);
      EXPECT_EQ(e.body.at("code"), c.code);
    }
  }
}

}  // namespace
}  // namespace kovra
