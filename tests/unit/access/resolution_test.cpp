// Project access and channel permission resolution against a real database, and the agreement of
// the bulk viewer filter with the single-user resolution over generated projects.
#include "access/perm.h"
#include "access/scope.h"
#include "admin/admin_views_json.h"
#include "core/error.h"
#include "perm_db.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_set>

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

using Keys = std::vector<std::string>;

// Adds nothing to PermDb; it only gives the hand-written cases a suite name apart from the
// generated ones.
class AccessResolution : public PermDb {};

// Expected error_text output: the status, a space, then the JSON body. The tests use the same text
// for a non-member, an unknown project id and a binned project, so the answer must not reveal
// which of the three applied.
const char* const NOT_FOUND = R"(404 {"code":"PROJECT_NOT_FOUND","message":"Proje bulunamadı."})";

// Builds one project in which each user exercises a different source of keys, then compares whole
// vectors. Order therefore counts as much as content: founder role first, then the everyone roles,
// then the other roles, then the personal allow list, with each key kept at its first appearance.
TEST_F(AccessResolution, EffectiveKeysFollowRolesAllowAndDeny) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string p = project(org, owner);
  std::string everyone = role(p, "everyone", {"channel.view", "message.send"}, true);
  // Two everyone roles in one project both apply to each member. The key "bogus" is in no expected
  // list, so unknown keys stored on a role have to be dropped on resolution.
  std::string everyone2 = role(p, "everyone2", {"voice.speak", "bogus"}, true);
  std::string founder = role(p, "kurucu", {"message.send"}, false, true);
  // The repeated task.create must come out once, at the place of its first mention.
  std::string dev = role(p, "dev", {"task.create", "board.manage", "task.create"});
  std::string qa = role(p, "qa", {"release.publish"});
  std::string testers = group(p, "testers");
  // qa is given to nobody directly. It reaches a user only through membership of testers, which is
  // what the grouped case relies on.
  link(qa, testers);

  std::string plain = user();
  // The member kind ADMIN brings no keys of its own: this user is expected to hold just what the
  // two everyone roles give.
  member(p, plain, "ADMIN");
  std::string founding = user();
  member(p, founding, "MEMBER", {"admin.panel", "message.send"});
  give_role(founder, founding);
  std::string denied = user();
  // The same two keys are allowed and denied in person, and deny has to win. The unknown "nope"
  // must vanish from the resolved deny list.
  member(p, denied, "MEMBER", {"message.send", "board.manage"}, {"message.send", "board.manage", "nope"});
  give_role(founder, denied);
  give_role(dev, denied);
  std::string grouped = user();
  member(p, grouped);
  join_group(testers, grouped);
  // Puts a deny on the owner's own member row. The owner case below still expects the full key
  // list and an empty deny, so ownership overrides the stored row.
  exec(R"(UPDATE "ProjectMember" SET "deniedPermissions" = '{channel.view}' WHERE "projectId" = $1 AND "userId" = $2)",
       {p, owner});

  struct Case {
    std::string who;
    Keys permissions;
    Keys role_ids;
    Keys deny;
  };
  // Worked example for the founding user: the founder role gives message.send, everyone adds
  // channel.view (message.send is already there), everyone2 adds voice.speak, and the personal
  // allow adds admin.panel. For the denied user the roles give message.send, channel.view,
  // voice.speak, task.create and board.manage, and the deny list then removes the first and last.
  const Case cases[] = {
      {plain, {"channel.view", "message.send", "voice.speak"}, {everyone, everyone2}, {}},
      {founding, {"message.send", "channel.view", "voice.speak", "admin.panel"}, {founder, everyone, everyone2}, {}},
      {denied,
       {"channel.view", "voice.speak", "task.create"},
       {founder, everyone, everyone2, dev},
       {"message.send", "board.manage"}},
      {grouped, {"channel.view", "message.send", "voice.speak", "release.publish"}, {everyone, everyone2, qa}, {}},
      {owner, list_all_permissions(), {everyone, everyone2}, {}},
  };
  for (const auto& c : cases) {
    ProjectAccess a = load_project_access(state(), ProjectId(p), UserId(c.who));
    EXPECT_EQ(a.user_id, c.who);
    EXPECT_EQ(a.permissions, c.permissions);
    EXPECT_EQ(a.role_ids, c.role_ids);
    EXPECT_EQ(a.deny, c.deny);
    // Has to be an ASSERT, because the next loop indexes role_ids by the length of roles and would
    // read past the end if the sizes differed.
    ASSERT_EQ(a.roles.size(), a.role_ids.size());
    for (std::size_t i = 0; i < a.roles.size(); ++i) EXPECT_EQ(a.roles[i].id, a.role_ids[i]);
  }
  ProjectAccess g = load_project_access(state(), ProjectId(p), UserId(grouped));
  EXPECT_EQ(g.group_ids, Keys{testers});
  EXPECT_TRUE(load_project_access(state(), ProjectId(p), UserId(owner)).owner);
  // The owner's full rights live in the permissions of the access, not in its roles: the role
  // entry still shows the two keys stored on it.
  EXPECT_EQ(load_project_access(state(), ProjectId(p), UserId(owner)).roles.front().permissions,
            (Keys{"channel.view", "message.send"}));

  // leaving the group takes the role away on the next call
  exec(R"(DELETE FROM "UserGroupMember" WHERE "userId" = $1)", {grouped});
  // Only the everyone roles remain, because qa came solely from the group. A result kept from the
  // earlier call for this user would fail here.
  EXPECT_EQ(load_project_access(state(), ProjectId(p), UserId(grouped)).role_ids, (Keys{everyone, everyone2}));
}

