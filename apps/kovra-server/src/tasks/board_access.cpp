// What every route of the task boards shares: the JSON forms built in SQL, the request's path, the
// guards, the lookups of tasks and sprints and who may change a task.
#include "tasks/board_access.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/error.h"
#include "core/ids.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "tasks/task_rules.h"

#include <algorithm>

namespace kovra {

const std::string BOARD_JSON_SQL = join_sql({
    R"(json_build_object('id', b.id, 'name', b.name, 'position', b.position, 'projectId', b."projectId",
       'createdById', b."createdById", 'createdAt', )",
    iso_timestamp_sql(R"(b."createdAt")"), ")"});

const std::string SPRINT_JSON_SQL = join_sql({
    R"(json_build_object('id', s.id, 'organizationId', s."organizationId", 'projectId', s."projectId",
       'boardId', s."boardId", 'name', s.name, 'goal', s.goal, 'status', s.status, 'startsAt', )",
    iso_timestamp_sql(R"(s."startsAt")"), ", 'endsAt', ", iso_timestamp_sql(R"(s."endsAt")"),
    R"(, 'createdById', s."createdById", 'createdAt', )", iso_timestamp_sql(R"(s."createdAt")"), ", 'updatedAt', ",
    iso_timestamp_sql(R"(s."updatedAt")"), ")"});

const std::string TASK_JSON_SQL = join_sql({
    R"(json_build_object('id', t.id, 'number', t.number, 'title', t.title, 'description', t.description,
       'status', t.status, 'priority', t.priority, 'kind', t.kind, 'labels', t.labels, 'points', t.points,
       'position', t.position, 'assigneeId', t."assigneeId", 'createdById', t."createdById",
       'sprintId', t."sprintId", 'projectId', t."projectId", 'boardId', t."boardId", 'dueAt', )",
    iso_timestamp_sql(R"(t."dueAt")"), ", 'createdAt', ", iso_timestamp_sql(R"(t."createdAt")"), ", 'updatedAt', ",
    iso_timestamp_sql(R"(t."updatedAt")"), ")"});

const std::string TASK_COMMENT_JSON_SQL = join_sql({
    R"(json_build_object('id', c.id, 'taskId', c."taskId", 'authorId', c."authorId", 'content', c.content,
       'createdAt', )",
    iso_timestamp_sql(R"(c."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(c."updatedAt")"), ")"});

namespace {

ApiError not_member() { return api_error(404, "NOT_MEMBER", "Bu kuruluşun üyesi değilsin."); }
ApiError project_missing() { return api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı."); }

// The two membership verdicts of require_project, with $1 the organization, $2 the project and
// $3 the caller.
constexpr const char* MEMBERSHIP_SQL =
    R"(EXISTS (SELECT 1 FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $3),
       EXISTS (SELECT 1 FROM "Project" p JOIN "ProjectMember" pm ON pm."projectId" = p.id AND pm."userId" = $3
               WHERE p.id = $2 AND p."organizationId" = $1 AND p."deletedAt" IS NULL))";

void check_membership(const pg::Row& row) {
  if (!row.boolean(0)) throw not_member();
  if (!row.boolean(1)) throw project_missing();
}

}  // namespace

BoardPath read_board_path(const Frame& f) {
  BoardPath path;
  path.user_id = f.caller.sub;
  path.organization_id = f.param("organizationId");
  path.project_id = f.param("projectId");
  path.board_id = f.param("boardId");
  path.sprint_id = f.param("sprintId");
  path.task_id = f.param("taskId");
  path.comment_id = f.param("commentId");
  return path;
}

void require_org_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  if (!sql_one(state, R"(SELECT "userId" FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $2)",
               {organization_id, user_id})) {
    throw not_member();
  }
}

void require_project(const AppState& state, const BoardPath& path) {
  static const std::string sql = join_sql({"SELECT ", MEMBERSHIP_SQL});
  check_membership(*sql_one(state, sql, {path.organization_id, path.project_id, path.user_id}));
}

