// Membership queries, audiences and the contact rule; project creation, update, channel lookup,
// the channel tree with unread counts; mentions and activity records. Against a real database.
#include "projects/projects.h"

#include "access/perm.h"
#include "core/error.h"
#include "core/ids.h"
#include "perm_db.h"
#include "projects/activity.h"
#include "projects/activity_store.h"
#include "projects/channel_standing.h"
#include "support/api_error.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

using Keys = std::vector<std::string>;

// A malformed literal is reported here with its text; the null value returned lets the calling
// test go on to its own checks.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Each text holds the status and the whole body. Comparing against it shows that different causes,
// such as a wrong organization, a binned project and a missing membership, get the same answer.
const char* const PROJECT_404 = R"(404 {"code":"PROJECT_NOT_FOUND","message":"Proje bulunamadı."})";
const char* const CHANNEL_404 = R"(404 {"code":"CHANNEL_NOT_FOUND","message":"Kanal bulunamadı."})";
const char* const ORG_404 = R"(404 {"code":"ORGANIZATION_NOT_FOUND","message":"Kuruluş bulunamadı."})";

// ---------------------------------------------------------------------------------------------

class Membership : public PermDb {};

// A project counts for a user if it is not in the recycle bin, belongs to the organization asked
// about and has the user as a member. These checks rely on project() making its owner a member.
TEST_F(Membership, GatesAndProjectLists) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string org2 = organization(owner);
  std::string p = project(org, owner, "2026-01-01 00:00:00.000");
  // Gives q the same creation time as p, so that the listing has to fall back on a second sort
  // key.
  std::string q = project(org, owner, "2026-01-01 00:00:00.000");
  std::string older = project(org, owner, "2025-01-01 00:00:00.000");
  std::string binned = project(org, owner);
  // The owner's membership row stays; the deletion time alone must be enough to close the project
  // to its own owner.
  exec(R"(UPDATE "Project" SET "deletedAt" = now() WHERE id = $1)", {binned});
  std::string outsider = user();

  EXPECT_EQ(error_text([&] { require_project_member(state(), ProjectId(p), OrganizationId(org), UserId(owner)); }),
            "ok");
  // The project exists and the user is a member of it, but it is asked for through the other
  // organization.
  EXPECT_EQ(error_text([&] { require_project_member(state(), ProjectId(p), OrganizationId(org2), UserId(owner)); }),
            PROJECT_404);
  EXPECT_EQ(error_text([&] { require_project_member(state(), ProjectId(binned), OrganizationId(org), UserId(owner)); }),
            PROJECT_404);
  EXPECT_EQ(error_text([&] { require_project_member(state(), ProjectId(p), OrganizationId(org), UserId(outsider)); }),
            PROJECT_404);
  EXPECT_TRUE(is_project_member(state(), ProjectId(p), UserId(owner)));
  EXPECT_FALSE(is_project_member(state(), ProjectId(binned), UserId(owner)));
  EXPECT_TRUE(is_project_member_in_org(state(), ProjectId(p), OrganizationId(org), UserId(owner)));
  EXPECT_FALSE(is_project_member_in_org(state(), ProjectId(p), OrganizationId(org2), UserId(owner)));

  // Equal creation times are ordered by id. The ids are generated, so the expected order of the
  // two is worked out here.
  Keys same_instant = {p, q};
  std::sort(same_instant.begin(), same_instant.end());
  // The oldest project was inserted last and still comes first, which shows that the date decides
  // and not the order of insertion.
  EXPECT_EQ(list_user_project_ids(state(), UserId(owner), OrganizationId(org)),
            (Keys{older, same_instant[0], same_instant[1]}));
  EXPECT_TRUE(list_user_project_ids(state(), UserId(outsider), OrganizationId(org)).empty());

  std::string a = user();
  std::string b = user();
  member(p, a);
  member(p, b);
  // The answer follows the order of the question, not that of the table. From b, a, b, outsider
  // the second b and the non-member are dropped.
  EXPECT_EQ(filter_project_members(state(), ProjectId(p), OrganizationId(org), {b, a, b, outsider}), (Keys{b, a}));
  EXPECT_TRUE(filter_project_members(state(), ProjectId(p), OrganizationId(org2), {a, b}).empty());
  EXPECT_TRUE(filter_project_members(state(), ProjectId(p), OrganizationId(org), {}).empty());

  EXPECT_FALSE(has_permission_in_organization(state(), UserId(outsider), OrganizationId(org), "direct.send"));
  EXPECT_TRUE(has_permission_in_organization(state(), UserId(owner), OrganizationId(org), "direct.send"));
  // Here the member belongs to p without the key.
  EXPECT_FALSE(has_permission_in_organization(state(), UserId(a), OrganizationId(org), "direct.send"));
  // Adding the key in one other project of the organization is enough: the check asks whether any
  // of the user's projects there grants it.
  member(older, a, "MEMBER", {"direct.send"});
  EXPECT_TRUE(has_permission_in_organization(state(), UserId(a), OrganizationId(org), "direct.send"));
}