// Separates the two refusals: whoever cannot reach the project gets 404, while a member who lacks
// a key gets 403.
TEST_F(AccessResolution, NonMembersAndBinnedProjectsAreNotFound) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string p = project(org, owner);
  std::string outsider = user();
  EXPECT_EQ(error_text([&] { load_project_access(state(), ProjectId(p), UserId(outsider)); }), NOT_FOUND);
  EXPECT_EQ(error_text([&] { load_project_access(state(), ProjectId("no-such-project"), UserId(owner)); }), NOT_FOUND);
  // No role exists in this project, so the owner passes on ownership alone.
  EXPECT_EQ(error_text([&] { require_project_permission(state(), ProjectId(p), UserId(owner), "board.manage"); }),
            "ok");
  std::string m = user();
  member(p, m);
  // With no roles and no personal keys the member has nothing. The message carries the readable
  // label of the missing permission rather than the key board.manage.
  EXPECT_EQ(
      error_text([&] { require_project_permission(state(), ProjectId(p), UserId(m), "board.manage"); }),
      R"(403 {"code":"PERMISSION_DENIED","message":"Bu işlem için yetkin yok: Panoyu yönet.","context":{"safe":true}})");
  exec(R"(UPDATE "Project" SET "deletedAt" = now() WHERE id = $1)", {p});
  EXPECT_EQ(error_text([&] { load_project_access(state(), ProjectId(p), UserId(owner)); }), NOT_FOUND);
  // A binned project answers 404 here even for its owner and even when a permission is asked for,
  // so the project check must come before the permission check.
  EXPECT_EQ(error_text([&] { require_project_permission(state(), ProjectId(p), UserId(owner), "admin.panel"); }),
            NOT_FOUND);
}