json::Value load_board(const AppState& state, const BoardPath& path) {
  static const std::string sql = join_sql({"SELECT ", MEMBERSHIP_SQL, ", (SELECT ", BOARD_JSON_SQL,
                                           R"( FROM "Board" b WHERE b.id = $4 AND b."projectId" = $2))"});
  auto row = sql_one(state, sql, {path.organization_id, path.project_id, path.user_id, path.board_id});
  check_membership(*row);
  if (row->is_null(2)) throw api_error(404, "BOARD_NOT_FOUND", "Pano bulunamadı.");
  return parse_db_json(row->text(2));
}

json::Value insert_board(pg::Session& db, const std::string& organization_id, const std::string& project_id,
                         const std::string& name, std::int64_t position, const std::string& created_by_id) {
  static const std::string sql = join_sql({
      R"(WITH b AS (INSERT INTO "Board" (id, "organizationId", "projectId", name, position, "createdById", "createdAt",
                                        "updatedAt")
                    VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp, $7::timestamp) RETURNING *)
         SELECT )",
      BOARD_JSON_SQL, " FROM b"});
  auto row =
      sql_one(db, sql,
              {random_uuid_v4(), organization_id, project_id, name, position, created_by_id, utc_now_millis_text()});
  if (!row) throw record_missing_error("Board");
  return parse_db_json(row->text(0));
}

TaskRef load_task(const AppState& state, const std::string& task_id, const std::string& board_id) {
  auto row =
      sql_one(state, R"(SELECT "createdById", "assigneeId", description FROM "Task" WHERE id = $1 AND "boardId" = $2)",
              {task_id, board_id});
  if (!row) throw api_error(404, "TASK_NOT_FOUND", "Görev bulunamadı.");
  return TaskRef{row->str(0), row->opt(1), row->opt(2)};
}

void require_task_in_board(const AppState& state, const std::string& task_id, const std::string& board_id) {
  if (!sql_one(state, R"(SELECT id FROM "Task" WHERE id = $1 AND "boardId" = $2)", {task_id, board_id})) {
    throw api_error(404, "TASK_NOT_FOUND", "Görev bulunamadı.");
  }
}

void require_sprint_in_board(const AppState& state, const std::string& board_id, const std::string& sprint_id) {
  if (!sql_one(state, R"(SELECT id FROM "Sprint" WHERE id = $1 AND "boardId" = $2)", {sprint_id, board_id})) {
    throw api_error(400, "SPRINT_NOT_IN_BOARD", "Sprint bu panoya ait değil.");
  }
}

bool can_modify_task(const AppState& state, const std::string& project_id, const std::string& user_id,
                     const TaskRef& task) {
  if (user_id == task.created_by_id) return true;
  if (task.assignee_id && *task.assignee_id == user_id) return true;
  return load_project_access(state, project_id, user_id).has(perm::BOARD_MANAGE);
}

void require_task_modify(const AppState& state, const BoardPath& path, const TaskRef& task, const char* message) {
  if (!can_modify_task(state, path.project_id, path.user_id, task)) throw api_error(403, "NO_PERMISSION", message);
}

void notify_task_mentions(const AppState& state, const BoardPath& path, const std::optional<std::string>& previous,
                          const std::string& text, const std::optional<std::string>& comment_id) {
  std::vector<std::string> before;
  if (previous) before = resolve_mentions(state, path.organization_id, path.project_id, *previous);
  std::vector<std::string> fresh;
  for (auto& id : resolve_mentions(state, path.organization_id, path.project_id, text)) {
    if (std::find(before.begin(), before.end(), id) == before.end()) fresh.push_back(std::move(id));
  }
  std::vector<std::string> members = filter_project_members(state, path.project_id, path.organization_id, fresh);
  create_activity(state, task_mention_activities(path.organization_id, path.user_id, std::move(members), text,
                                                 path.project_id, path.board_id, path.task_id, comment_id));
}

}  // namespace kovra
