// The data steps of the migrations: rows seeded on the schema just before a step, the rows that
// the step leaves behind.

#include "test_db.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::test {
namespace {

// One query to run after the migrations and the complete result it must give. The comparison
// covers number, content and order of the rows, so a query that expects more than one row needs an
// ORDER BY that settles their order.
struct Check {
  std::string query;
  // One string per row, with the columns joined by '|'. NULL appears as ∅, booleans as t or f, and
  // an empty text as nothing between two bars: "u1|CHANNEL|c1||t" has an empty fourth column.
  // Queries that use coalesce(..., '') therefore show a NULL as empty instead of ∅.
  std::vector<std::string> expected;
};

// Describes one pass through DataStep: migrate up to just before `first`, run `seed`, migrate
// through `last`, then run `checks`. The seed has to fit the schema as it stands before `first`,
// while the checks are written for the schema after `last`.
struct DataStepCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and consist of
  // letters, digits and underscores, as googletest requires.
  std::string label;
  // Must name a migration that has at least one other before it, because the test migrates up to
  // the index first - 1 and an unsigned 0 would wrap around.
  std::string first;  // the first migration applied after seeding
  // Equal to `first` when a single migration is under test. A later name covers a chain whose
  // intermediate state is not checked, as in the move from fixed roles to roles and groups.
  std::string last;   // the last one applied before the checks
  // Runs as one script. Timestamps that decide an outcome are written as fixed dates, while
  // columns that do not matter get now(), so the expected rows stay the same on every run.
  std::string seed;
  std::vector<Check> checks;
};

// googletest finds this function through the namespace of the argument, so it has to stay in the
// same one as DataStepCase. Failure messages then show the label instead of a dump of the object's
// bytes.
void PrintTo(const DataStepCase& c, std::ostream* os) { *os << c.label; }

// Accounts that most cases share; they fit every schema from the base on.
const char* const PEOPLE = R"(
    INSERT INTO "User" ("id", "email", "username", "displayName", "passwordHash", "updatedAt") VALUES
        ('u1', 'u1@example.com', 'u1', 'U1', 'h', now()),
        ('u2', 'u2@example.com', 'u2', 'U2', 'h', now()),
        ('u3', 'u3@example.com', 'u3', 'U3', 'h', now()),
        ('u4', 'u4@example.com', 'u4', 'U4', 'h', now());
)";