// Overrides are written as channel, target type, target id, allowed keys, denied keys. The compute
// and filter calls answer an unreachable channel with an empty result, and the require call
// answers it with 403, so callers see no 404 from this layer.
TEST_F(AccessResolution, ChannelKeysApplyOverridesAndNeverAnswerNotFound) {
  std::string owner = user();
  std::string org = organization(owner);
  std::string p = project(org, owner);
  std::string everyone = role(p, "everyone", {"channel.view", "message.send", "admin.panel"}, true);
  std::string dev = role(p, "dev", {});
  std::string c = category(p, 0);
  std::string general = channel(c, "genel", 0);
  std::string secret = channel(c, "gizli", 1);
  std::string gone = channel(c, "eski", 2, true);
  std::string m = user();
  // A project-wide personal deny of message.send, which a channel override for the same user lifts
  // again in one channel further down.
  member(p, m, "MEMBER", {}, {"message.send"});
  std::string d = user();
  member(p, d);
  give_role(dev, d);
  std::string outsider = user();

  override_(secret, "ROLE", everyone, {}, {"channel.view"});
  override_(secret, "ROLE", dev, {"channel.view"}, {});
  // A deny aimed at the owner, which must have no effect in any of the owner checks that follow.
  override_(secret, "USER", owner, {}, {"channel.view"});
  override_(general, "USER", m, {"message.send"}, {});

  // The project level leaves channel.view and admin.panel, since message.send is denied in person.
  // The USER override then allows message.send for this channel, and it is appended, which is why
  // it comes last.
  EXPECT_EQ(compute_channel_permissions(state(), ChannelId(general), OrganizationId(org), UserId(m)),
            (Keys{"channel.view", "admin.panel", "message.send"}));
  // message.send is gone through the personal deny and channel.view through the everyone override,
  // leaving admin.panel. The user still has a non-empty set here without being able to see the
  // channel.
  EXPECT_EQ(compute_channel_permissions(state(), ChannelId(secret), OrganizationId(org), UserId(m)),
            (Keys{"admin.panel"}));
  // The everyone override takes channel.view away and the dev override gives it back, so an allow
  // on a further role outweighs the deny on everyone. The restored key moves to the end of the
  // list.
  EXPECT_EQ(compute_channel_permissions(state(), ChannelId(secret), OrganizationId(org), UserId(d)),
            (Keys{"message.send", "admin.panel", "channel.view"}));
  EXPECT_EQ(compute_channel_permissions(state(), ChannelId(secret), OrganizationId(org), UserId(owner)),
            list_all_permissions());
  // A deleted channel yields no keys even for the owner, so ownership is not enough without a live
  // channel.
  EXPECT_TRUE(compute_channel_permissions(state(), ChannelId(gone), OrganizationId(org), UserId(owner)).empty());
  EXPECT_TRUE(compute_channel_permissions(state(), ChannelId(general), OrganizationId(org), UserId(outsider)).empty());
  // The owner asks about his own channel under the wrong organization id and gets nothing: the
  // organization is part of the lookup, not just a label.
  EXPECT_TRUE(
      compute_channel_permissions(state(), ChannelId(general), OrganizationId("other-org"), UserId(owner)).empty());

  // Both requested keys are missing for this user in this channel, and the message names the first
  // one in the order asked.
  EXPECT_EQ(
      error_text([&] {
        require_channel_permissions(state(), ChannelId(secret), OrganizationId(org), UserId(m),
                                    {"channel.view", "message.send"});
      }),
      R"(403 {"code":"PERMISSION_DENIED","message":"Bu işlem için yetkin yok: Kanalı görüntüle.","context":{"safe":true}})");
  // Only the status is compared: a deleted channel is refused as a missing permission, not
  // reported as not found.
  EXPECT_EQ(error_text([&] {
              require_channel_permissions(state(), ChannelId(gone), OrganizationId(org), UserId(owner),
                                          {"channel.view"});
            }).substr(0, 3),
            "403");
  // An empty list of required keys passes even on a deleted channel, because there is no key that
  // could be missing. A caller that builds the list at run time must not take this as proof that
  // the channel exists.
  EXPECT_EQ(error_text(
                [&] { require_channel_permissions(state(), ChannelId(gone), OrganizationId(org), UserId(owner), {}); }),
            "ok");

  // a second project of the same organization and a channel of another organization
  std::string p2 = project(org, owner);
  std::string c2 = category(p2, 0);
  std::string other = channel(c2, "x", 0);
  std::string org2 = organization(owner);
  std::string p3 = project(org2, owner);
  // The owner owns this project too, so only the organization id can keep this channel out of his
  // map below.
  std::string foreign = channel(category(p3, 0), "y", 0);
  ChannelPermissionMap map =
      compute_channel_permission_map(state(), {general, secret, gone, other, foreign}, OrganizationId(org), UserId(m));
  // Two entries are left for this member: general and secret. The deleted channel and the one of
  // the other organization drop out for anybody. secret stays in although channel.view is missing,
  // so presence in the map does not mean visible.
  EXPECT_EQ(map.size(), 2u);  // m is not a member of p2
  // operator[] would insert an empty entry for a missing channel, so the size is checked before
  // this line and not after it.
  EXPECT_EQ(map[secret], compute_channel_permissions(state(), ChannelId(secret), OrganizationId(org), UserId(m)));
  ChannelPermissionMap owner_map = compute_channel_permission_map(state(), {general, secret, gone, other, foreign},
                                                                  OrganizationId(org), UserId(owner));
  // general, secret and the channel of the second project. The map spans several projects of the
  // organization in one call.
  EXPECT_EQ(owner_map.size(), 3u);
  EXPECT_TRUE(owner_map.count(other));
  // Drops secret, which the map kept: this filter asks for channel.view, not for just having some
  // keys.
  EXPECT_EQ(filter_visible_channels(state(), {general, secret, gone}, OrganizationId(org), UserId(m)),
            std::unordered_set<std::string>{general});
  EXPECT_EQ(filter_visible_channels(state(), {general, secret}, OrganizationId(org), UserId(owner)),
            (std::unordered_set<std::string>{general, secret}));
  EXPECT_TRUE(filter_visible_channels(state(), {}, OrganizationId(org), UserId(owner)).empty());

  // the viewer filter: owner always, never a non-member even with a USER allow, each once
  override_(secret, "USER", outsider, {"channel.view"}, {});
  // The outsider has an allow but no member row, m lacks channel.view in this channel, and d is
  // listed three times. Both sides are sorted before comparing, since the order of the result is
  // not part of what is tested.
  auto viewers = filter_channel_viewers(state(), ChannelId(secret), OrganizationId(org), {outsider, m, d, owner, d, d});
  std::sort(viewers.begin(), viewers.end());
  Keys expected = {owner, d};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(viewers, expected);
  EXPECT_TRUE(filter_channel_viewers(state(), ChannelId(secret), OrganizationId(org), {}).empty());
  // The channel row itself stays live here. Binning its project alone must empty both the bulk and
  // the single answer, the owner included.
  exec(R"(UPDATE "Project" SET "deletedAt" = now() WHERE id = $1)", {p});
  EXPECT_TRUE(filter_channel_viewers(state(), ChannelId(secret), OrganizationId(org), {owner}).empty());
  EXPECT_TRUE(compute_channel_permissions(state(), ChannelId(secret), OrganizationId(org), UserId(owner)).empty());
}

// ---------------------------------------------------------------------------------------------
// Generated agreement: the bulk viewer filter and the channel map against the single-user path.

class ViewerAgreement : public PermDb {};

