// The statements of roles, and the ones that roles and user groups share.
#include "roles/role_store.h"

#include "core/sql.h"

#include <array>
#include <exception>
#include <string_view>

namespace kovra {

// Holds the SQL of roles and the statements that roles and user groups share. ROLE_JSON_SQL has
// the database build the whole role object, so a single lookup and the list return the same shape;
// the query around it must name the "Role" row `r`. The shared functions write a statement once
// with placeholders, and LabelledSql and LinkSql fill in the table and column names, while ids and
// values travel as bound parameters. A taken handle or a vanished link target comes back as false,
// so a caller that checked beforehand still learns of a change made in between.
const char* const ROLE_JSON_SQL =
    R"(json_build_object('id', r.id, 'handle', r.handle, 'name', r.name, 'description', r.description,
         'color', r.color, 'everyone', r.everyone, 'founder', r.founder, 'permissions', r.permissions,
         'createdAt', to_char(r."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(r."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'members', COALESCE((SELECT json_agg(json_build_object('id', u.id, 'username', u.username,
                                'displayName', u."displayName", 'avatarUrl', u."avatarUrl", 'status', u.status)
                              ORDER BY rm."addedAt")
                              FROM "RoleMember" rm JOIN "User" u ON u.id = rm."userId"
                              WHERE rm."roleId" = r.id), '[]'::json),
         'groups', COALESCE((SELECT json_agg(json_build_object('id', g.id, 'handle', g.handle, 'name', g.name,
                               'color', g.color, '_count', json_build_object('members', gc.n), 'memberCount', gc.n))
                             FROM "RoleGroup" rg JOIN "UserGroup" g ON g.id = rg."groupId"
                             CROSS JOIN LATERAL (SELECT count(*) AS n FROM "UserGroupMember" x
                                                 WHERE x."groupId" = g.id) gc
                             WHERE rg."roleId" = r.id), '[]'::json)))";

std::optional<LoadedLabelled> find_role(const AppState& state, const std::string& project_id,
                                        const std::string& role_id) {
  // Static, so the text is joined once, on the first call. The project condition makes a role of
  // another project look the same as one that does not exist.
  static const std::string sql =
      join_sql({"SELECT ", ROLE_JSON_SQL,
                R"(, r.handle, r.everyone, r.founder FROM "Role" r WHERE r.id = $1 AND r."projectId" = $2)"});
  auto row = sql_one(state, sql, {role_id, project_id});
  if (!row) return std::nullopt;
  LoadedLabelled role;
  // The indexes follow the select list: 0 is the JSON, 1 the handle, 2 everyone, 3 founder. A
  // column added in between shifts them.
  role.json = parse_db_json(row->text(0));
  role.handle = row->str(1);
  role.everyone = row->boolean(2);
  role.founder = row->boolean(3);
  return role;
}

json::Value list_role_json(const AppState& state, const std::string& project_id) {
  // PostgreSQL sorts true after false, so DESC puts the flagged roles first.
  static const std::string sql = join_sql({"SELECT ", ROLE_JSON_SQL, R"( FROM "Role" r WHERE r."projectId" = $1
                                     ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)"});
  return parse_db_json_rows(sql_all(state, sql, {project_id}));
}

bool insert_role(const AppState& state, const NewLabelled& role) {
  // Taken once and bound as $9 for both columns, so a new role has equal "createdAt" and
  // "updatedAt".
  std::string now = utc_now_millis_text();
  return sql_call_unless_taken({"Role_projectId_handle_key"}, [&] {
    state.db->exec(
        R"(INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                             permissions, "createdById", "createdAt", "updatedAt")
         VALUES ($1, $2, $3, $4, $5, $6, $7, false, false, '{}', $8, $9::timestamp, $9::timestamp))",
        {role.id, role.organization_id, role.project_id, role.handle, role.name, role.description, role.color,
         role.created_by, now});
  });
}

void update_role_permissions(const AppState& state, const std::string& role_id,
                             const std::vector<std::string>& permissions) {
  // Replaces the whole list and matches on the id alone, so the caller must first have found the
  // role in its project, as set_role_permissions does.
  sql_exec(state, R"(UPDATE "Role" SET permissions = $2::text[], "updatedAt" = $3::timestamp WHERE id = $1)",
           {role_id, pg::text_array(permissions), utc_now_millis_text()});
}

std::vector<std::string> read_role_holders(const AppState& state, const std::string& project_id,
                                           const std::string& role_id) {
  std::vector<std::string> holders;
  try {
    pg::Lease db = sql_lease(state);
    auto role = sql_one(db, R"(SELECT everyone FROM "Role" WHERE id = $1)", {role_id});
    if (!role) return holders;
    std::vector<pg::Row> rows;
    // The everyone role has its holders read from the project's membership instead of from link
    // rows; this is the one branch that uses project_id.
    if (role->boolean(0)) {
      rows = sql_all(db, R"(SELECT "userId" FROM "ProjectMember" WHERE "projectId" = $1)", {project_id});
    } else {
      // UNION ALL keeps a user who holds the role directly and through a group twice in the list;
      // emit_permissions_changed drops the repeat with its set of handled users.
      rows = sql_all(db, R"(SELECT "userId" FROM "RoleMember" WHERE "roleId" = $1
                             UNION ALL
                             SELECT gm."userId" FROM "RoleGroup" rg JOIN "UserGroupMember" gm ON gm."groupId" = rg."groupId"
                             WHERE rg."roleId" = $1)",
                     {role_id});
    }
    holders.reserve(rows.size());
    for (const auto& row : rows) holders.push_back(row.str(0));
  } catch (const std::exception&) {
    // Drops a partly filled list. Callers use the result for notices around a write, so a failed
    // read costs them the notices and not the request.
    holders.clear();
  }
  return holders;
}