// Each case seeds rows that should be changed next to rows that should be left alone or dropped,
// so a step that does too much fails as well as one that does too little. For example, the
// task.create case has an everyone role without the permission, one that already has it and must
// not get it twice, and an ordinary role that must not get it at all.
const std::vector<DataStepCase>& cases() {
  // In the renumbering case t2 and t4 of pNew become 1 and 2: the old numbers set the order,
  // although t4 was created earlier. The tasks t1 and t3 have no project and go to pOld, the
  // oldest project of oA that is not deleted; pBin is older but deleted. The rows tB, tC and sB
  // vanish, since oB has only a deleted project and oC has none.
  static const std::vector<DataStepCase> list = {
      {
          "RolesMoveFromFixedRolesToRoleTable",
          "20260909090000_roles_everyone",
          "20260909160000_split_roles_and_groups",
          std::string(PEOPLE) + R"(
              INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES
                  ('o1', 'One', 'one', now()), ('o2', 'Empty', 'empty', now()), ('o3', 'Ownerless', 'ownerless', now());
              INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "joinedAt") VALUES
                  ('o1', 'u2', 'ADMIN', '2026-01-01'),
                  ('o1', 'u1', 'OWNER', '2026-01-02'),
                  ('o1', 'u3', 'MEMBER', '2026-01-03'),
                  ('o1', 'u4', 'ADMIN', '2026-01-04'),
                  ('o3', 'u4', 'MEMBER', '2026-01-02'),
                  ('o3', 'u3', 'MEMBER', '2026-01-01');
              INSERT INTO "UserGroup" ("id", "organizationId", "handle", "name", "createdById", "updatedAt", "permissions") VALUES
                  ('g-devs', 'o1', 'devs', 'Devs', 'u1', now(), '{message.send}'),
                  ('g-fans', 'o1', 'fans', 'Fans', 'u1', now(), '{}');
              INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES ('g-devs', 'u3'), ('g-fans', 'u4');
              INSERT INTO "Project" ("id", "name", "ownerId", "updatedAt", "organizationId", "slug") VALUES
                  ('p1', 'P', 'u1', now(), 'o1', 'p');
              INSERT INTO "ChannelCategory" ("id", "name", "projectId") VALUES ('cat', 'Genel', 'p1');
              INSERT INTO "ProjectChannel" ("id", "name", "categoryId") VALUES ('c1', 'genel', 'cat');
              INSERT INTO "ChannelPermission" ("id", "channelId", "targetType", "targetId", "updatedAt") VALUES
                  ('cp-role', 'c1', 'ROLE', 'ADMIN', now()),
                  ('cp-group', 'c1', 'GROUP', 'g-devs', now()),
                  ('cp-user', 'c1', 'USER', 'u3', now()),
                  ('cp-other', 'c1', 'EVERYONE', '', now());
          )",
          {
              {R"(SELECT "organizationId", "handle", "name", "description", "color", "everyone", "founder",
                         "createdById", array_to_string("permissions", ','), "id" = 'g-devs'
                  FROM "Role" ORDER BY "organizationId", "handle")",
               {"o1|devs|Devs|∅|∅|f|f|u1|message.send|t",
                "o1|everyone|Herkes|Kuruluştaki herkes bu rolün yetkilerini alır.|#79818c|t|f|u1|"
                "channel.view,channel.manage,message.send,message.attach,message.react,message.forward,"
                "thread.reply,call.start,voice.connect,voice.speak,voice.video,screen.share,screen.annotate,"
                "direct.send,group.create|f",
                "o1|kurucu|Kurucu|Kuruluşu kuran kişi: tüm yetkiler her zaman açıktır.|#faa61a|f|t|u1|"
                "admin.panel,organization.manage,member.roles,member.invite,member.kick,usergroup.manage,"
                "channel.view,channel.manage,channel.permissions,message.send,message.attach,message.react,"
                "message.forward,message.delete_any,message.mention_all,thread.reply,call.start,voice.connect,"
                "voice.speak,voice.video,screen.share,screen.annotate,direct.send,group.create|f",
                "o1|yonetici|Yönetici|Eski yönetici rolünden taşınan yetkiler.|#5865f2|f|f|u1|"
                "admin.panel,member.invite,member.kick,usergroup.manage,message.delete_any,message.mention_all,"
                "channel.permissions|f",
                // No owner: the earliest member creates the roles.
                "o3|everyone|Herkes|Kuruluştaki herkes bu rolün yetkilerini alır.|#79818c|t|f|u3|"
                "channel.view,channel.manage,message.send,message.attach,message.react,message.forward,"
                "thread.reply,call.start,voice.connect,voice.speak,voice.video,screen.share,screen.annotate,"
                "direct.send,group.create|f",
                "o3|kurucu|Kurucu|Kuruluşu kuran kişi: tüm yetkiler her zaman açıktır.|#faa61a|f|t|u3|"
                "admin.panel,organization.manage,member.roles,member.invite,member.kick,usergroup.manage,"
                "channel.view,channel.manage,channel.permissions,message.send,message.attach,message.react,"
                "message.forward,message.delete_any,message.mention_all,thread.reply,call.start,voice.connect,"
                "voice.speak,voice.video,screen.share,screen.annotate,direct.send,group.create|f"}},
              {R"(SELECT r."organizationId", r."handle", m."userId"
                  FROM "RoleMember" m JOIN "Role" r ON r."id" = m."roleId" ORDER BY 1, 2, 3)",
               {"o1|devs|u3", "o1|kurucu|u1", "o1|yonetici|u2", "o1|yonetici|u4"}},
              {R"(SELECT g."organizationId", g."handle", coalesce(string_agg(m."userId", ',' ORDER BY m."userId"), '')
                  FROM "UserGroup" g LEFT JOIN "UserGroupMember" m ON m."groupId" = g."id"
                  GROUP BY 1, 2 ORDER BY 1, 2)",
               {"o1|devs|u3", "o1|fans|u4", "o1|yonetici|u2,u4"}},
              {R"(SELECT r."handle", g."handle", r."id" = g."id"
                  FROM "RoleGroup" rg JOIN "Role" r ON r."id" = rg."roleId" JOIN "UserGroup" g ON g."id" = rg."groupId"
                  ORDER BY 1)",
               {"devs|devs|t", "yonetici|yonetici|t"}},
              {R"(SELECT "organizationId", "userId", "role" FROM "OrganizationMember" ORDER BY 1, 2)",
               {"o1|u1|OWNER", "o1|u2|MEMBER", "o1|u3|MEMBER", "o1|u4|MEMBER", "o3|u3|MEMBER", "o3|u4|MEMBER"}},
              {R"(SELECT "id" FROM "ChannelPermission" ORDER BY 1)", {"cp-group", "cp-user"}},
          },
      },
      {
          "EveryoneRolesLearnToCreateTasks",
          "20260926090000_tasks_and_sprints",
          "20260926090000_tasks_and_sprints",
          std::string(PEOPLE) + R"(
              INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES ('o1', 'One', 'one', now());
              INSERT INTO "Role" ("id", "organizationId", "handle", "name", "everyone", "permissions", "createdById", "updatedAt") VALUES
                  ('r-everyone', 'o1', 'everyone', 'Herkes', true, '{channel.view}', 'u1', now()),
                  ('r-already', 'o1', 'old', 'Old', true, '{task.create,channel.view}', 'u1', now()),
                  ('r-mods', 'o1', 'mods', 'Mods', false, '{message.delete_any}', 'u1', now());
          )",
          {
              {R"(SELECT "id", array_to_string("permissions", ',') FROM "Role" ORDER BY 1)",
               {"r-already|task.create,channel.view", "r-everyone|channel.view,task.create",
                "r-mods|message.delete_any"}},
          },
      },
      {
          // Two projects of one organization both count from 1: the old per-organization unique
          // index must be gone before the renumbering.
          "TasksAreRenumberedPerProject",
          "20260927090000_board_per_project",
          "20260927090000_board_per_project",
          std::string(PEOPLE) + R"(
              INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES
                  ('oA', 'A', 'a', now()), ('oB', 'B', 'b', now()), ('oC', 'C', 'c', now());
              INSERT INTO "Project" ("id", "name", "ownerId", "createdAt", "updatedAt", "organizationId", "slug", "deletedAt") VALUES
                  ('pBin', 'Bin', 'u1', '2025-12-01', now(), 'oA', 'bin', '2026-02-01'),
                  ('pOld', 'Old', 'u1', '2026-01-01', now(), 'oA', 'old', NULL),
                  ('pNew', 'New', 'u1', '2026-01-05', now(), 'oA', 'new', NULL),
                  ('pBGone', 'Gone', 'u1', '2026-01-01', now(), 'oB', 'gone', '2026-02-01');
              INSERT INTO "Sprint" ("id", "organizationId", "projectId", "name", "createdById", "updatedAt") VALUES
                  ('sA', 'oA', NULL, 'A1', 'u1', now()),
                  ('sNew', 'oA', 'pNew', 'N1', 'u1', now()),
                  ('sB', 'oB', NULL, 'B1', 'u1', now());
              INSERT INTO "Task" ("id", "organizationId", "projectId", "number", "title", "createdById", "createdAt", "updatedAt") VALUES
                  ('t1', 'oA', NULL, 1, 'one', 'u1', '2026-01-10', now()),
                  ('t2', 'oA', 'pNew', 2, 'two', 'u1', '2026-01-11', now()),
                  ('t3', 'oA', NULL, 3, 'three', 'u1', '2026-01-12', now()),
                  ('t4', 'oA', 'pNew', 4, 'four', 'u1', '2026-01-09', now()),
                  ('tB', 'oB', NULL, 1, 'b', 'u1', now(), now()),
                  ('tC', 'oC', NULL, 1, 'c', 'u1', now(), now());
          )",
          {
              {R"(SELECT "id", "projectId", "number" FROM "Task" ORDER BY 1)",
               {"t1|pOld|1", "t2|pNew|1", "t3|pOld|2", "t4|pNew|2"}},
              {R"(SELECT "id", "projectId" FROM "Sprint" ORDER BY 1)", {"sA|pOld", "sNew|pNew"}},
          },
      },
      {
          "BoardsOpenForProjectsWithWork",
          "20260927140000_multiple_boards",
          "20260927140000_multiple_boards",
          std::string(PEOPLE) + R"(
              INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES ('o1', 'One', 'one', now());
              INSERT INTO "Project" ("id", "name", "ownerId", "updatedAt", "organizationId", "slug") VALUES
                  ('pTasks', 'Tasks', 'u2', now(), 'o1', 'tasks'),
                  ('pSprints', 'Sprints', 'u3', now(), 'o1', 'sprints'),
                  ('pIdle', 'Idle', 'u1', now(), 'o1', 'idle'),
                  ('pLoose', 'Loose', 'u1', now(), NULL, 'loose');
              INSERT INTO "Sprint" ("id", "organizationId", "projectId", "name", "createdById", "updatedAt") VALUES
                  ('s1', 'o1', 'pSprints', 'S', 'u1', now()),
                  ('sLoose', 'o1', 'pLoose', 'L', 'u1', now());
              INSERT INTO "Task" ("id", "organizationId", "projectId", "number", "title", "createdById", "updatedAt") VALUES
                  ('t1', 'o1', 'pTasks', 1, 'one', 'u1', now()),
                  ('tLoose', 'o1', 'pLoose', 1, 'loose', 'u1', now());
          )",
          {
              {R"(SELECT "projectId", "organizationId", "name", "position", "createdById" FROM "Board" ORDER BY 1)",
               {"pSprints|o1|Genel|0|u3", "pTasks|o1|Genel|0|u2"}},
              {R"(SELECT t."id", b."projectId" FROM "Task" t JOIN "Board" b ON b."id" = t."boardId" ORDER BY 1)",
               {"t1|pTasks"}},
              {R"(SELECT s."id", b."projectId" FROM "Sprint" s JOIN "Board" b ON b."id" = s."boardId" ORDER BY 1)",
               {"s1|pSprints"}},
          },
      },
      {
          "OrganizationMembersKeepSeeingExistingProjects",
          "20260929013000_project_visibility",
          "20260929013000_project_visibility",
          std::string(PEOPLE) + R"(
              INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES ('o1', 'One', 'one', now());
              INSERT INTO "OrganizationMember" ("organizationId", "userId", "role") VALUES
                  ('o1', 'u1', 'OWNER'), ('o1', 'u2', 'MEMBER'), ('o1', 'u3', 'MEMBER');
              INSERT INTO "Project" ("id", "name", "ownerId", "updatedAt", "organizationId", "slug") VALUES
                  ('p1', 'P', 'u2', now(), 'o1', 'p');
              INSERT INTO "ProjectMember" ("projectId", "userId", "role") VALUES ('p1', 'u3', 'TESTER');
          )",
          {
              {R"(SELECT "projectId", "userId", "role" FROM "ProjectMember" ORDER BY 1, 2)",
               {"p1|u1|MEMBER", "p1|u2|OWNER", "p1|u3|TESTER"}},
          },
      },
      {
          "ProjectsBecomeCommunities",
          "20261116100000_project_communities",
          "20261116100000_project_communities",
          std::string(PEOPLE) + R"(
              INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES
                  ('o1', 'One', 'one', now()), ('o2', 'Two', 'two', now());
              INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "joinedAt", "permissions", "deniedPermissions") VALUES
                  ('o1', 'u1', 'OWNER', '2020-01-01', '{}', '{}'),
                  ('o1', 'u2', 'MEMBER', '2020-01-02', '{voice.video}', '{message.send}'),
                  ('o2', 'u4', 'OWNER', '2026-01-01', '{}', '{}');
              INSERT INTO "Project" ("id", "name", "ownerId", "updatedAt", "organizationId", "slug") VALUES
                  ('p1', 'P1', 'u2', now(), 'o1', 'p1'),
                  ('p2', 'P2', 'u4', now(), 'o2', 'p2'),
                  ('p0', 'P0', 'u1', now(), NULL, 'p0');
              INSERT INTO "ProjectMember" ("projectId", "userId", "role") VALUES
                  ('p1', 'u2', 'MEMBER'),
                  ('p1', 'u3', 'MEMBER');
              INSERT INTO "Role" ("id", "organizationId", "handle", "name", "everyone", "founder", "permissions", "createdById", "updatedAt") VALUES
                  ('r-everyone', 'o1', 'everyone', 'Herkes', true, false, '{channel.view}', 'u1', now()),
                  ('r-founder', 'o1', 'kurucu', 'Kurucu', false, true, '{admin.panel}', 'u1', now()),
                  ('r-mods', 'o1', 'mods', 'Mods', false, false, '{message.delete_any}', 'u1', now());
              INSERT INTO "RoleMember" ("roleId", "userId") VALUES
                  ('r-founder', 'u1'), ('r-mods', 'u2'), ('r-mods', 'u3');
              INSERT INTO "UserGroup" ("id", "organizationId", "handle", "name", "createdById", "updatedAt") VALUES
                  ('g-team', 'o1', 'team', 'Team', 'u1', now());
              INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES ('g-team', 'u1'), ('g-team', 'u3');
              INSERT INTO "RoleGroup" ("roleId", "groupId") VALUES ('r-mods', 'g-team');
              INSERT INTO "ChannelCategory" ("id", "name", "projectId") VALUES ('cat', 'Genel', 'p1');
              INSERT INTO "ProjectChannel" ("id", "name", "categoryId") VALUES ('c1', 'genel', 'cat');
              INSERT INTO "ChannelPermission" ("id", "channelId", "targetType", "targetId", "updatedAt") VALUES
                  ('cp-role', 'c1', 'ROLE', 'r-mods', now()),
                  ('cp-group', 'c1', 'GROUP', 'g-team', now()),
                  ('cp-user', 'c1', 'USER', 'u2', now());
              INSERT INTO "OrganizationInvite" ("id", "code", "organizationId", "createdById") VALUES
                  ('oi', 'ORGCODE', 'o1', 'u1');
          )",
          {
              // u3 left the organization; the organization owner and the project owner are owners.
              {R"(SELECT "projectId", "userId", "role", array_to_string("permissions", ','),
                         array_to_string("deniedPermissions", ','), "joinedAt"
                  FROM "ProjectMember" WHERE "projectId" = 'p1' ORDER BY 2)",
               {"p1|u1|OWNER|||2020-01-01 00:00:00", "p1|u2|OWNER|voice.video|message.send|2020-01-02 00:00:00"}},
              {R"(SELECT "projectId", "handle", coalesce("sourceRoleId", ''), "everyone", "founder", "createdById",
                         array_to_string("permissions", ',')
                  FROM "Role" WHERE "projectId" IS NOT NULL ORDER BY 1, 2)",
               {"p1|everyone|r-everyone|t|f|u1|channel.view", "p1|kurucu|r-founder|f|t|u1|admin.panel",
                "p1|mods|r-mods|f|f|u1|message.delete_any",
                "p2|everyone||t|f|u4|channel.view,channel.manage,message.send,message.attach,message.react,"
                "message.forward,thread.reply,call.start,voice.connect,voice.speak,voice.video,screen.share,"
                "screen.annotate,direct.send,group.create,task.create,release.download",
                "p2|kurucu||f|t|u4|admin.panel,organization.manage,member.roles,member.invite,member.kick,"
                "usergroup.manage,channel.view,channel.manage,channel.permissions,message.send,message.attach,"
                "message.react,message.forward,message.delete_any,message.delete_unlimited,message.mention_all,"
                "thread.reply,call.start,voice.connect,voice.speak,voice.video,screen.share,screen.annotate,"
                "task.create,board.manage,release.publish,release.download,direct.send,group.create"}},
              {R"(SELECT r."projectId", r."handle", m."userId"
                  FROM "RoleMember" m JOIN "Role" r ON r."id" = m."roleId"
                  WHERE r."projectId" IS NOT NULL ORDER BY 1, 2, 3)",
               {"p1|kurucu|u1", "p1|kurucu|u2", "p1|mods|u2", "p2|kurucu|u4"}},
              {R"(SELECT g."projectId", g."handle", g."sourceGroupId", string_agg(m."userId", ',' ORDER BY m."userId")
                  FROM "UserGroup" g LEFT JOIN "UserGroupMember" m ON m."groupId" = g."id"
                  WHERE g."projectId" IS NOT NULL GROUP BY 1, 2, 3 ORDER BY 1, 2)",
               {"p1|team|g-team|u1"}},
              {R"(SELECT r."projectId", r."handle", g."handle"
                  FROM "RoleGroup" rg JOIN "Role" r ON r."id" = rg."roleId" JOIN "UserGroup" g ON g."id" = rg."groupId"
                  WHERE r."projectId" IS NOT NULL AND g."projectId" = r."projectId")",
               {"p1|mods|team"}},
              {R"(SELECT cp."id", cp."targetType",
                         coalesce(r."handle" || '@' || r."projectId", g."handle" || '@' || g."projectId", cp."targetId")
                  FROM "ChannelPermission" cp
                  LEFT JOIN "Role" r ON cp."targetType" = 'ROLE' AND r."id" = cp."targetId"
                  LEFT JOIN "UserGroup" g ON cp."targetType" = 'GROUP' AND g."id" = cp."targetId"
                  ORDER BY 1)",
               {"cp-group|GROUP|team@p1", "cp-role|ROLE|mods@p1", "cp-user|USER|u2"}},
              {R"(SELECT "projectId", "createdById", "code" ~ '^KOVRA-[0-9A-F]{8}$', "revoked", "useCount"
                  FROM "ProjectInvite" ORDER BY 1)",
               {"p1|u2|t|f|0", "p2|u4|t|f|0"}},
              {R"(SELECT "id", "revokedAt" IS NOT NULL FROM "OrganizationInvite")", {"oi|t"}},
          },
      },
      {
          "BlocksMoveOutOfFriendships",
          "20261117120000_friends",
          "20261117120000_friends",
          std::string(PEOPLE) + R"(
              INSERT INTO "Friendship" ("id", "requesterId", "addresseeId", "status", "createdAt") VALUES
                  ('f-block', 'u1', 'u2', 'BLOCKED', '2026-01-01'),
                  ('f-self', 'u3', 'u3', 'PENDING', '2026-01-01'),
                  ('f-pending', 'u1', 'u3', 'PENDING', '2026-01-01'),
                  ('f-accepted', 'u3', 'u1', 'ACCEPTED', '2026-01-02'),
                  ('f-early', 'u2', 'u4', 'PENDING', '2026-01-01'),
                  ('f-late', 'u4', 'u2', 'PENDING', '2026-01-03'),
                  ('f-friends', 'u1', 'u4', 'ACCEPTED', '2026-01-05');
          )",
          {
              {R"(SELECT "blockerId", "blockedId", "createdAt" FROM "UserBlock")", {"u1|u2|2026-01-01 00:00:00"}},
              {R"(SELECT "id", "status", "acceptedAt" FROM "Friendship" ORDER BY 1)",
               {"f-accepted|ACCEPTED|2026-01-02 00:00:00", "f-early|PENDING|∅",
                "f-friends|ACCEPTED|2026-01-05 00:00:00"}},
          },
      },
      {
          "PersonPreferencesGetScopes",
          "20261117130000_dm_scopes",
          "20261117130000_dm_scopes",
          std::string(PEOPLE) + R"(
              INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES ('o1', 'One', 'one', now());
              INSERT INTO "Project" ("id", "name", "ownerId", "updatedAt", "organizationId", "slug", "deletedAt") VALUES
                  ('pA', 'A', 'u1', now(), 'o1', 'a', NULL),
                  ('pB', 'B', 'u1', now(), 'o1', 'b', NULL),
                  ('pBin', 'Bin', 'u1', now(), 'o1', 'bin', now()),
                  ('pSolo', 'Solo', 'u1', now(), 'o1', 'solo', NULL);
              INSERT INTO "ProjectMember" ("projectId", "userId") VALUES
                  ('pA', 'u1'), ('pA', 'u2'), ('pB', 'u1'), ('pB', 'u2'), ('pBin', 'u1'), ('pBin', 'u3'),
                  ('pSolo', 'u1');
              INSERT INTO "UserPreference" ("userId", "organizationId", "kind", "targetId", "starred", "updatedAt") VALUES
                  ('u1', 'o1', 'PERSON', 'u2', true, '2026-01-01'),
                  ('u1', 'o1', 'PERSON', 'u3', true, '2026-01-01'),
                  ('u1', 'o1', 'CHANNEL', 'c1', true, '2026-01-01');
          )",
          {
              {R"(SELECT "userId", "kind", "targetId", "scope", "starred" FROM "UserPreference" ORDER BY 2, 3, 4)",
               {"u1|CHANNEL|c1||t", "u1|PERSON|u2|pA|t", "u1|PERSON|u2|pB|t", "u1|PERSON|u3|home|t"}},
          },
      },
  };
  // The list is a local static, so it is complete whenever googletest asks for it, independent of
  // the order in which globals are initialized, and the reference stays valid afterwards.
  return list;
}