// Seeded draws for the generated fixtures.
struct Draws {
  // The engine is seeded once per test, so a run draws the same sequence of numbers each time.
  // Adding, removing or moving a draw changes the fixtures of all later rounds.
  explicit Draws(std::uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  // The remainder lies between 0 and 99, so chance(25) holds for 0 to 24, chance(0) cannot hold
  // and chance(100) cannot fail. It uses up one number whatever the outcome.
  bool chance(int percent) { return static_cast<int>(rng() % 100) < percent; }
  // Each key of a pool that mixes channel keys, project keys and an unknown one with that chance,
  // sometimes with a repeat.
  Keys some_keys(int percent) {
    static const Keys pool = {"channel.view", "message.send", "message.react", "voice.speak",
                              "admin.panel",  "task.create",  "bogus.key",     "channel.manage"};
    Keys out;
    for (const auto& k : pool) {
      if (chance(percent)) out.push_back(k);
    }
    // chance stands before the emptiness test so that its number is drawn even when nothing was
    // picked. Each call thus takes nine numbers, eight for the pool and one here.
    if (chance(10) && !out.empty()) out.push_back(out.front());  // a duplicate
    return out;
  }
};

// Resolves each user in each channel one by one and takes that as the reference for the visibility
// filter, the channel map and both viewer filters. It proves agreement between the paths, not that
// a verdict is right; the fixed cases above do that.
TEST_F(ViewerAgreement, BulkAndSingleUserResolutionAgreeOnEveryCase) {
  Draws draws(20260906);
  // Both lambdas capture by reference so that they share one engine. A copy of draws would replay
  // the same numbers.
  auto chance = [&](int percent) { return draws.chance(percent); };
  auto some_keys = [&](int percent) { return draws.some_keys(percent); };

  int cases = 0;
  int viewers_seen = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string owner = user();
    std::string org = organization(owner);
    std::string p = project(org, owner);

    std::vector<std::string> roles;
    std::vector<std::string> everyone_roles;
    everyone_roles.push_back(role(p, "everyone", some_keys(50), true));
    if (chance(25)) everyone_roles.push_back(role(p, "everyone-b", some_keys(30), true));
    // The first of the four is a founder role, so its place ahead of the everyone roles is covered
    // as well.
    for (int i = 0; i < 4; ++i) roles.push_back(role(p, "r" + std::to_string(i), some_keys(30), false, i == 0));
    std::vector<std::string> groups;
    for (int i = 0; i < 3; ++i) groups.push_back(group(p, "g" + std::to_string(i)));
    for (const auto& r : roles) {
      for (const auto& g : groups) {
        if (chance(20)) link(r, g);
      }
    }

    // Positions matter later: users[0] is the owner, users[1] the member who is repeated in the
    // candidates, and users[2] the member left out of the long list.
    std::vector<std::string> users = {owner};
    const char* kinds[] = {"ADMIN", "MEMBER", "TESTER", "MEMBER"};
    for (int i = 0; i < 9; ++i) {
      std::string u = user();
      users.push_back(u);
      member(p, u, kinds[i % 4], some_keys(15), some_keys(15));
      for (const auto& r : roles) {
        if (chance(25)) give_role(r, u);
      }
      for (const auto& g : groups) {
        if (chance(30)) join_group(g, u);
      }
    }
    if (chance(50)) {
      // an owner with a personal deny list
      exec(
          R"(UPDATE "ProjectMember" SET "deniedPermissions" = '{channel.view}' WHERE "projectId" = $1 AND "userId" = $2)",
          {p, owner});
    }
    // A real account without a member row, followed by an id without any account. Both stay in
    // users, so they can receive USER overrides below, and those must not make them viewers.
    std::string outsider = user();
    users.push_back(outsider);
    users.push_back("no-such-user");

    std::string cat = category(p, 0, chance(20));
    std::vector<std::string> channels;
    // Drawn once ahead of the loop because the check of the known-project form needs it again to
    // tell whether the last channel is live.
    const bool last_channel_deleted = chance(50);
    for (int i = 0; i < 5; ++i)
      channels.push_back(channel(cat, "c" + std::to_string(i), i, i == 4 && last_channel_deleted));
    for (const auto& ch : channels) {
      auto maybe = [&](const std::string& type, const std::string& target) {
        if (chance(35)) override_(ch, type, target, some_keys(25), some_keys(25));
      };
      for (const auto& r : everyone_roles) maybe("ROLE", r);
      for (const auto& r : roles) maybe("ROLE", r);
      for (const auto& g : groups) maybe("GROUP", g);
      for (const auto& u : users) maybe("USER", u);
      // Overrides whose target does not exist match nobody, and the paths must agree on that.
      maybe("ROLE", "deleted-role");
      maybe("GROUP", "deleted-group");
      // A type other than ROLE, GROUP and USER, carrying the id of a real member and an allow. If
      // just one of the paths honoured it, the viewer sets would differ.
      if (chance(20)) override_(ch, "TEAM", users[1], {"channel.view"}, {});
    }
    const bool project_deleted = chance(15);
    if (project_deleted) exec(R"(UPDATE "Project" SET "deletedAt" = now() WHERE id = $1)", {p});

    // Twelve users (owner, nine members, outsider, unknown id) and one repeat make 13 candidates.
    std::vector<std::string> candidates = users;
    candidates.push_back(users[1]);  // a repeat
    // A list long enough that the members are matched to it in memory rather than looked up; one
    // member is left out of it.
    std::vector<std::string> long_list;
    // Dropping users[2] leaves 12 entries, and the 80 absent ids bring the list to 92. A filter
    // that returned all viewers of the channel without restricting them to the list would wrongly
    // include users[2].
    for (const auto& u : candidates)
      if (u != users[2]) long_list.push_back(u);
    for (int i = 0; i < 80; ++i) long_list.push_back("absent-" + std::to_string(i));
    for (const auto& ch : channels) {
      // Users found to hold channel.view by the single path; each bulk result for this channel is
      // held against this set.
      std::set<std::string> single;
      for (const auto& u : users) {
        Keys keys = compute_channel_permissions(state(), ChannelId(ch), OrganizationId(org), UserId(u));
        if (std::find(keys.begin(), keys.end(), "channel.view") != keys.end()) single.insert(u);
        EXPECT_EQ(filter_visible_channels(state(), {ch}, OrganizationId(org), UserId(u)).count(ch), single.count(u))
            << "visibility and single path differ for " << u << " in " << ch;
        ChannelPermissionMap map = compute_channel_permission_map(state(), {ch}, OrganizationId(org), UserId(u));
        // A channel may be missing from the map only if the single path finds no keys either. If
        // it is present, the keys are compared as sets, so their order may differ between the two
        // paths.
        if (map.count(ch)) {
          std::set<std::string> a(keys.begin(), keys.end());
          std::set<std::string> b(map[ch].begin(), map[ch].end());
          EXPECT_EQ(a, b) << "map and single path differ for " << u << " in " << ch;
        } else {
          EXPECT_TRUE(keys.empty()) << u << " in " << ch;
        }
        ++cases;
      }
      auto bulk = filter_channel_viewers(state(), ChannelId(ch), OrganizationId(org), candidates);
      std::set<std::string> bulk_set(bulk.begin(), bulk.end());
      // The set comparison below hides duplicates, so the count is checked separately. The
      // repeated users[1] in the candidates is what would trigger it.
      EXPECT_EQ(bulk.size(), bulk_set.size()) << "a viewer listed twice";
      EXPECT_EQ(bulk_set, single) << "channel " << ch;
      std::set<std::string> single_long = single;
      // Does nothing if users[2] cannot see the channel, so the expectation holds in both cases.
      single_long.erase(users[2]);
      auto bulk_long = filter_channel_viewers(state(), ChannelId(ch), OrganizationId(org), long_list);
      EXPECT_EQ(std::set<std::string>(bulk_long.begin(), bulk_long.end()), single_long) << "long list, channel " << ch;
      EXPECT_EQ(bulk_long.size(), single_long.size()) << "a viewer listed twice";
      // The form for a live channel whose live project the caller has already established.
      if (!project_deleted && !(ch == channels.back() && last_channel_deleted)) {
        // This form relies on the caller having checked project and channel, so it runs only where
        // both are live; there it must give the same viewers as the form that starts from the
        // channel alone.
        auto known = filter_project_channel_viewers(state(), ProjectId(p), ChannelId(ch), candidates);
        EXPECT_EQ(std::set<std::string>(known.begin(), known.end()), single) << "channel " << ch << " of " << p;
        auto known_long = filter_project_channel_viewers(state(), ProjectId(p), ChannelId(ch), long_list);
        EXPECT_EQ(std::set<std::string>(known_long.begin(), known_long.end()), single_long) << "channel " << ch;
      }
      viewers_seen += static_cast<int>(single.size());
    }
  }
  // the generator must produce both verdicts often enough to mean something
  EXPECT_GT(viewers_seen, cases / 5);
  EXPECT_LT(viewers_seen, cases * 4 / 5);
}