// Two rules are compared: the filter for related users, which looks at friendships and shared
// projects, and the contact check, which also looks at blocks and permissions.
TEST_F(Membership, RelatedUsersAndTheContactRule) {
  std::string me = user();
  std::string lonely = user();
  // A user is related to themselves even without a project or a friend.
  EXPECT_EQ(filter_related_users(state(), UserId(lonely), {lonely}), Keys{lonely});
  EXPECT_TRUE(filter_related_users(state(), UserId(lonely), {}).empty());

  std::string owner = user();
  std::string org = organization(owner);
  std::string older = project(org, owner, "2025-01-01 00:00:00.000");
  std::string newer = project(org, owner, "2026-01-01 00:00:00.000");
  std::string friend_ = user();
  std::string blocked_friend = user();
  std::string stranger = user();
  // me and friend_ share the older project and also become friends below, so friend_ is related in
  // two ways. blocked_friend is related by friendship alone.
  member(older, me);
  member(older, friend_);
  member(newer, me);
  // Inserts an accepted friendship with x as the one who asked. The calls below use both
  // directions, since either side must count as a friend.
  auto befriend = [&](const std::string& x, const std::string& y) {
    exec(R"(INSERT INTO "Friendship" (id, "requesterId", "addresseeId", status)
            VALUES ($1, $2, $3, 'ACCEPTED'::"FriendshipStatus"))",
         {random_uuid_v4(), x, y});
  };
  befriend(friend_, me);
  befriend(me, blocked_friend);
  // The block is set by the other person against me, so the later refusal shows that being blocked
  // is enough to stop contact.
  exec(R"(INSERT INTO "UserBlock" ("blockerId", "blockedId") VALUES ($1, $2))", {blocked_friend, me});

  // co-member and friend at once is kept once per listing; repeats are kept; blocks are not looked at
  EXPECT_EQ(filter_related_users(state(), UserId(me), {stranger, friend_, blocked_friend, friend_, me, owner}),
            (Keys{friend_, blocked_friend, friend_, me, owner}));

  // The two are friends, and the block still wins, so it has to be checked before the friendship
  // opens the way.
  EXPECT_EQ(error_text([&] { check_contact_allowed(state(), UserId(me), UserId(blocked_friend), "direct.send"); }),
            R"(403 {"code":"USER_BLOCKED","message":"Bu kişiyle iletişim kuramazsın.","context":{"safe":true}})");
  std::string far_friend = user();
  befriend(far_friend, me);
  // A friend can be contacted without a shared project and without holding direct.send.
  EXPECT_EQ(error_text([&] { check_contact_allowed(state(), UserId(me), UserId(far_friend), "direct.send"); }), "ok");
  // With neither a friendship nor a shared project the answer is its own error, not the one for a
  // missing permission.
  EXPECT_EQ(
      error_text([&] { check_contact_allowed(state(), UserId(me), UserId(stranger), "direct.send"); }),
      R"(403 {"code":"NO_SHARED_PROJECT","message":"Bu kişiyle arkadaş değilsin ve ortak bir projen yok.","context":{"safe":true}})");

  std::string colleague = user();
  // The colleague holds the key in one shared project and me in none. The rule is about the person
  // who starts the contact, so this grant must not help me.
  member(older, colleague, "MEMBER", {"direct.send"});
  member(newer, colleague);
  const char* denied =
      R"(403 {"code":"PERMISSION_DENIED","message":"Bu işlem için yetkin yok: Bireysel mesaj gönder.","context":{"safe":true}})";
  // only the other user holds the key
  EXPECT_EQ(error_text([&] { check_contact_allowed(state(), UserId(me), UserId(colleague), "direct.send"); }), denied);
  // the newer of the two shared projects grants it to the actor
  exec(R"(UPDATE "ProjectMember" SET permissions = '{direct.send}' WHERE "projectId" = $1 AND "userId" = $2)",
       {newer, me});
  // One shared project that grants the key is enough, although the older one still does not.
  EXPECT_EQ(error_text([&] { check_contact_allowed(state(), UserId(me), UserId(colleague), "direct.send"); }), "ok");
  // an owner holds every key
  EXPECT_EQ(error_text([&] { check_contact_allowed(state(), UserId(owner), UserId(colleague), "call.start"); }), "ok");
  // Shared projects are listed with the oldest first.
  EXPECT_EQ(list_shared_project_ids(state(), UserId(me), UserId(colleague)), (Keys{older, newer}));
}

// ---------------------------------------------------------------------------------------------

class Projects : public PermDb {};