// Needs no members of its own: the parameter carries all that differs between cases, and the
// database is created inside the test body.
class DataStep : public ::testing::TestWithParam<DataStepCase> {};

TEST_P(DataStep, LeavesTheExpectedRows) {
  const DataStepCase& c = GetParam();
  // Every case gets its own database object and starts from an unmigrated schema. The seeds reuse
  // ids such as 'u1' and 'o1', so they would collide if cases shared their rows.
  TestDatabase database;
  auto& db = database.db();
  // Names are turned into positions in the migration list, so inserting a migration elsewhere does
  // not disturb the cases. One inserted between `first` and `last` simply becomes part of the
  // tested chain.
  const std::size_t first = migration_index(c.first);
  const std::size_t last = migration_index(c.last);

  // The end of the range is inclusive, so first - 1 stops right before the step under test.
  // Seeding any later would hide the step's effect, because it would already have run on empty
  // tables.
  ops::run_migrations(db, migration_range(0, first - 1));
  db.exec_script(c.seed);
  // The range starts at 0 again, but the runner skips what it has already applied. Only the
  // migrations from `first` to `last` run here, and they meet the seeded rows.
  ops::MigrationReport report = ops::run_migrations(db, migration_range(0, last));
  // With equal names the count is 1. This is an assertion that stops the test, because the queries
  // below may use tables and columns that exist only after all of these migrations.
  ASSERT_EQ(last - first + 1, report.applied.size());

  for (const Check& check : c.checks) {
    // Adds the query to the failure message, since a case can have many checks that all fail on
    // the same line.
    SCOPED_TRACE(check.query);
    // A mismatch does not stop the loop, so one run reports every wrong result of a case. That
    // helps when a step has damaged several tables at once.
    EXPECT_EQ(check.expected, rows(db, check.query));
  }
}