bool is_project_user_group(const AppState& state, const std::string& group_id, const std::string& project_id) {
  return sql_one(state, R"(SELECT 1 FROM "UserGroup" WHERE id = $1 AND "projectId" = $2)", {group_id, project_id})
      .has_value();
}

// ---------------------------------------------------------------------------------------------
// Shared with user groups

namespace {

// One statement with its {table} on "Role" and on "UserGroup", picked by kind.
class LabelledSql {
 public:
  // Both texts are filled in at construction, and the functions below keep their instances static,
  // so later calls only pick one.
  explicit LabelledSql(std::string_view text)
      : role_(fill_sql(text, {{"{table}", R"("Role")"}})),
        user_group_(fill_sql(text, {{"{table}", R"("UserGroup")"}})) {}
  const std::string& operator()(Labelled kind) const { return kind == Labelled::role ? role_ : user_group_; }

 private:
  std::string role_;
  std::string user_group_;
};

// One statement with its {table}, {owner} and {target} on each link table and its two columns,
// picked by table.
class LinkSql {
 public:
  // The order must follow the LinkTable enumerators, because the call operator uses the
  // enumerator's value as the index: role_member 0, role_group 1, group_member 2. A new link table
  // needs an entry here and a larger array.
  explicit LinkSql(std::string_view text)
      : texts_{on(text, R"("RoleMember")", R"("roleId")", R"("userId")"),
               on(text, R"("RoleGroup")", R"("roleId")", R"("groupId")"),
               on(text, R"("UserGroupMember")", R"("groupId")", R"("userId")")} {}
  const std::string& operator()(LinkTable table) const { return texts_[static_cast<std::size_t>(table)]; }

 private:
  static std::string on(std::string_view text, std::string_view table, std::string_view owner,
                        std::string_view target) {
    // For role_member, the text of delete_link becomes DELETE FROM "RoleMember" WHERE "roleId" =
    // $1 AND "userId" = $2.
    return fill_sql(text, {{"{table}", table}, {"{owner}", owner}, {"{target}", target}});
  }
  std::array<std::string, 3> texts_;
};

}  // namespace

bool is_handle_taken(const AppState& state, Labelled kind, const std::string& project_id, const std::string& handle) {
  static const LabelledSql sql(R"(SELECT 1 FROM {table} WHERE "projectId" = $1 AND handle = $2)");
  return sql_one(state, sql(kind), {project_id, handle}).has_value();
}

bool update_labels(const AppState& state, Labelled kind, const std::string& id, const LabelEdit& edit) {
  // A handle or name without a value binds NULL, and COALESCE keeps the stored one, so neither can
  // be cleared here. For description and colour NULL is a valid new value, so a flag decides: $4
  // true with $5 NULL clears the description, $4 false keeps it.
  static const LabelledSql sql(R"(UPDATE {table} SET handle = COALESCE($2, handle), name = COALESCE($3, name),
           description = CASE WHEN $4::boolean THEN $5 ELSE description END,
           color = CASE WHEN $6::boolean THEN $7 ELSE color END,
           "updatedAt" = $8::timestamp
         WHERE id = $1)");
  // Both constraint names are listed because the same call runs on either table. They must match
  // the names in the database for a taken handle to be recognised.
  return sql_call_unless_taken({"Role_projectId_handle_key", "UserGroup_projectId_handle_key"}, [&] {
    state.db->exec(sql(kind), {id, edit.handle, edit.name, edit.description_given, edit.description, edit.color_given,
                               edit.color, utc_now_millis_text()});
  });
}

bool delete_labelled(const AppState& state, Labelled kind, const std::string& id) {
  static const LabelledSql sql(R"(DELETE FROM {table} WHERE id = $1)");
  // The affected row count tells a real removal from one where the row had already gone, for
  // instance through a concurrent request.
  return sql_exec(state, sql(kind), {id}).affected() != 0;
}

bool insert_link(const AppState& state, LinkTable table, const std::string& owner_id, const std::string& target_id) {
  // On a repeat, DO NOTHING keeps the first "addedAt", which orders a role's members in
  // ROLE_JSON_SQL. No error is raised, so the function returns true.
  static const LinkSql sql(R"(INSERT INTO {table} ({owner}, {target}, "addedAt") VALUES ($1, $2, $3::timestamp)
                    ON CONFLICT DO NOTHING)");
  try {
    state.db->exec(sql(table), {owner_id, target_id, utc_now_millis_text()});
    return true;
  } catch (const pg::Error& e) {
    // The role, group or user was deleted after the caller's checks.
    if (e.foreign_key_violation()) return false;
    // Only the foreign key case is an expected outcome; any other database error is passed on as
    // an internal error, so false keeps its single meaning.
    throw internal_error(e);
  }
}

void delete_link(const AppState& state, LinkTable table, const std::string& owner_id, const std::string& target_id) {
  static const LinkSql sql(R"(DELETE FROM {table} WHERE {owner} = $1 AND {target} = $2)");
  // The affected count is not looked at, so removing a link that is not there ends quietly.
  sql_exec(state, sql(table), {owner_id, target_id});
}

}  // namespace kovra