// One call has to leave a usable project behind: its row, two roles, an invite, and the default
// categories and channels. The test reads each of them back from the database.
TEST_F(Projects, CreationWritesEverythingInOneGo) {
  std::string owner = user();
  std::string org = organization(owner);
  json::Value project = create_project(state(), org, owner, J(R"({"name":"  Oyun  ","slug":"oyun","tagline":"  "})"));
  std::string id = project["id"];
  // The order of the members is part of the expected answer, so their names are gathered by
  // iterating.
  std::vector<std::string> keys;
  for (auto it = project.begin(); it != project.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Keys{"id", "name", "slug", "description", "engine", "ownerId", "defaultChannelId", "coverUrl",
                        "iconUrl", "libraryEnabled", "visibility", "category", "tagline", "createdAt", "updatedAt"}));
  EXPECT_EQ(project["name"], "Oyun");
  EXPECT_EQ(project["slug"], "oyun");
  EXPECT_EQ(project["visibility"], "PRIVATE");
  EXPECT_EQ(project["libraryEnabled"], false);
  // A tagline of spaces is stored as null, while the spaces around the name are just trimmed.
  EXPECT_TRUE(project["tagline"].is_null());
  EXPECT_TRUE(project["defaultChannelId"].is_null());
  EXPECT_EQ(project["ownerId"], owner);
  // Both times must be equal at creation, which would fail if each were taken from a separate
  // clock reading that differed.
  EXPECT_EQ(project["createdAt"], project["updatedAt"]);

  // One line per role: handle, the everyone and founder flags run together, and the number of
  // permissions. The founder role has 29, the size of the whole catalogue, and the everyone role
  // 17.
  EXPECT_EQ(
      scalar(
          R"(SELECT string_agg(handle || ':' || everyone || founder || ':' || cardinality(permissions), ',' ORDER BY handle)
                      FROM "Role" WHERE "projectId" = $1)",
          {id}),
      "everyone:truefalse:17,kurucu:falsetrue:29");
  // Counts just the invites that fit all conditions: the code's format, no limit on uses and no
  // expiry. A result of 1 therefore checks the content as well as the existence.
  EXPECT_EQ(scalar(R"(SELECT count(*) FROM "ProjectInvite" WHERE "projectId" = $1 AND code ~ '^KOVRA-[0-9A-F]{8}$'
                      AND "maxUses" IS NULL AND "expiresAt" IS NULL)",
                   {id}),
            "1");
  // The names and positions are joined into one text ordered by category and channel. Channel
  // positions start again from 0 in each category.
  EXPECT_EQ(scalar(R"(SELECT string_agg(c.name || c.position || '/' || ch.name || ch.position || ch.type, ','
                                        ORDER BY c.position, ch.position)
                      FROM "ChannelCategory" c JOIN "ProjectChannel" ch ON ch."categoryId" = c.id
                      WHERE c."projectId" = $1)",
                   {id}),
            "GENEL0/başlangıç0ANNOUNCEMENT,GENEL0/genel1TEXT,ÇALIŞMA1/geliştirme0TEXT,ÇALIŞMA1/geri-bildirim1FORUM,"
            "TOPLANTI2/ekip-odası0VOICE");
  // Loading the access shows that the new owner is really linked to the founder role and that it
  // leads the list of roles.
  ProjectAccess access = load_project_access(state(), ProjectId(id), UserId(owner));
  EXPECT_TRUE(access.owner);
  EXPECT_EQ(access.roles.front().handle, "kurucu");

  // the slug is made unique in the organization, in the recycle bin too
  exec(R"(UPDATE "Project" SET "deletedAt" = now() WHERE id = $1)", {id});
  // The binned project still occupies "oyun", so the next one gets the suffix -2 and the one after
  // it -3.
  EXPECT_EQ(create_project(state(), org, owner, J(R"({"name":"Oyun","slug":"oyun"})"))["slug"], "oyun-2");
  EXPECT_EQ(create_project(state(), org, owner, J(R"({"name":"Oyun","slug":"oyun"})"))["slug"], "oyun-3");
  std::string long_slug(40, 'a');
  json::Value body = J(R"({"name":"Uzun"})");
  body["slug"] = long_slug;
  EXPECT_EQ(create_project(state(), org, owner, body)["slug"], long_slug);
  // The slug is cut to 36 characters before the suffix is added. The result has 38, so making it
  // unique does not push it past the 40 that were sent.
  EXPECT_EQ(create_project(state(), org, owner, body)["slug"], std::string(36, 'a') + "-2");
  // the same slug in another organization is free
  std::string org2 = organization(owner);
  // Uniqueness is checked per organization, so the plain slug is available here.
  EXPECT_EQ(create_project(state(), org2, owner, J(R"({"name":"Oyun","slug":"oyun"})"))["slug"], "oyun");
}