// Two projects of one organization that share members, roles and groups linked across them, and
// overrides that name the other project's roles, groups and everyone role: every member's set
// over all the channels and every member's access, each read once for all, against the
// per-member resolution.
TEST_F(ViewerAgreement, VisibilityReadOnceForAllMembersAgreesWithEachMembersOwn) {
  Draws draws(20261216);
  auto chance = [&](int percent) { return draws.chance(percent); };
  int cases = 0;
  int visible_seen = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string owner = user();
    std::string org = organization(owner);
    std::string projects[] = {project(org, owner), project(org, owner)};
    // Same owner but another organization. Its channel goes into the request below and must not
    // show up for him.
    std::string foreign_project = project(organization(owner), owner);

    Keys roles;  // of either project, everyone roles among them
    Keys groups;
    for (const auto& p : projects) {
      roles.push_back(role(p, "everyone", draws.some_keys(50), true));
      if (chance(25)) roles.push_back(role(p, "everyone-b", draws.some_keys(30), true));
      for (int i = 0; i < 3; ++i) roles.push_back(role(p, "r" + std::to_string(i), draws.some_keys(30), false, i == 0));
      for (int i = 0; i < 2; ++i) groups.push_back(group(p, "g" + std::to_string(i)));
    }
    // Links cross project borders on purpose: a role of one project may hang on a group of the
    // other. A bulk read that forgot to keep projects apart would leak keys here and differ from
    // the per-member result.
    for (const auto& r : roles) {
      for (const auto& g : groups) {
        if (chance(15)) link(r, g);
      }
    }
    std::vector<std::string> users = {owner};
    // OWNER here is only the kind on the member row; none of these users owns the project.
    const char* kinds[] = {"ADMIN", "MEMBER", "TESTER", "OWNER", "MEMBER"};
    for (int i = 0; i < 8; ++i) {
      std::string u = user();
      users.push_back(u);
      bool joined = false;
      for (const auto& p : projects) {
        // Each project is joined with 70 percent chance, so a user lands in at least one of them
        // with 1 - 0.3 * 0.3 = 91 percent.
        if (!chance(70)) continue;
        joined = true;
        member(p, u, kinds[draws.rng() % 5], draws.some_keys(15), draws.some_keys(15));
      }
      // Users in neither project get no roles or groups, yet remain in users and can still be
      // named by overrides.
      if (!joined) continue;
      // roles and groups of both projects, whether he is a member there or not
      for (const auto& r : roles) {
        if (chance(20)) give_role(r, u);
      }
      for (const auto& g : groups) {
        if (chance(30)) join_group(g, u);
      }
    }
    users.push_back(user());  // a member of neither
    if (chance(50)) {
      // There is no project condition, so the deny lands on the owner's row in each of his
      // projects at once.
      exec(R"(UPDATE "ProjectMember" SET "deniedPermissions" = '{channel.view}' WHERE "userId" = $1)", {owner});
    }

    std::vector<std::string> channels;
    for (const auto& p : projects) {
      for (int c = 0; c < 2; ++c) {
        std::string cat = category(p, c, chance(15));
        for (int i = 0; i < 3; ++i) channels.push_back(channel(cat, "c" + std::to_string(i), i, chance(10)));
      }
    }
    for (const auto& ch : channels) {
      auto maybe = [&](const std::string& type, const std::string& target) {
        if (chance(25)) override_(ch, type, target, draws.some_keys(25), draws.some_keys(25));
      };
      for (const auto& r : roles) maybe("ROLE", r);
      for (const auto& g : groups) maybe("GROUP", g);
      for (const auto& u : users) maybe("USER", u);
      maybe("ROLE", "deleted-role");
      maybe("TEAM", users[1]);
    }
    // Only the second project can be binned, so the first one still offers live channels in each
    // round.
    if (chance(15)) exec(R"(UPDATE "Project" SET "deletedAt" = now() WHERE id = $1)", {projects[1]});

    std::vector<std::string> channel_ids = channels;
    channel_ids.push_back(channels.front());  // a repeat
    channel_ids.push_back(channel(category(foreign_project, 0), "x", 0));
    channel_ids.push_back("no-such-channel");
    std::vector<std::string> listed = users;
    listed.push_back(users[1]);  // a repeat
    listed.push_back("no-such-user");
    // This user goes into overrides but not into the bulk read, which allows asking the loaded
    // object about somebody it was not loaded for.
    const std::string unlisted = users.back();
    // find cannot return end() here, because listed starts as a copy of users and so contains this
    // id; erase would need that guarantee.
    listed.erase(std::find(listed.begin(), listed.end(), unlisted));

    // One load answers for all listed users and channels. The request holds a repeated, a foreign
    // and an unknown channel id next to the 12 real ones, and a repeated and an unknown user.
    const ChannelVisibility visibility = ChannelVisibility::load(state(), channel_ids, OrganizationId(org), listed);
    std::map<std::string, std::unordered_set<std::string>> own_of;
    for (const auto& u : listed) {
      auto own = filter_visible_channels(state(), channel_ids, OrganizationId(org), UserId(u));
      // Both sides get the same channel_ids, so the odd ids must be ignored in the same way by
      // both.
      EXPECT_EQ(visibility.visible_channels(u), own) << "user " << u;
      visible_seen += static_cast<int>(own.size());
      cases += static_cast<int>(channels.size());
      // Moved only after the comparison and the count have used it. The repeated user stores the
      // same set a second time, which changes nothing.
      own_of[u] = std::move(own);
    }
    // Asking about a user outside the load gives an empty set rather than an error.
    EXPECT_TRUE(visibility.visible_channels(unlisted).empty());

    // The viewer filter on the same cross-linked fixture, with the users listed as they are and
    // with a list long enough to be matched to the member rows in memory.
    std::vector<std::string> long_listed = listed;
    for (int i = 0; i < 70; ++i) long_listed.push_back("absent-" + std::to_string(i));
    for (const auto& ch : channels) {
      std::set<std::string> expected;
      // Turns the per-user sets around into the viewers of one channel. The map keys are distinct,
      // so the expected set has each user once although listed repeats one.
      for (const auto& [u, own] : own_of)
        if (own.count(ch)) expected.insert(u);
      // Runs the same check with 11 entries and with 81, through pointers so that neither list is
      // copied.
      for (const auto* list : {&listed, &long_listed}) {
        auto viewers = filter_channel_viewers(state(), ChannelId(ch), OrganizationId(org), *list);
        EXPECT_EQ(std::set<std::string>(viewers.begin(), viewers.end()), expected)
            << "channel " << ch << ", " << list->size() << " listed";
        EXPECT_EQ(viewers.size(), expected.size()) << "a viewer listed twice";
      }
    }

    // Every member's access from one read against each member's own.
    for (const auto& p : projects) {
      std::vector<std::string> members_of_p;
      for (const auto& u : users) {
        // Membership was drawn at random and not recorded, so it is read back from the database.
        // The owner is found here too.
        if (scalar(R"(SELECT count(*) FROM "ProjectMember" WHERE "projectId" = $1 AND "userId" = $2)", {p, u}) == "1")
          members_of_p.push_back(u);
      }
      if (scalar(R"(SELECT count(*) FROM "Project" WHERE id = $1 AND "deletedAt" IS NOT NULL)", {p}) == "1") {
        // The bulk read fails as a whole for a binned project, with the same error as the single
        // read.
        EXPECT_EQ(error_text([&] { load_project_accesses(state(), ProjectId(p), members_of_p); }), NOT_FOUND);
        continue;
      }
      std::vector<ProjectAccess> all = load_project_accesses(state(), ProjectId(p), members_of_p);
      // Results come back in the order of the ids asked for, one per id; the loop below pairs them
      // by index and needs the sizes to match.
      ASSERT_EQ(all.size(), members_of_p.size());
      for (std::size_t k = 0; k < all.size(); ++k) {
        ProjectAccess one = load_project_access(state(), ProjectId(p), UserId(members_of_p[k]));
        EXPECT_EQ(all[k].user_id, one.user_id);
        EXPECT_EQ(all[k].owner, one.owner);
        EXPECT_EQ(all[k].permissions, one.permissions);
        EXPECT_EQ(all[k].role_ids, one.role_ids);
        EXPECT_EQ(all[k].allow, one.allow);
        EXPECT_EQ(all[k].deny, one.deny);
        // Groups are compared as sets, so their order is free. The other lists are compared as
        // vectors and must match in order too.
        EXPECT_EQ(std::set<std::string>(all[k].group_ids.begin(), all[k].group_ids.end()),
                  std::set<std::string>(one.group_ids.begin(), one.group_ids.end()));
        ASSERT_EQ(all[k].roles.size(), one.roles.size());
        for (std::size_t i = 0; i < one.roles.size(); ++i) {
          const AccessRole& a = all[k].roles[i];
          const AccessRole& b = one.roles[i];
          // Ties the fields into tuples, so one comparison covers them all. A field added to the
          // role type has to be added on both sides, or differences in it go unnoticed.
          EXPECT_EQ(std::tie(a.id, a.handle, a.name, a.color, a.everyone, a.founder, a.permissions),
                    std::tie(b.id, b.handle, b.name, b.color, b.everyone, b.founder, b.permissions));
        }
      }
      // one user who cannot be resolved fails them all
      std::vector<std::string> with_outsider = members_of_p;
      // The last user is a member of neither project, so a single bad id must turn the whole
      // answer into an error instead of a shorter list.
      with_outsider.push_back(users.back());
      EXPECT_EQ(error_text([&] { load_project_accesses(state(), ProjectId(p), with_outsider); }), NOT_FOUND);
    }
    // Empty channels, empty users and a wrong organization must each load without failing and show
    // the owner nothing.
    EXPECT_TRUE(ChannelVisibility::load(state(), {}, OrganizationId(org), listed).visible_channels(owner).empty());
    EXPECT_TRUE(ChannelVisibility::load(state(), channel_ids, OrganizationId(org), {}).visible_channels(owner).empty());
    EXPECT_TRUE(ChannelVisibility::load(state(), channel_ids, OrganizationId("other-org"), listed)
                    .visible_channels(owner)
                    .empty());
  }
  // the generator must produce both verdicts often enough to mean something
  EXPECT_GT(visible_seen, cases / 5);
  EXPECT_LT(visible_seen, cases * 4 / 5);
}

