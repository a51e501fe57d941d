// The pure parts of the permission model and the project helpers: the catalogue and its lists,
// the override tiers, the role and group input rules, mention parsing, activity previews, upload
// paths, project categories and the object key order.
#include "access/perm.h"
#include "channel_permissions/override_rules.h"
#include "core/error.h"
#include "json/json.h"
#include "projects/activity.h"
#include "projects/project_rules.h"
#include "projects/projects.h"
#include "roles/role_rules.h"
#include "support/api_error.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Keys = std::vector<std::string>;

// A text that does not parse records a non-fatal failure and yields a null value, so the test goes
// on without dereferencing an empty optional.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Comparing the written text instead of single members also pins the order of the keys and the
// absence of extra ones, such as "context".
std::string body_of(const ApiError& e) { return json::write(e.body); }

// The catalogue is published in two forms, a list of keys and a JSON array, and row i must be the
// same permission in both. The size checks are ASSERTs because the code after them calls front()
// and back() and indexes one list with the other's positions.
TEST(PermissionCatalogue, HasTwentyNineKeysSeventeenOfThemChannelScoped) {
  Keys all = list_all_permissions();
  ASSERT_EQ(all.size(), 29u);
  EXPECT_EQ(all.front(), "admin.panel");
  EXPECT_EQ(all[1], "organization.manage");
  EXPECT_EQ(all.back(), "group.create");
  json::Value catalog = build_permission_catalog_json();
  ASSERT_EQ(catalog.size(), 29u);
  int channel = 0;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& entry = catalog[i];
    EXPECT_EQ(entry["id"], all[i]);
    std::vector<std::string> keys;
    // Iterating gathers the member names in stored order, so the comparison fails on a missing, an
    // extra or a reordered member.
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Keys{"id", "group", "label", "hint", "channel"}));
    if (entry["channel"] == true) {
      ++channel;
      // the channel-scoped rows are exactly rows 7 to 23
      EXPECT_GE(i, 6u);
      EXPECT_LE(i, 22u);
    }
  }
  // Indices 6 to 22 are 17 places. With the bounds checked in the loop, a count of 17 means that
  // each row of that range is channel-scoped, with no gap in it.
  EXPECT_EQ(channel, 17);
}

// The typed keys are the catalogue's, in its order; a literal key is checked when compiling.
TEST(PermissionCatalogue, TypedKeysAreTheCatalogueInItsOrder) {
  EXPECT_EQ(Keys(PERMISSION_KEYS.begin(), PERMISSION_KEYS.end()), list_all_permissions());
  // The lookup by text must find each typed key; nullptr is what this check treats as an unknown
  // key.
  for (std::string_view key : PERMISSION_KEYS) EXPECT_NE(find_permission(key), nullptr) << key;
  constexpr PermKey literal = "message.delete_unlimited";
  // Both comparisons run while compiling, so a literal that stops matching its named constant
  // breaks the build, not a test run. The negated half shows that equality can also be false.
  static_assert(literal == perm::MESSAGE_DELETE_UNLIMITED && !(literal == perm::MESSAGE_DELETE_ANY));
  EXPECT_EQ(perm::MESSAGE_DELETE_UNLIMITED.text(), "message.delete_unlimited");
}