// The body is checked before membership in the organization, and within the body the first failing
// field is reported.
TEST_F(Projects, CreationChecksTheServerGateTheBodyThenTheOrganization) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string outsider_owner = user();
  organization(outsider_owner);  // owns another organization: may create projects on the server
  struct Case {
    const char* body;
    std::string answer;
  };
  const std::string ok = "ok";
  // Each text is one character over its limit: 60 for the name, 240 for the description and 120
  // for the tagline. The loop further down uses them at both lengths.
  std::string n61(61, 'n');
  std::string d241(241, 'd');
  std::string t121(121, 't');
  // Null or blank optional fields pass, and so does an empty category, but an empty engine is
  // refused. The last row has three faults and is answered with the name, the first in order.
  const Case cases[] = {
      {R"({"name":"ab","slug":"ab"})", ok},
      {R"({"name":"ab","slug":"ab","visibility":null,"engine":null,"category":"","description":"   "})", ok},
      {R"({"slug":"ab"})", test_support::field_error_text("name")},
      {R"({"name":5,"slug":"ab"})", test_support::field_error_text("name")},
      {R"({"name":"ab","slug":"a"})", test_support::field_error_text("slug")},
      {R"({"name":"ab","slug":"Ab"})", test_support::field_error_text("slug")},
      {R"({"name":"ab","slug":"a_b"})", test_support::field_error_text("slug")},
      {R"({"name":"ab","slug":"a b"})", test_support::field_error_text("slug")},
      {R"({"name":"ab","slug":"çay"})", test_support::field_error_text("slug")},
      {R"({"name":"ab","slug":"ab","engine":""})", test_support::field_error_text("engine")},
      {R"({"name":"ab","slug":"ab","visibility":"public"})", test_support::field_error_text("visibility")},
      {R"({"name":"ab","slug":"ab","category":"game"})", test_support::field_error_text("category")},
      {R"({"name":"x","slug":"A","tagline":5})", test_support::field_error_text("name")},
  };
  for (const auto& c : cases) {
    json::Value body = J(c.body);
    // Rows with the plain slug "ab" get a random one, so the projects they create do not influence
    // each other's slugs. Rows that test the slug itself keep their text.
    if (body.contains("slug") && body["slug"] == "ab") body["slug"] = "s" + random_uuid_v4().substr(0, 8);
    EXPECT_EQ(error_text([&] { create_project(state(), org, owner, body); }), c.answer) << c.body;
  }
  for (auto [key, value] :
       std::vector<std::pair<const char*, std::string>>{{"name", n61}, {"description", d241}, {"tagline", t121}}) {
    json::Value body = J(R"({"name":"ab","slug":"toolong"})");
    body[key] = value;
    EXPECT_EQ(error_text([&] { create_project(state(), org, owner, body); }), test_support::field_error_text(key))
        << key;
    // Dropping one character brings the text exactly to its limit, so the same pass of the loop
    // checks both sides of the boundary. The slug changes too, as this body is really created.
    body[key] = value.substr(1);
    body["slug"] = "s" + random_uuid_v4().substr(0, 8);
    EXPECT_EQ(error_text([&] { create_project(state(), org, owner, body); }), "ok") << key;
  }
  // a bad body from outside the organization is a 400; a good one is the organization's 404
  EXPECT_EQ(error_text([&] { create_project(state(), org, outsider_owner, J(R"({"name":"ab"})")); }),
            test_support::field_error_text("slug"));
  // The caller may create projects on the server but does not belong to this organization, which
  // is answered as if the organization did not exist.
  EXPECT_EQ(error_text([&] { create_project(state(), org, outsider_owner, J(R"({"name":"ab","slug":"zz"})")); }),
            ORG_404);
  // The reverse case: a member of the organization who owns none and so lacks the right to create
  // projects. This is a 403 with its own code, not a 404.
  std::string plain = user();
  org_member(org, plain);
  EXPECT_EQ(
      error_text([&] { create_project(state(), org, plain, J(R"({"name":"ab","slug":"zz"})")); }),
      R"(403 {"code":"PROJECT_CREATE_FORBIDDEN","message":"Proje oluşturma yetkin yok — sunucu yöneticisinden iste.","context":{"safe":true}})");
}