// The access view's answer, written as text, against the same answer built as a JSON tree from
// the fixture's own values and each member's filter_visible_channels: names that need escaping,
// members joined at the same time, deleted channels and categories, members who see nothing.
TEST_F(ViewerAgreement, AccessViewAnswerIsTheTreeOfEachMembersVisibleChannels) {
  Draws draws(20261217);
  auto chance = [&](int percent) { return draws.chance(percent); };
  // Covers the characters that JSON text must escape (quote, backslash, control characters up to
  // 0x1f) and multi-byte UTF-8. The long entry has its quotes near the end, beyond the first
  // stretch of plain characters.
  const std::string names[] = {"plain",
                               "q\"uote",
                               "back\\slash",
                               "line\nbreak\ttab",
                               "ctl\x01\x1f",
                               "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
                               "a name long enough to be looked at in more than one step \"at its end\""};
  // The 7 is the length of names and has to follow it if an entry is added. The number at the end
  // tells apart entities that draw the same text.
  auto name = [&](int k) { return names[draws.rng() % 7] + " " + std::to_string(k); };
  int visible_seen = 0;
  int cells = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string owner = user();
    const std::string org = organization(owner);
    const std::string p = project(org, owner);
    const std::string project_name = name(round);
    exec(R"(UPDATE "Project" SET name = $2 WHERE id = $1)", {p, project_name});
    Keys roles = {role(p, "everyone", draws.some_keys(50), true)};
    for (int i = 0; i < 3; ++i) roles.push_back(role(p, "r" + std::to_string(i), draws.some_keys(30)));
    const std::string g = group(p, "g");
    if (chance(50)) link(roles[1], g);

    struct Member {
      std::string joined;
      std::string id;
      json::Value object;
    };
    std::vector<Member> members;
    const char* kinds[] = {"ADMIN", "MEMBER", "TESTER", "MEMBER"};
    for (int i = 0; i < 9; ++i) {
      // The owner comes first and already has a member row from project(), so member() is skipped
      // for him while the updates below still apply.
      const std::string u = i == 0 ? owner : user();
      if (i != 0) member(p, u, kinds[i % 4], draws.some_keys(15), draws.some_keys(15));
      // Starts at 1 because roles[0] is the everyone role, which needs no assignment.
      for (std::size_t r = 1; r < roles.size(); ++r) {
        if (chance(30)) give_role(roles[r], u);
      }
      if (chance(40)) join_group(g, u);
      // a few share a joining time, so that the id decides their order
      const std::string joined = "2026-01-0" + std::to_string(1 + draws.rng() % 4) + " 10:00:00";
      // Round and index make each username different, whatever text is drawn.
      const std::string username = "user " + std::to_string(round) + " " + name(i);
      const std::string display = name(i);
      const std::optional<std::string> avatar = chance(50) ? std::optional<std::string>(name(i)) : std::nullopt;
      // A missing avatar is stored as SQL NULL and has to appear in the answer as a JSON null, not
      // as an empty string or an absent member.
      exec(R"(UPDATE "User" SET username = $2, "displayName" = $3, "avatarUrl" = $4 WHERE id = $1)",
           {u, username, display, avatar ? pg::Param(*avatar) : pg::Param()});
      exec(R"(UPDATE "ProjectMember" SET "joinedAt" = $3::timestamp WHERE "projectId" = $1 AND "userId" = $2)",
           {p, u, joined});
      // Members are appended in the order in which the answer writes them; swapping two lines here
      // would break the text comparison.
      json::Value object = json::Value::object();
      json::append_member(object, "id", u);
      json::append_member(object, "username", username);
      json::append_member(object, "displayName", display);
      json::append_member(object, "avatarUrl", avatar ? json::Value(*avatar) : json::Value());
      json::append_member(object, "owner", i == 0);
      members.push_back(Member{joined, u, std::move(object)});
    }
    // The joining times differ in one digit only, so comparing them as strings gives the order of
    // time. Nine members share four dates, so at least three fall on the same one and the id has
    // to break the tie in each round.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return std::tie(a.joined, a.id) < std::tie(b.joined, b.id); });

    // Two live categories (positions out of creation order) and a deleted one; channels with
    // positions out of creation order, one deleted.
    struct Channel {
      std::string id;
      std::string name;
      std::string type;
      std::string category;
    };
    // Iterating the map gives categories by position and channels by position within them,
    // whatever the order of creation, which is the order expected of the answer.
    std::map<std::pair<int, int>, Channel> live;  // by (category position, channel position)
    std::vector<std::string> all_channels;
    const char* types[] = {"TEXT", "VOICE", "ANNOUNCEMENT", "FORUM"};
    for (int c : {2, 1, 3}) {
      const bool category_deleted = c == 3;
      const std::string cat = category(p, c, category_deleted);
      const std::string category_name = name(c);
      exec(R"(UPDATE "ChannelCategory" SET name = $2 WHERE id = $1)", {cat, category_name});
      for (int position : {3, 1, 2, 0}) {
        // Removes one channel of category 1. Three live channels remain there and four in category
        // 2, and category 3 drops out whole, so seven are expected.
        const bool deleted = position == 2 && c == 1;
        const std::string channel_name = name(position);
        const std::string ch = channel(cat, channel_name, position, deleted);
        const std::string type = types[draws.rng() % 4];
        exec(R"(UPDATE "ProjectChannel" SET type = $2::"ProjectChannelType" WHERE id = $1)", {ch, type});
        // Overrides are written for deleted channels as well; they must not bring those back into
        // the answer.
        for (const auto& r : roles) {
          if (chance(30)) override_(ch, "ROLE", r, draws.some_keys(25), draws.some_keys(25));
        }
        if (chance(30)) override_(ch, "GROUP", g, draws.some_keys(25), draws.some_keys(25));
        for (const auto& m : members) {
          if (chance(15)) override_(ch, "USER", m.id, draws.some_keys(25), draws.some_keys(25));
        }
        all_channels.push_back(ch);
        if (!deleted && !category_deleted) live[{c, position}] = Channel{ch, channel_name, type, category_name};
      }
    }
    std::vector<std::string> live_ids;
    for (const auto& [at, ch] : live) live_ids.push_back(ch.id);

    json::Value member_list = json::Value::array();
    json::Value member_ids = json::Value::array();
    // Runs parallel to the sorted members: sees[k] belongs to members[k], so members must not be
    // reordered from here on.
    std::vector<std::unordered_set<std::string>> sees;
    for (const auto& m : members) {
      member_list.push_back(m.object);
      member_ids.push_back(m.id);
      sees.push_back(filter_visible_channels(state(), live_ids, OrganizationId(org), UserId(m.id)));
    }
    json::Value channel_list = json::Value::array();
    for (const auto& [at, ch] : live) {
      json::Value viewers = json::Value::array();
      // Walking the members in their sorted order puts the viewer ids in that same order. A
      // channel nobody can see stays in the list with an empty array.
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (sees[k].count(ch.id)) viewers.push_back(members[k].id);
      }
      // Counted before viewers is moved into the object below.
      visible_seen += static_cast<int>(viewers.size());
      cells += static_cast<int>(members.size());
      json::Value out = json::Value::object();
      json::append_member(out, "id", ch.id);
      json::append_member(out, "name", ch.name);
      json::append_member(out, "type", ch.type);
      json::append_member(out, "category", ch.category);
      json::append_member(out, "visibleUserIds", std::move(viewers));
      channel_list.push_back(std::move(out));
    }
    json::Value project_json = json::Value::object();
    json::append_member(project_json, "id", p);
    json::append_member(project_json, "name", project_name);
    json::append_member(project_json, "ownerId", owner);
    json::append_member(project_json, "memberIds", std::move(member_ids));
    json::append_member(project_json, "channels", std::move(channel_list));
    json::Value expected = json::Value::object();
    json::append_member(expected, "projectId", p);
    json::append_member(expected, "members", std::move(member_list));
    json::append_member(expected, "projects", json::Value::array({std::move(project_json)}));

    ProjectScope scope{owner, org, p, {}};
    // Compares one whole document, so a failure shows the two texts rather than the member that
    // differs.
    EXPECT_EQ(build_admin_access_view(state(), scope), json::write(expected));
  }
  // Seven channels times nine members make 63 cells a round and 378 in six rounds, so the visible
  // ones must number more than 75 and fewer than 302.
  EXPECT_GT(visible_seen, cells / 5);
  EXPECT_LT(visible_seen, cells * 4 / 5);
}

}  // namespace
}  // namespace kovra::test