// The lambda replaces the default numeric suffix, giving names such as
// Migrations/DataStep.LeavesTheExpectedRows/BlocksMoveOutOfFriendships. A case can then be picked
// with a filter that still works after the list is reordered.
INSTANTIATE_TEST_SUITE_P(Migrations, DataStep, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

// Running a migration a second time right after the first: from "20261004010000_channel_reads"
// on (and "20260929013000_project_visibility") nothing changes; every earlier one fails and is
// rolled back.
TEST(MigrationRerun, GuardedMigrationsChangeNothingOthersFail) {
  // One database serves the whole walk, unlike in DataStep: each round adds one migration to the
  // schema and rows left by the earlier rounds. A rerun must therefore leave nothing behind, or
  // all later rounds would start from a wrong state.
  TestDatabase database;
  auto& db = database.db();
  const auto& all = ops::migrations();
  // From this position on, every migration must be written so that it can run twice. A new one
  // added at the end falls under the rule without any change here.
  const std::size_t guarded_from = migration_index("20261004010000_channel_reads");
  // The one position before guarded_from where a rerun is expected to succeed. It is compared by
  // index in the loop, just like the boundary.
  const std::size_t rerunnable = migration_index("20260929013000_project_visibility");

  // Rows for the data steps to work on, seeded once their tables exist.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"20260930230000_client_version", std::string(PEOPLE) + R"(
          INSERT INTO "Organization" ("id", "name", "slug", "updatedAt") VALUES ('o1', 'One', 'one', now());
          INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "joinedAt", "permissions") VALUES
              ('o1', 'u1', 'OWNER', '2026-01-01', '{}'), ('o1', 'u2', 'MEMBER', '2026-01-02', '{voice.video}'),
              ('o1', 'u3', 'MEMBER', '2026-01-03', '{}');
          INSERT INTO "Project" ("id", "name", "ownerId", "updatedAt", "organizationId", "slug") VALUES
              ('p1', 'P', 'u2', now(), 'o1', 'p');
          INSERT INTO "ProjectMember" ("projectId", "userId", "role") VALUES ('p1', 'u2', 'MEMBER'), ('p1', 'u3', 'MEMBER');
          INSERT INTO "ChannelCategory" ("id", "name", "projectId") VALUES ('cat', 'Genel', 'p1');
          INSERT INTO "ProjectChannel" ("id", "name", "categoryId") VALUES ('c1', 'genel', 'cat');
          INSERT INTO "Role" ("id", "organizationId", "handle", "name", "everyone", "permissions", "createdById", "updatedAt") VALUES
              ('r1', 'o1', 'everyone', 'Herkes', true, '{channel.view}', 'u1', now()),
              ('r2', 'o1', 'mods', 'Mods', false, '{message.delete_any}', 'u1', now());
          INSERT INTO "RoleMember" ("roleId", "userId") VALUES ('r2', 'u3');
          INSERT INTO "UserGroup" ("id", "organizationId", "handle", "name", "createdById", "updatedAt") VALUES
              ('g1', 'o1', 'team', 'Team', 'u1', now());
          INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES ('g1', 'u2');
          INSERT INTO "RoleGroup" ("roleId", "groupId") VALUES ('r2', 'g1');
          INSERT INTO "ChannelPermission" ("id", "channelId", "targetType", "targetId", "updatedAt") VALUES
              ('cp1', 'c1', 'ROLE', 'r2', now()), ('cp2', 'c1', 'GROUP', 'g1', now());
          INSERT INTO "Friendship" ("id", "requesterId", "addresseeId", "status") VALUES
              ('f1', 'u1', 'u2', 'BLOCKED'), ('f2', 'u2', 'u3', 'PENDING'), ('f3', 'u3', 'u2', 'ACCEPTED');
          INSERT INTO "UserPreference" ("userId", "organizationId", "kind", "targetId", "updatedAt") VALUES
              ('u2', 'o1', 'PERSON', 'u3', now()), ('u1', 'o1', 'PERSON', 'u3', now());
          INSERT INTO "OrganizationInvite" ("id", "code", "organizationId", "createdById") VALUES ('i1', 'CODE', 'o1', 'u1');
      )"},
      {"20261022100000_releases", R"(
          INSERT INTO "Release" ("id", "projectId", "channel", "version", "status", "executable", "createdById", "publishedAt") VALUES
              ('rel1', 'p1', 'stable', '1.0', 'PUBLISHED', 'a.exe', 'u2', '2026-01-01'),
              ('rel2', 'p1', 'stable', '1.1', 'PUBLISHED', 'a.exe', 'u2', '2026-01-02'),
              ('rel3', 'p1', 'beta', '2.0', 'DRAFT', 'a.exe', 'u2', NULL);
      )"},
  };

  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(std::string(all[i].name));
    // Rounds before this one have applied everything below i, so only migration i is new here.
    // This is its regular first run through the runner, which also records it as applied.
    ops::run_migrations(db, migration_range(0, i));
    // Both snapshots are taken after the first run and before the second, so any difference found
    // later comes from the rerun alone. Schema and data are compared separately because a rerun
    // can duplicate rows without touching a table definition.
    const std::string schema = schema_snapshot(db);
    const std::string data = data_snapshot(db);

    // PostgreSQL can roll back schema changes too, so one transaction around the script is enough
    // to undo a rerun that fails halfway, for instance after its first statement has succeeded.
    db.exec_script("BEGIN");
    bool failed = false;
    try {
      // The script is sent directly, because the runner would skip a migration that it has already
      // recorded and the second run would never happen.
      db.exec_script(all[i].sql);
      // The commit is inside the try block, so an error that PostgreSQL raises only at commit,
      // such as a violated deferred constraint, also counts as a failed rerun.
      db.exec_script("COMMIT");
    } catch (const platform::pg::Error&) {
      // Only database errors count as the expected failure. Any other exception leaves the loop
      // and fails the test.
      failed = true;
      // After an error PostgreSQL refuses further statements in the transaction until it is ended,
      // so without this the snapshots below would fail as well.
      db.exec_script("ROLLBACK");
    }
    // Checks both directions. If guarded_from were 40 and rerunnable 35, the rerun of 34 would
    // have to fail, while those of 35 and 40 would have to succeed. An early migration that
    // becomes repeatable therefore breaks this test too.
    EXPECT_EQ(i < guarded_from && i != rerunnable, failed);
    // Holds for both outcomes: a failed rerun was rolled back, and a successful one must have
    // found nothing left to do.
    EXPECT_EQ(schema, schema_snapshot(db));
    EXPECT_EQ(data, data_snapshot(db));

    // Seeding comes after the comparisons, so the new rows do not count as a change made by the
    // rerun. The next round takes fresh snapshots that include them, and its migration is the
    // first to work on them.
    for (const auto& [after, sql] : seeds) {
      // The name must match exactly, and a seed whose name matches no migration is silently left
      // out. The release rows refer to project p1 and user u2 from the first seed, so that one has
      // to run earlier.
      if (after == all[i].name) db.exec_script(sql);
    }
  }
}

}  // namespace
}  // namespace kovra::test