// Absent fields stay as they are, null clears some fields and is ignored for others, and a refused
// update changes nothing.
TEST_F(Projects, UpdateChecksFieldsPermissionsAndWritesOnlyWhatIsSent) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string id = create_project(state(), org, owner, J(R"({"name":"Proje","slug":"proje","category":"GAME"})"))["id"];
  // Sets the time back to a fixed value, so an update that writes nothing can be told from one
  // that does.
  exec(R"(UPDATE "Project" SET "updatedAt" = '2020-01-01 00:00:00' WHERE id = $1)", {id});
  // The last argument is the permission the caller must hold for any update, even an empty one.
  auto update = [&](const std::string& who, const char* body) {
    return update_project(state(), org, id, who, J(body), "organization.manage");
  };

  json::Value same = update(owner, "{}");
  EXPECT_EQ(same["updatedAt"], "2020-01-01T00:00:00.000Z");
  // A null name or visibility counts as not sent, since neither can be cleared; with nothing left
  // to change, the time stays as it was.
  EXPECT_EQ(update(owner, R"({"name":null,"visibility":null})")["updatedAt"], "2020-01-01T00:00:00.000Z");
  // For the description, tagline and category, null or blank text clears the value. The project
  // was created with the category GAME, so its null below shows a real change. The name is trimmed
  // to one character, which an update accepts.
  json::Value changed =
      update(owner, R"({"name":" x","description":"  ","tagline":null,"category":null,"libraryEnabled":null})");
  EXPECT_EQ(changed["name"], "x");
  EXPECT_TRUE(changed["description"].is_null());
  EXPECT_TRUE(changed["category"].is_null());
  EXPECT_EQ(changed["libraryEnabled"], false);
  EXPECT_NE(changed["updatedAt"], "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(update(owner, R"({"visibility":"PUBLIC","libraryEnabled":true})")["visibility"], "PUBLIC");

  // With the selector the name has 61 code points, but one at the end is not counted, so it passes
  // as 60. It is stored as sent, selector included.
  std::string sixty(60, 'a');
  json::Value selector_name = J("{}");
  selector_name["name"] = sixty + "\xEF\xB8\x8F";
  EXPECT_EQ(update_project(state(), org, id, owner, selector_name, "organization.manage")["name"],
            sixty + "\xEF\xB8\x8F");

  // An image or a default channel that cannot be used is answered with a 404 of its own kind, even
  // if the value has the wrong type; the other fields give a 400 with the field's name.
  const std::pair<const char*, std::string> refusals[] = {
      {R"({"name":"  "})", test_support::field_error_text("name")},
      {R"({"name":5})", test_support::field_error_text("name")},
      {R"({"name":"x","tagline":5})", test_support::field_error_text("name")},
      {R"({"visibility":"public"})", test_support::field_error_text("visibility")},
      {R"({"libraryEnabled":"yes"})", test_support::field_error_text("libraryEnabled")},
      {R"({"coverUrl":"/uploads/abc.png"})", R"(404 {"code":"UPLOAD_NOT_FOUND","message":"Görsel bulunamadı."})"},
      {R"({"iconUrl":5})", R"(404 {"code":"UPLOAD_NOT_FOUND","message":"Görsel bulunamadı."})"},
      {R"({"defaultChannelId":"nope"})", CHANNEL_404},
      {R"({"defaultChannelId":5})", CHANNEL_404},
  };
  for (const auto& [body, answer] : refusals) {
    EXPECT_EQ(error_text([&, body = body] { update(owner, body); }), answer) << body;  // clang 14 captures no bindings
  }

  // Takes the first channel of the defaults that the creation laid down, as a valid target for
  // defaultChannelId.
  std::string channel =
      scalar(R"(SELECT ch.id FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
                                  WHERE c."projectId" = $1 ORDER BY c.position, ch.position LIMIT 1)",
             {id});
  json::Value body = J("{}");
  body["defaultChannelId"] = channel;
  EXPECT_EQ(update_project(state(), org, id, owner, body, "organization.manage")["defaultChannelId"], channel);
  // An empty text clears the default channel, and it is also accepted for the cover image.
  EXPECT_TRUE(update(owner, R"({"defaultChannelId":"","coverUrl":""})")["defaultChannelId"].is_null());
  // Bins the category and leaves the channel's own row alone. The same body that succeeded above
  // must now fail: a default channel needs a live category too. find_channel is less strict, as
  // the lookup test below shows.
  exec(
      R"(UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE id = (SELECT "categoryId" FROM "ProjectChannel" WHERE id = $1))",
      {channel});
  EXPECT_EQ(error_text([&] { update_project(state(), org, id, owner, body, "organization.manage"); }), CHANNEL_404);

  // a manager without release.publish may rename but not touch the library flag; nothing is written
  std::string manager = user();
  org_member(org, manager);
  // Holds the key for updates but not release.publish, which the library flag asks for in
  // addition.
  member(id, manager, "MEMBER", {"organization.manage"});
  EXPECT_EQ(update(manager, R"({"name":"yeni"})")["name"], "yeni");
  EXPECT_EQ(
      error_text([&] { update(manager, R"({"name":"başka","libraryEnabled":false})"); }),
      R"(403 {"code":"PERMISSION_DENIED","message":"Bu işlem için yetkin yok: Sürüm yükle ve yayınla.","context":{"safe":true}})");
  // The refused body also carried a new name. Finding the old one shows that the permissions are
  // checked before anything is written.
  EXPECT_EQ(scalar(R"(SELECT name FROM "Project" WHERE id = $1)", {id}), "yeni");

  std::string plain = user();
  org_member(org, plain);
  member(id, plain);
  // The body is empty, so the refusal comes from the missing key and not from a field.
  EXPECT_EQ(
      error_text([&] { update(plain, "{}"); }),
      R"(403 {"code":"PERMISSION_DENIED","message":"Bu işlem için yetkin yok: Projeyi düzenle.","context":{"safe":true}})");
  std::string stranger = user();
  // The stranger meets the checks one after another: first the body, then the organization, then,
  // once added to the organization, the project. Each call below gets one step further.
  EXPECT_EQ(error_text([&] { update(stranger, R"({"name":"  "})"); }), test_support::field_error_text("name"));
  EXPECT_EQ(error_text([&] { update(stranger, "{}"); }), ORG_404);
  org_member(org, stranger);
  EXPECT_EQ(error_text([&] { update(stranger, "{}"); }), PROJECT_404);
}