// Cleaning keeps the first occurrence of each known key in the order given. In the first case
// "bogus" and the second "message.send" go, leaving message.send and admin.panel; the channel
// filter then drops admin.panel as well. A capital letter or a space at either end makes a key
// unknown, because nothing is folded or trimmed.
TEST(PermissionCatalogue, ListsAreCleanedWithoutFoldingOrTrimming) {
  struct Case {
    Keys input;
    Keys normalized;
    Keys channel_only;
  };
  const Case cases[] = {
      {{"message.send", "bogus", "message.send", "admin.panel"}, {"message.send", "admin.panel"}, {"message.send"}},
      {{"Message.send", " message.send", "message.send "}, {}, {}},
      {{"admin.panel", "channel.view", "task.create", "voice.speak"},
       {"admin.panel", "channel.view", "task.create", "voice.speak"},
       {"channel.view", "voice.speak"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_permissions(c.input), c.normalized);
    EXPECT_EQ(keep_channel_permissions(c.input), c.channel_only);
  }
}

// A list that comes from a request body is read leniently: elements that are not strings are
// skipped, nested arrays are not opened, and a value that is not an array counts as empty. Nothing
// is refused here, unlike the role's permission list in LabelledBodies below.
TEST(PermissionCatalogue, BodyListsTakeOnlyStringElementsOfArrays) {
  struct Case {
    const char* json;
    Keys all;
    Keys channel;
  };
  const Case cases[] = {
      {R"({"p": ["channel.view", 5, true, null, ["message.send"], {"a":1}, "member.kick"]})",
       {"channel.view", "member.kick"},
       {"channel.view"}},
      {R"({"p": {"channel.view": true}})", {}, {}},
      {R"({"p": "channel.view"})", {}, {}},
      {R"({"p": 7})", {}, {}},
      {R"({"p": null})", {}, {}},
      {R"({})", {}, {}},
  };
  for (const auto& c : cases) {
    json::Value body = J(c.json);
    // A null pointer stands for an absent member and a pointer to a JSON null for a member sent as
    // null; both must give an empty list. The pointer leads into body, which therefore has to
    // outlive the two calls.
    const json::Value* field = body.contains("p") ? &body["p"] : nullptr;
    EXPECT_EQ(parse_permission_list(field), c.all) << c.json;
    EXPECT_EQ(parse_channel_permission_list(field), c.channel) << c.json;
  }
}

// A key of the catalogue appears in the message by its label. A key outside it, like server.ban,
// appears as its own text, so the error can be built for either kind.
TEST(PermissionCatalogue, DeniedErrorNamesTheLabelOrTheKey) {
  EXPECT_EQ(
      body_of(build_permission_denied_error("thread.reply")),
      R"({"code":"PERMISSION_DENIED","message":"Bu işlem için yetkin yok: Thread’e yanıt yaz.","context":{"safe":true}})");
  EXPECT_EQ(build_permission_denied_error("board.manage").body["message"], "Bu işlem için yetkin yok: Panoyu yönet.");
  EXPECT_EQ(build_permission_denied_error("server.ban").body["message"], "Bu işlem için yetkin yok: server.ban.");
  EXPECT_EQ(build_permission_denied_error("server.ban").status, 403u);
}

// ---------------------------------------------------------------------------------------------
// Override tiers

ChannelOverride ov(std::string type, std::string id, Keys allow, Keys deny) {
  // The fields are filled by position: channel, target type, target id, allow, deny. Each row gets
  // the same channel id, since the calls under test take no channel and treat the rows they are
  // given as belonging to one.
  return ChannelOverride{"ch", std::move(type), std::move(id), std::move(allow), std::move(deny)};
}

// The member that the override rows are matched against: user u1, with the everyone role, two
// ordinary roles and one group. A row takes effect for this member when its target is one of these
// ids under the matching type.
ProjectAccess member_access(bool owner = false) {
  ProjectAccess a;
  a.user_id = "u1";
  a.owner = owner;
  AccessRole everyone;
  everyone.id = "r-everyone";
  everyone.everyone = true;
  AccessRole dev;
  dev.id = "r-dev";
  AccessRole ops;
  ops.id = "r-ops";
  // The roles are held twice, as records and as ids. Change both together, or the member becomes
  // inconsistent; the everyone flag that sets the first tier apart exists in the records alone.
  a.roles = {everyone, dev, ops};
  a.role_ids = {"r-everyone", "r-dev", "r-ops"};
  a.group_ids = {"g-qa"};
  return a;
}

// The order is everyone role, other roles, groups, then the user. Within a tier the denied keys
// are taken out first and the allowed ones appended after, so allow wins inside a tier while a
// later tier overrules an earlier one.
TEST(ChannelOverrides, TiersApplyInOrderAndLaterTiersWin) {
  // The order of these keys matters, as results are compared as ordered lists. When a tier denies
  // and allows channel.view, the key leaves the front and returns at the end: message.send,
  // message.react, channel.view.
  const Keys base = {"channel.view", "message.send", "message.react"};
  struct Case {
    const char* what;
    std::vector<ChannelOverride> overrides;
    Keys expected;
  };
  // Several cases list the later tier's row before the earlier one's, so they pass if the tier
  // decides and fail if the list order does. The last case also shows that target types match
  // exactly: "role" in lower case and "TEAM" have no effect, even with an id the member holds.
  const Case cases[] = {
      {"no override", {}, base},
      {"deny and allow in one tier: the key moves to the end",
       {ov("ROLE", "r-everyone", {"channel.view"}, {"channel.view"})},
       {"message.send", "message.react", "channel.view"}},
      {"everyone role denied, another role allows",
       {ov("ROLE", "r-dev", {"channel.view"}, {}), ov("ROLE", "r-everyone", {}, {"channel.view"})},
       {"message.send", "message.react", "channel.view"}},
      {"two roles of one tier: allow wins",
       {ov("ROLE", "r-dev", {}, {"message.send"}), ov("ROLE", "r-ops", {"message.send"}, {})},
       {"channel.view", "message.react", "message.send"}},
      {"group denies after a role allowed",
       {ov("GROUP", "g-qa", {}, {"message.send"}), ov("ROLE", "r-dev", {"message.send"}, {})},
       {"channel.view", "message.react"}},
      {"user allow beats group deny",
       {ov("USER", "u1", {"message.send"}, {}), ov("GROUP", "g-qa", {}, {"message.send"})},
       {"channel.view", "message.react", "message.send"}},
      {"user deny beats group allow",
       {ov("USER", "u1", {}, {"message.send"}), ov("GROUP", "g-qa", {"message.send"}, {})},
       {"channel.view", "message.react"}},
      {"keys that are not channel-scoped are neither granted nor withdrawn",
       {ov("USER", "u1", {"admin.panel", "task.create", "bogus"}, {"admin.panel"})},
       base},
      {"overrides of roles, groups and users the member does not hold are ignored",
       {ov("ROLE", "r-other", {}, {"channel.view"}), ov("GROUP", "g-other", {}, {"channel.view"}),
        ov("USER", "u2", {}, {"channel.view"}), ov("role", "r-dev", {}, {"channel.view"}),
        ov("TEAM", "u1", {}, {"channel.view"})},
       base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_channel_overrides(base, member_access(), c.overrides), c.expected) << c.what;
  }
}

// The personal deny list acts before the channel's overrides and is not applied again after them.
// An allow in any of the four tiers therefore brings the key back, although a.deny still names it.
TEST(ChannelOverrides, ChannelAllowUndoesAPersonalDeny) {
  ProjectAccess a = member_access();
  // message.send was removed from the effective keys by the member's personal deny list
  a.deny = {"message.send"};
  Keys base = {"channel.view"};
  // Each row is tried alone, so one tier cannot hide a fault in another. The braces form an
  // initializer_list that lives as long as the loop, which needs all its elements to be of one
  // type.
  for (const auto& o : {ov("ROLE", "r-everyone", {"message.send"}, {}), ov("ROLE", "r-dev", {"message.send"}, {}),
                        ov("GROUP", "g-qa", {"message.send"}, {}), ov("USER", "u1", {"message.send"}, {})}) {
    EXPECT_EQ(apply_channel_overrides(base, a, {o}), (Keys{"channel.view", "message.send"})) << o.target_type;
  }
}

TEST(ChannelOverrides, OwnersKeepAllKeysWhateverTheOverridesSay) {
  ProjectAccess owner = member_access(true);
  Keys all = list_all_permissions();
  Keys with_duplicates = all;
  // A second channel.view checks that an owner's result holds each key once: the expected list is
  // the plain catalogue, not the input handed back.
  with_duplicates.push_back("channel.view");
  EXPECT_EQ(apply_channel_overrides(with_duplicates, owner,
                                    {ov("USER", "u1", {}, {"channel.view"}), ov("ROLE", "r-everyone", {}, all)}),
            all);
}

// A tier is applied to rows that were already selected; no member is passed, so the target ids "x"
// and "y" play no part.
TEST(ChannelOverrides, OneTierOnItsOwn) {
  Keys keys = {"message.send", "channel.view"};
  // All denies of the tier go before all allows. From message.send and channel.view both keys are
  // removed, then voice.speak and message.send are appended; voice.speak is allowed by both rows
  // but added once.
  apply_override_tier(keys, {ov("ROLE", "x", {"voice.speak", "message.send"}, {"channel.view", "message.send"}),
                             ov("ROLE", "y", {"voice.speak"}, {})});
  EXPECT_EQ(keys, (Keys{"voice.speak", "message.send"}));
  Keys untouched = {"a.b", "message.send"};
  // An empty tier changes nothing. The key "a.b" stays even though the catalogue does not have it,
  // so a tier does not clean the list it is given.
  apply_override_tier(untouched, {});
  EXPECT_EQ(untouched, (Keys{"a.b", "message.send"}));
}

// ---------------------------------------------------------------------------------------------
// Role and group input

struct InputCase {
  const char* body;
  // True for an update, where an absent or null handle or name passes; false for a creation, which
  // requires both.
  bool partial;
  const char* field;    // nullptr: passes
  const char* message;  // with field
};

// The character rule of the handle is reported before anything else, with its own message. After
// that the first failing field is named with the generic message, in the order handle, name,
// description, color.
TEST(RoleInput, FieldsAreCheckedInOrderWithTheHandleMessageFirst) {
  const char* generic = "Girdi alanlarını kontrol edin.";
  // The caller passes this text to the validator, so the same check can serve roles and groups
  // with different wording.
  const char* handle_msg = "Rol kimliği yalnızca küçük harf, rakam, tire ve alt çizgi içerebilir.";
  // The rows sit on the limits. Handles of 2 and 24 characters pass, those of 1 and 25 fail. A
  // name of two spaces passes, so its length is taken before any trimming, and a color of 21
  // characters is refused. A missing, empty or non-text handle counts as a broken character rule
  // in a full check.
  const InputCase cases[] = {
      {R"({"handle":"ab","name":"Ab"})", false, nullptr, nullptr},
      {R"({"handle":"a","name":"Ab"})", false, "handle", generic},
      {R"({"handle":"abcdefghijklmnopqrstuvwxy","name":"Ab"})", false, "handle", generic},
      {R"({"handle":"abcdefghijklmnopqrstuvwx","name":"Ab"})", false, nullptr, nullptr},
      {R"({"handle":"Ab","name":"Ab"})", false, "handle", handle_msg},
      {R"({"handle":"-ab","name":"Ab"})", false, "handle", handle_msg},
      {R"({"handle":"a b","name":"Ab"})", false, "handle", handle_msg},
      {R"({"handle":"çay","name":"Ab"})", false, "handle", handle_msg},
      {R"({"handle":"9_a-b","name":"Ab"})", false, nullptr, nullptr},
      {R"({"name":"Ab"})", false, "handle", handle_msg},
      {R"({"handle":"","name":"Ab"})", false, "handle", handle_msg},
      {R"({"handle":5,"name":"Ab"})", false, "handle", handle_msg},
      {R"({"handle":"ab"})", false, "name", generic},
      {R"({"handle":"ab","name":"x"})", false, "name", generic},
      {R"({"handle":"ab","name":"  "})", false, nullptr, nullptr},
      // both the handle's character rule and the name fail: the handle message wins
      {R"({"handle":"AB","name":"x"})", false, "handle", handle_msg},
      // only the handle's length and the name fail: the first failing field, generic message
      {R"({"handle":"a","name":"x"})", false, "handle", generic},
      {R"({"handle":"ab","name":"Ab","description":5})", false, "description", generic},
      {R"({"handle":"ab","name":"Ab","description":null,"color":null})", false, nullptr, nullptr},
      {R"({"handle":"ab","name":"Ab","color":"123456789012345678901"})", false, "color", generic},
      {R"({})", true, nullptr, nullptr},
      {R"({"handle":null,"name":null})", true, nullptr, nullptr},
      {R"({"name":"x"})", true, "name", generic},
      {R"({"handle":"DEV"})", true, "handle", handle_msg},
      {R"({"color":""})", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The trace adds the body and the mode to each failure message, which the rows need because
    // they share the assertions below.
    SCOPED_TRACE(std::string(c.body) + (c.partial ? " (partial)" : " (full)"));
    try {
      validate_role_or_group_input(J(c.body), c.partial, handle_msg);
      EXPECT_EQ(c.field, nullptr) << "passed";
    } catch (const ApiError& e) {
      // This has to stop the test, not just record a failure: the expected text below is built
      // from c.field, and appending a null pointer to a string is undefined behaviour.
      ASSERT_NE(c.field, nullptr) << body_of(e);
      EXPECT_EQ(e.status, 400u);
      EXPECT_EQ(body_of(e), std::string(R"({"code":"VALIDATION_ERROR","message":")") + c.message + R"(","field":")" +
                                c.field + R"("})");
    }
  }
}

// Lengths are measured in code points, not bytes or UTF-16 units, and a variation selector that
// ends the text is left out of the count.
TEST(RoleInput, LengthsCountCodePointsWithoutTrailingSelectors) {
  std::string description(160, 'x');
  std::string emoji_name;
  // Forty of these are 160 bytes and 80 UTF-16 units, but 40 code points. The name passes below,
  // which it would be less likely to do under a count of bytes.
  for (int i = 0; i < 40; ++i) emoji_name += "\xF0\x9F\x98\x80";  // U+1F600, one code point
  std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";                 // U+2764 U+FE0F counts one
  json::Value ok = json::Value::object();
  ok["handle"] = "ab";
  ok["name"] = emoji_name;
  ok["description"] = description;
  // Nineteen letters and the heart count as 20, the longest color allowed. The text has 21 code
  // points, so counting the selector would make it fail.
  ok["color"] = std::string(19, 'c') + heart;
  EXPECT_NO_THROW(validate_role_or_group_input(ok, false, "m"));
  json::Value too_long = ok;
  // One character more than the 160 that just passed, which fixes the upper limit of the
  // description.
  too_long["description"] = description + "x";
  EXPECT_THROW(validate_role_or_group_input(too_long, false, "m"), ApiError);
  json::Value short_name = ok;
  // The heart counts as one, below the minimum of two for a name. Were its selector counted, this
  // name would pass.
  short_name["name"] = heart;  // one character
  EXPECT_THROW(validate_role_or_group_input(short_name, false, "m"), ApiError);
}

// A role with both flags is refused as the everyone role, so that check comes first. The action is
// the end of the Turkish sentence and is inserted as given, which lets one function serve deletion
// and linking to a group.
TEST(RoleInput, BuiltInRolesAreProtected) {
  auto message_of = [](bool everyone, bool founder, const char* action) {
    return test_support::error_text([&] { ensure_role_editable(everyone, founder, action); });
  };
  EXPECT_EQ(message_of(true, true, "silinemez"),
            R"(409 {"code":"EVERYONE_PROTECTED","message":"Herkes rolü silinemez."})");
  EXPECT_EQ(message_of(false, true, "gruba bağlanamaz"),
            R"(409 {"code":"FOUNDER_PROTECTED","message":"Kurucu rolü gruba bağlanamaz."})");
  EXPECT_EQ(message_of(false, false, "silinemez"), "ok");
}

// ---------------------------------------------------------------------------------------------
// Mentions and previews

TEST(Mentions, HandlesAreLowerCasedTurkishAndDistinct) {
  struct Case {
    const char* text;
    std::vector<std::string> handles;
  };
  // A handle is the run of ASCII letters, digits, dots, hyphens and underscores after an @,
  // matched before the lower-casing. That is why "@aç" gives "a" and "@çağrı" nothing, while
  // "@ALI" still gives a handle with a dotless ı. The full stop in "@bob." stays part of the
  // handle, and the domain of a mail address counts as one. Duplicates are dropped after
  // lower-casing, so @Ali and @ali are one entry.
  const Case cases[] = {
      {"hi @Ali and @ali, @bob.", {"ali", "bob."}},
      {"@Ismail", {"\xC4\xB1smail"}},
      {"@@eve", {"eve"}},
      {"@ çağrı", {}},
      {"@", {}},
      {"@çağrı", {}},
      {"@aç", {"a"}},
      {"mail me: ali@example.com @ALI", {"example.com", "al\xC4\xB1"}},
      {"@x-y_z.-", {"x-y_z.-"}},
      {"no mentions", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mentions(c.text), c.handles) << c.text;
}

TEST(Mentions, PreviewsCollapseWhiteSpaceAndKeepWholeCharacters) {
  // Runs of white space become one space, and those at the ends disappear, including the
  // ideographic space U+3000.
  EXPECT_EQ(activity_preview("  merhaba\n\n\t dünya \u3000 "), "merhaba dünya");
  EXPECT_EQ(activity_preview(""), "");
  // A preview holds at most 140 UTF-16 units.
  EXPECT_EQ(activity_preview(std::string(200, 'a')), std::string(140, 'a'));
  // U+1F600 takes two UTF-16 units: at 139 units used, it does not fit and is dropped whole
  std::string s = std::string(139, 'a') + "\xF0\x9F\x98\x80" + "b";
  // 139 units plus 2 would be 141. The "b" after the emoji would still fit, but the preview ends
  // at the first character that does not, so no later text closes up over the gap.
  EXPECT_EQ(activity_preview(s), std::string(139, 'a'));
  // U+0085 and U+00A0 are white space; U+FEFF is not
  EXPECT_EQ(activity_preview("a\xC2\x85\xC2\xA0"
                             "b\xEF\xBB\xBF"),
            "a b\xEF\xBB\xBF");
}

// ---------------------------------------------------------------------------------------------
// Project helpers

TEST(ProjectHelpers, UploadPathsAndCategories) {
  // The accepted shape of an upload's name: 32 lower-case hex digits, a hyphen and digits.
  const std::string id = "0123456789abcdef0123456789abcdef-123";
  struct Case {
    json::Value value;
    UploadUrl::Kind kind;
  };
  // Null and the empty text ask for the image to be removed, which is a different result from an
  // invalid value. An extension may be missing or have 1 to 10 letters or digits: ten letters
  // pass, eleven fail, as do a bare dot and a hyphen. The whole text has to match, so a newline at
  // the end, 31 hex digits, capital hex digits or a ".." step are invalid.
  const Case cases[] = {
      {nullptr, UploadUrl::Kind::clear},
      {"", UploadUrl::Kind::clear},
      {"/uploads/" + id, UploadUrl::Kind::path},
      {"/uploads/" + id + ".png", UploadUrl::Kind::path},
      {"/uploads/" + id + ".abcdefghij", UploadUrl::Kind::path},
      {"/uploads/" + id + ".abcdefghijk", UploadUrl::Kind::invalid},
      {"/uploads/" + id + ".", UploadUrl::Kind::invalid},
      {"/uploads/" + id + ".p-g", UploadUrl::Kind::invalid},
      {"/uploads/" + id + "\n", UploadUrl::Kind::invalid},
      {"/uploads/" + id.substr(1), UploadUrl::Kind::invalid},
      {"/uploads/0123456789ABCDEF0123456789abcdef-123", UploadUrl::Kind::invalid},
      {"/upload/" + id, UploadUrl::Kind::invalid},
      {"/uploads/../" + id, UploadUrl::Kind::invalid},
      {5, UploadUrl::Kind::invalid},
      {json::Value::array(), UploadUrl::Kind::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_upload_url(c.value).kind, c.kind) << json::write(c.value);
  // The path comes back whole, with its prefix and extension.
  EXPECT_EQ(parse_upload_url("/uploads/" + id + ".png").path, "/uploads/" + id + ".png");

  // Null and the empty text are valid because they mean no category. The names must match exactly,
  // so "dev" fails below.
  for (const char* ok : {R"(null)", R"("")", R"("DEV")", R"("GAME")", R"("EDUCATION")"}) {
    json::Value v = J(ok);
    EXPECT_TRUE(is_valid_project_category(&v)) << ok;
  }
  for (const char* bad : {R"("dev")", R"("NEWS")", R"(1)", R"([])"}) {
    json::Value v = J(bad);
    EXPECT_FALSE(is_valid_project_category(&v)) << bad;
  }
  // A null pointer means the member was not sent, which is valid too.
  EXPECT_TRUE(is_valid_project_category(nullptr));
}

// JavaScript visits the keys that are array indices first, in ascending number order, and the rest
// in insertion order. An index is a canonical decimal number from 0 to 4294967294, the largest
// being 2^32 - 2.
TEST(ProjectHelpers, ObjectKeysOrderLikeJavaScript) {
  struct Index {
    const char* name;
    bool index;
  };
  // A name is an index if writing its number back gives the same text, so "00", "+1", "-0" and
  // "1.0" are ordinary keys. The last row is an Arabic digit, which does not count as one here.
  const Index names[] = {{"0", true},           {"00", false},         {"01", false},
                         {"+1", false},         {"-0", false},         {"-1", false},
                         {"", false},           {" 1", false},         {"1 ", false},
                         {"1.0", false},        {"1e3", false},        {"4294967294", true},
                         {"4294967295", false}, {"4294967296", false}, {"99999999999", false},
                         {"\xD9\xA1", false}};
  for (const auto& n : names) EXPECT_EQ(array_index_value(n.name).has_value(), n.index) << n.name;

  // Indices compare as numbers: as text "10" would come before "9".
  EXPECT_TRUE(compare_object_keys("9", "10"));
  EXPECT_FALSE(compare_object_keys("10", "9"));
  EXPECT_TRUE(compare_object_keys("2", "10"));
  // The comparison puts a key that is no index before an index, the reverse of the visit order. It
  // therefore cannot sort a mixed list into that order by itself, and the code below separates the
  // two kinds first.
  EXPECT_TRUE(compare_object_keys("b", "0"));
  EXPECT_FALSE(compare_object_keys("0", "b"));
  // Two ordinary keys are equivalent in both directions, so a stable sort leaves them in their
  // stored order.
  EXPECT_FALSE(compare_object_keys("a", "b"));
  EXPECT_FALSE(compare_object_keys("b", "a"));
  EXPECT_FALSE(compare_object_keys("7", "7"));

  // the visit order of an object stored as b, 10, a, 2: indices ascending, then the others in order
  std::vector<std::string> stored = {"b", "10", "a", "2"};
  std::vector<std::string> indices;
  std::vector<std::string> others;
  // The stored keys split into 10, 2 and b, a. Only the first group is sorted, to 2, 10, and the
  // second is appended untouched, giving 2, 10, b, a.
  for (const auto& k : stored) (array_index_value(k) ? indices : others).push_back(k);
  std::stable_sort(indices.begin(), indices.end(), compare_object_keys);
  indices.insert(indices.end(), others.begin(), others.end());
  EXPECT_EQ(indices, (std::vector<std::string>{"2", "10", "b", "a"}));
}

// A channel override keeps the channel keys of each list and drops from "deny" what "allow" has.
TEST(ChannelOverrideLists, KeepChannelKeysAndAllowWinsOverDeny) {
  // Flattens both lists into one text, so a row of the table shows what was allowed and what was
  // denied together. The parse result is dereferenced unchecked, so the bodies in the table must
  // be valid JSON.
  const auto lists = [](const char* body) {
    const ChannelOverrideLists l = ChannelOverrideLists::read(*json::parse(body));
    std::string out = "allow:";
    for (const auto& key : l.allow) out += " " + key;
    out += " deny:";
    for (const auto& key : l.deny) out += " " + key;
    return out;
  };
  // In the first row allow shrinks to one channel.view, as member.kick is not channel-scoped and
  // the repeat is dropped; deny then loses channel.view because allow has it. A list of the wrong
  // type reads as empty and is not refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"allow": ["channel.view", "member.kick", "channel.view"], "deny": ["channel.manage", "channel.view"]})",
       "allow: channel.view deny: channel.manage"},
      {R"({"allow": "channel.view", "deny": [5, null, "nope"]})", "allow: deny:"},
      {R"({})", "allow: deny:"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(lists(body), expected) << body;
}

// A user group's new members: an array of at most 200 texts, kept as sent; the role's permissions
// as the catalogue keeps them.
TEST(LabelledBodies, GroupMemberIdsAndRolePermissions) {
  // Each id is followed by a comma, so an empty list gives an empty text and the number of commas
  // is the number of ids. A refusal is shown as its status and field.
  const auto ids = [](const std::string& body) {
    try {
      std::string out;
      for (const auto& id : UserGroupMemberIds::read(*json::parse(body)).user_ids) out += id + ",";
      return out;
    } catch (const ApiError& e) {
      return std::to_string(e.status) + " " + e.body.value("field", std::string());
    }
  };
  // Builds a body with the ids u0 to u(n-1). They are distinct and contain no comma, which the
  // count below depends on.
  const auto many = [](int n) {
    std::string out = R"({"userIds": [)";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"u" + std::to_string(i) + "\"";
    return out + "]}";
  };
  // Order, spaces and the repeated id survive: reading the body neither trims nor removes
  // duplicates.
  EXPECT_EQ(ids(R"({"userIds": ["b", " a ", "b"]})"), "b, a ,b,");
  EXPECT_EQ(ids(R"({"userIds": []})"), "");
  const std::string two_hundred = ids(many(200));
  EXPECT_EQ(std::count(two_hundred.begin(), two_hundred.end(), ','), 200) << "two hundred ids are taken";
  // 200 ids pass and 201 are refused as a whole, not cut down to the limit.
  EXPECT_EQ(ids(many(201)), "400 userIds");
  // One element that is not text refuses the whole list, whereas a permission list skips such
  // elements.
  EXPECT_EQ(ids(R"({"userIds": ["a", 1]})"), "400 userIds");
  EXPECT_EQ(ids(R"({"userIds": "a"})"), "400 userIds");
  EXPECT_EQ(ids(R"({})"), "400 userIds");

  const auto permissions = [](const char* body) {
    std::string out;
    try {
      for (const auto& key : RolePermissionList::read(*json::parse(body)).permissions) out += key + ",";
    } catch (const ApiError& e) {
      return std::to_string(e.status) + " " + e.body.value("field", std::string());
    }
    return out;
  };
  // The role's list drops the unknown key, the number and the repeat, but keeps member.kick, since
  // it is not limited to channel keys.
  EXPECT_EQ(permissions(R"({"permissions": ["member.kick", "nope", 5, "member.kick", "channel.view"]})"),
            "member.kick,channel.view,");
  // Absent or null clears the role; any other value that is no list is refused, clearing nothing.
  EXPECT_EQ(permissions(R"({})"), "");
  EXPECT_EQ(permissions(R"({"permissions": null})"), "");
  for (const char* wrong : {R"({"permissions": "member.kick"})", R"({"permissions": {"0": "member.kick"}})",
                            R"({"permissions": 1})", R"({"permissions": false})"})
    EXPECT_EQ(permissions(wrong), "400 permissions") << wrong;

  // Prints an absent optional as "-", which tells it apart from an empty text.
  const auto creation = [](const char* body) {
    try {
      const LabelledCreation c = LabelledCreation::read(*json::parse(body), ROLE_HANDLE_MESSAGE);
      return c.handle + "|" + c.name + "|" + c.description.value_or("-") + "|" + c.color.value_or("-");
    } catch (const ApiError& e) {
      return std::to_string(e.status) + " " + e.body.value("field", std::string());
    }
  };
  // The name and the color are trimmed, and a description of spaces alone becomes absent instead
  // of being stored blank.
  EXPECT_EQ(creation(R"({"handle": "devs", "name": " Geliştiriciler ", "description": "  ", "color": " #fff "})"),
            "devs|Geliştiriciler|-|#fff");
  EXPECT_EQ(creation(R"({"handle": "ab", "name": "ab"})"), "ab|ab|-|-");
  EXPECT_EQ(creation(R"({"handle": "_ab", "name": "ab"})"), "400 handle");
  EXPECT_EQ(creation(R"({"handle": "ab"})"), "400 name");

  // An update's nulls are kept for the update to refuse in its order; other faults refuse at once.
  const auto patch = [](const char* body) {
    try {
      // The text lists the handle, the first label sent as null, the name, the description and the
      // color. For the last two, "-" means not given and an empty text means given without a
      // value, a difference the "given" flags carry.
      const LabelledPatch p = LabelledPatch::read(*json::parse(body), ROLE_HANDLE_MESSAGE);
      std::string out = (p.handle_cleared ? "null" : p.handle.value_or("-")) + "|" + p.cleared_label.value_or("-");
      out += "|" + p.edit.name.value_or("-") + "|" + (p.edit.description_given ? p.edit.description.value_or("") : "-");
      return out + "|" + (p.edit.color_given ? p.edit.color.value_or("") : "-");
    } catch (const ApiError& e) {
      return std::to_string(e.status) + " " + e.body.value("field", std::string());
    }
  };
  // A blank description is a given one without a value, so the fourth part is empty; the color was
  // not sent and shows "-".
  EXPECT_EQ(patch(R"({"handle": "devs", "name": " Ekip ", "description": "  "})"), "devs|-|Ekip||-");
  EXPECT_EQ(patch(R"({})"), "-|-|-|-|-");
  // Two labels are null, but the first in order, description, is the one kept for the later
  // refusal. A null label does not count as given, so both print "-".
  EXPECT_EQ(patch(R"({"handle": null, "description": null, "color": null})"), "null|description|-|-|-");
  EXPECT_EQ(patch(R"({"name": null, "color": " #abc "})"), "-|name|-|-|#abc");
  // A malformed handle throws while reading, before the null name gets its turn.
  EXPECT_EQ(patch(R"({"handle": "_x", "name": null})"), "400 handle");
  EXPECT_EQ(patch(R"({"name": "x"})"), "400 name");
  const LabelledPatch cleared =
      LabelledPatch::read(*json::parse(R"({"handle": null, "color": null})"), ROLE_HANDLE_MESSAGE);
  // Takes any callable, because each refusal below is a separate call with its own moment: the
  // caller decides when a null handle and when null labels are reported.
  const auto refused_field = [](auto refuse) {
    try {
      refuse();
    } catch (const ApiError& e) {
      return std::to_string(e.status) + " " + e.body.value("field", std::string());
    }
    return std::string("passed");
  };
  EXPECT_EQ(refused_field([&] { cleared.refuse_cleared_handle(); }), "400 handle");
  // The handle is null as well, but this call looks at the labels alone and so names color.
  EXPECT_EQ(refused_field([&] { cleared.refuse_cleared_labels(); }), "400 color");
  EXPECT_EQ(refused_field([] { LabelledPatch{}.refuse_cleared_labels(); }), "passed");

  EXPECT_EQ(json::write(handle_is_user_error().body),
            R"({"code":"HANDLE_IS_USER","message":"Bu etiket bir kullanıcı adıyla çakışıyor.","field":"handle"})");
}

}  // namespace
}  // namespace kovra