// Membership is settled first, then the channel is searched for within the project. The state of
// its category is not taken into account.
TEST_F(Projects, ChannelLookupNeedsMembershipThenALiveChannel) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string p = project(org, owner);
  std::string binned_category = category(p, 0, true);
  // A live channel in a binned category; the lookup below must still find it.
  std::string live = channel(binned_category, "hala", 0);
  std::string dead = channel(binned_category, "silik", 1, true);
  std::string q = project(org, owner);
  // A live channel of another project, so its id exists but must not be found through p.
  std::string elsewhere = channel(category(q, 0), "baska", 0);
  std::string outsider = user();

  ChannelRef ref = find_channel(state(), org, p, live, owner);
  EXPECT_EQ(ref.id, live);
  EXPECT_EQ(ref.name, "hala");
  EXPECT_EQ(ref.category_id, binned_category);
  EXPECT_EQ(ref.type, "TEXT");
  EXPECT_EQ(error_text([&] { find_channel(state(), org, p, dead, owner); }), CHANNEL_404);
  EXPECT_EQ(error_text([&] { find_channel(state(), org, p, elsewhere, owner); }), CHANNEL_404);
  EXPECT_EQ(error_text([&] { find_channel(state(), org, p, live, outsider); }), PROJECT_404);
  // The outsider gets the project's 404 for a real channel and for an invented one, so the answer
  // does not tell which channels exist.
  EXPECT_EQ(error_text([&] { find_channel(state(), org, p, "nothing", outsider); }), PROJECT_404);
}

// ---------------------------------------------------------------------------------------------

class ChannelTree : public PermDb {
 protected:
  // The tree as its answer's text, read back.
  json::Value tree_of(const std::string& org, const std::string& project, const std::string& user) {
    return J(load_channel_tree(state(), org, project, user));
  }
};

// Writes each category as its name with its channels in brackets and their unread counts. Each
// channel is followed by a space, which is why the expected texts have one before the closing
// bracket.
std::string tree_summary(const json::Value& tree) {
  std::string out;
  for (const auto& c : tree) {
    out += c["name"].get<std::string>() + "[";
    for (const auto& ch : c["channels"]) {
      out += ch["name"].get<std::string>() + ":" + std::to_string(ch["unread"].get<std::int64_t>()) + " ";
    }
    out += "]";
  }
  return out;
}

// A project that has no category at all gets its default channels on the first listing. Several
// first listings at once must agree on one set.
TEST_F(ChannelTree, FirstListingLaysDownTheDefaultsOnceEvenWhenListingsRace) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string p = project(org, owner);
  role(p, "everyone", {"channel.view"}, true);
  std::vector<std::thread> threads;
  // An exception that leaves a thread's function ends the whole process, so each thread catches
  // its own and counts it here. The counter is atomic because the threads may raise it at the same
  // time.
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      try {
        load_channel_tree(state(), org, p, owner);
      } catch (...) {
        ++failures;
      }
    });
  }
  // The threads use this function's variables by reference, so they have to finish before the
  // results are read and before the test can return.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Three categories, not eighteen: one of the six listings created the defaults and the others
  // found them.
  EXPECT_EQ(scalar(R"(SELECT count(*) FROM "ChannelCategory" WHERE "projectId" = $1)", {p}), "3");
  json::Value tree = tree_of(org, p, owner);
  EXPECT_EQ(tree_summary(tree),
            "GENEL[başlangıç:0 genel:0 ]ÇALIŞMA[geliştirme:0 geri-bildirim:0 ]TOPLANTI[ekip-odası:0 ]");
  std::vector<std::string> keys;
  for (auto it = tree[0]["channels"][0].begin(); it != tree[0]["channels"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Keys{"id", "name", "topic", "type", "position", "unread"}));
  EXPECT_TRUE(tree[0]["channels"][0]["topic"].is_null());
  EXPECT_EQ(tree[0]["channels"][0]["type"], "ANNOUNCEMENT");

  // once every category is in the recycle bin nothing is created again
  exec(R"(UPDATE "ChannelCategory" SET "deletedAt" = now() WHERE "projectId" = $1)", {p});
  EXPECT_EQ(tree_of(org, p, owner), json::Value::array());
  // The count includes binned rows. They are what tells a project whose channels were all deleted
  // from a new one, so the defaults do not return.
  EXPECT_EQ(scalar(R"(SELECT count(*) FROM "ChannelCategory" WHERE "projectId" = $1)", {p}), "3");
}

// A message is unread for a user if it starts a thread, comes from somebody else and is later than
// the user's read mark. Without a mark, all such messages count.
TEST_F(ChannelTree, UnreadCountsFollowMessagesAndReadMarks) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string p = project(org, owner);
  std::string everyone = role(p, "everyone", {"channel.view"}, true);
  std::string me = user();
  std::string other = user();
  org_member(org, me);
  member(p, me);
  member(p, other);
  std::string c0 = category(p, 0);
  std::string c1 = category(p, 1);
  std::string gone = category(p, 2, true);
  std::string a = channel(c0, "a", 0);
  std::string b = channel(c0, "b", 1);
  std::string hidden = channel(c1, "hidden", 0);
  channel(gone, "in-binned-category", 0);
  channel(c0, "deleted", 2, true);
  // Takes channel.view from the everyone role in this channel, so it disappears for me but not for
  // the owner.
  override_(hidden, "ROLE", everyone, {}, {"channel.view"});
  exec(R"(UPDATE "ProjectChannel" SET topic = 'konu' WHERE id = $1)", {b});

  // Inserts a message at a given time, since the counts depend on exact milliseconds. Without a
  // parent the column is null, which makes it a top-level message.
  auto message = [&](const std::string& ch, const std::string& author, const char* at,
                     std::optional<std::string> parent = std::nullopt) {
    std::string id = random_uuid_v4();
    exec(R"(INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt", "parentId")
            VALUES ($1, 'm', $2, $3, $4::timestamp, $5))",
         {id, ch, author, at, parent});
    return id;
  };
  std::string top = message(a, other, "2026-01-01 10:00:00.000");
  message(a, other, "2026-01-01 10:00:00.500");
  message(a, other, "2026-01-01 10:00:01.000");
  message(a, other, "2026-01-01 10:00:02.000", top);  // a reply never counts
  message(a, me, "2026-01-01 10:00:03.000");          // nor do the caller's own messages
  message(b, other, "2026-01-01 09:00:00.000");

  // In a, three of the five messages count: the reply and my own are left out. The category of the
  // hidden channel stays, with an empty list, while the binned category and the deleted channel
  // are gone.
  EXPECT_EQ(tree_summary(tree_of(org, p, me)), "C[a:3 b:1 ]C[]");
  // The owner sees the hidden channel despite the override. For the owner a counts 4, as the
  // message written by me is somebody else's here.
  EXPECT_EQ(tree_summary(tree_of(org, p, owner)), "C[a:4 b:1 ]C[hidden:0 ]");
  // a message created exactly at the read mark is read; one a millisecond later is not
  exec(R"(INSERT INTO "ChannelRead" ("channelId", "userId", "lastReadAt") VALUES ($1, $2, '2026-01-01 10:00:00.500'))",
       {a, me});
  // The mark is at 10:00:00.500. The messages at 10:00:00.000 and at .500 are read, which leaves
  // the one at 10:00:01.000.
  EXPECT_EQ(tree_summary(tree_of(org, p, me)), "C[a:1 b:1 ]C[]");
  exec(R"(UPDATE "ChannelRead" SET "lastReadAt" = '2026-01-01 10:00:00.999' WHERE "channelId" = $1 AND "userId" = $2)",
       {a, me});
  // A mark one millisecond before that message still leaves it unread, so times are not rounded to
  // whole seconds.
  EXPECT_EQ(tree_summary(tree_of(org, p, me)), "C[a:1 b:1 ]C[]");
  exec(R"(UPDATE "ChannelRead" SET "lastReadAt" = '2026-01-01 10:00:01.000' WHERE "channelId" = $1 AND "userId" = $2)",
       {a, me});
  EXPECT_EQ(tree_summary(tree_of(org, p, me)), "C[a:0 b:1 ]C[]");
  json::Value tree = tree_of(org, p, me);
  EXPECT_EQ(tree[0]["channels"][1]["topic"], "konu");
  EXPECT_EQ(tree[1]["position"], 1);

  std::string stranger = user();
  // The project does not exist either, but membership in the organization is checked first and
  // decides the answer.
  EXPECT_EQ(error_text([&] { load_channel_tree(state(), org, "nothing", stranger); }), ORG_404);
  org_member(org, stranger);
  EXPECT_EQ(error_text([&] { load_channel_tree(state(), org, p, stranger); }), PROJECT_404);
}

// ---------------------------------------------------------------------------------------------

class Activity : public PermDb {};

// A handle can name a user or a group, and only members of the given project are returned, each
// once.
TEST_F(Activity, MentionsResolveToMembersThenGroupMembers) {
  std::string owner = user("Sahip" + random_uuid_v4().substr(0, 4));
  std::string org = organization(owner);
  std::string p = project(org, owner);
  std::string q = project(org, owner);
  // A random ending keeps these names apart from others in the database. Every handle below has to
  // carry it too.
  std::string tag = random_uuid_v4().substr(0, 6);
  std::string ali = user("Ali" + tag);
  std::string veli = user("veli" + tag);
  std::string ismail = user("Ismail" + tag);
  std::string dotless = user("\xC4\xB1smail" + tag);
  // far is a member of q alone, and so is the group ops below; both are mentioned from p and must
  // not resolve.
  std::string far = user("far" + tag);
  for (const auto& u : {ali, veli, ismail, dotless}) member(p, u);
  member(q, far);
  std::string devs = group(p, "devs" + tag);
  join_group(devs, ali);
  join_group(devs, veli);
  std::string other_group = group(q, "ops" + tag);
  join_group(other_group, far);

  EXPECT_TRUE(resolve_mentions(state(), org, p, "no handle here").empty());
  auto ids =
      resolve_mentions(state(), org, p, "@ALI" + tag + " @ali" + tag + " @devs" + tag + " @far" + tag + " @ops" + tag);
  EXPECT_EQ(ids, (Keys{ali, veli}));
  // @Ismail becomes ısmail: only the user name spelt with the dotless ı matches
  EXPECT_EQ(resolve_mentions(state(), org, p, "@Ismail" + tag), Keys{dotless});
  // The project and the handle are right, but the organization does not fit the project, so
  // nothing is resolved.
  EXPECT_TRUE(resolve_mentions(state(), "other-org", p, "@ali" + tag).empty());
}

// The records are not written as one unit: those before a failure stay, and those after it are not
// tried. The call returns without an exception, so the caller does not learn of the loss from it.
TEST_F(Activity, RecordsAreWrittenInOrderUntilTheFirstFailure) {
  std::string actor = user();
  std::string org = organization(actor);
  std::string a = user();
  std::string b = user();
  // Starts from the default record and fills in what a mention needs; the fields left alone keep
  // their default values.
  auto record = [&](const std::string& to, const char* preview) {
    NewActivity r = new_activity_default();
    r.organization_id = org;
    r.user_id = to;
    r.actor_id = actor;
    r.kind = "MENTION";
    r.preview = preview;
    r.project_id = "p1";
    return r;
  };
  // Of six records two are written. The one to the actor and the one without a recipient are
  // skipped without stopping the rest, the unknown user makes the insert fail, and the last record
  // is lost although its recipient exists.
  create_activity(state(), {record(a, "  iki\n\nkelime  "), record(actor, "self"), record("", "nobody"),
                            record(b, "ikinci"), record("no-such-user", "breaks"), record(a, "lost")});
  // The stored preview was collapsed to "iki kelime", so the cleaning happens on writing. The
  // preview is the second sort key in case both rows have the same time.
  EXPECT_EQ(scalar(R"(SELECT string_agg("userId" || '=' || preview, ',' ORDER BY "createdAt", preview)
                      FROM "Activity" WHERE "organizationId" = $1)",
                   {org}),
            a + "=iki kelime," + b + "=ikinci");
  // The SQL fragment is used with the activity's row under the alias a. The query gives one row,
  // since the second record for this user was never written.
  std::string json_text =
      scalar(std::string("SELECT ") + ACTIVITY_JSON_SQL + R"(::text FROM "Activity" a WHERE a."userId" = $1)", {a});
  json::Value activity = J(json_text);
  std::vector<std::string> keys;
  for (auto it = activity.begin(); it != activity.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Keys{"id",          "organizationId", "userId",    "actorId", "kind",      "projectId",  "channelId",
                        "channelName", "groupId",        "groupName", "boardId", "taskId",    "documentId", "messageId",
                        "parentId",    "emoji",          "preview",   "readAt",  "createdAt", "actor"}));
  EXPECT_TRUE(activity["readAt"].is_null());
  EXPECT_EQ(activity["projectId"], "p1");
  // The answer carries the actor as an object in addition to the plain actorId.
  EXPECT_EQ(activity["actor"]["id"], actor);
}

}  // namespace
}  // namespace kovra::test
