// The statements of the server permissions: the owner test, the granted codes, the facts of
// several users in one round trip, and whether a user exists.
#include "instance/server_permission_store.h"

#include "core/sql.h"

#include <unordered_map>

namespace kovra {

namespace {

// The server-owner test of the user $1, as an SQL expression.
constexpr std::string_view SERVER_OWNER_TEST =
    R"(EXISTS (SELECT 1 FROM "User" WHERE "id" = $1 AND "role" = 'ADMIN')
           OR EXISTS (SELECT 1 FROM "OrganizationMember" WHERE "userId" = $1 AND "role" = 'OWNER'))";

}  // namespace

bool is_server_owner(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  return sql_call([&] {
    // Built once, on the first call. Both halves of the test use $1, so one bound id serves them;
    // an id without rows in either table gives false.
    static const std::string sql = "SELECT " + std::string(SERVER_OWNER_TEST);
    auto row = db->fetch_optional(sql, {user_id});
    return row && row->boolean(0);
  });
}

// Reads the stored grants alone: an owner without "ServerPermission" rows gets an empty list, so
// ownership has to be asked separately through is_server_owner.
std::vector<std::string> granted_server_permissions(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  return sql_call([&] {
    std::vector<std::string> out;
    for (const auto& row :
         db->fetch_all(R"(SELECT "permission" FROM "ServerPermission" WHERE "userId" = $1)", {user_id})) {
      out.push_back(row.str(0));
    }
    return out;
  });
}

std::vector<std::pair<std::string, PermissionFacts>> permission_facts(const std::shared_ptr<pg::Pool>& db,
                                                                      const std::vector<std::string>& user_ids) {
  std::vector<std::pair<std::string, PermissionFacts>> out;
  // Maps each id to its position in `out`, not to a pointer, because `out` may reallocate while it
  // grows. For the ids a, b, a the third emplace fails, leaving a at 0 and b at 1.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& id : user_ids) {
    if (index.emplace(id, out.size()).second) out.emplace_back(id, PermissionFacts{});
  }
  // An empty list is answered without a database call.
  if (out.empty()) return out;
  sql_call([&] {
    // The unnested ids drive the LEFT JOIN, so an id without grants, or even without a "User" row,
    // still yields a row.
    static const std::string sql = R"(SELECT i."id",
               EXISTS (SELECT 1 FROM "User" u WHERE u."id" = i."id" AND u."role" = 'ADMIN')
                 OR EXISTS (SELECT 1 FROM "OrganizationMember" m WHERE m."userId" = i."id" AND m."role" = 'OWNER'),
               (SELECT "value" FROM "InstanceSetting" WHERE "key" = 'projectCreation'),
               p."permission"
        FROM unnest($1::TEXT[]) AS i("id") LEFT JOIN "ServerPermission" p ON p."userId" = i."id")";
    for (const auto& row : db->fetch_all(sql, {pg::text_array(user_ids)})) {
      const auto it = index.find(row.str(0));
      if (it == index.end()) continue;
      // A user with two grants arrives as two rows that repeat the owner test and the setting.
      // Those two are simply assigned again, while each row adds its own code to `held`.
      PermissionFacts& facts = out[it->second].second;
      facts.owner = row.boolean(1);
      facts.everyone_creates = row.text(2) == "everyone";
      // The null code of a user without grants must not be read as a string; skipping it leaves
      // `held` empty.
      if (!row.is_null(3)) facts.held.push_back(row.str(3));
    }
  });
  return out;
}

bool user_exists(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  // The selected constant is never read: the presence of a row is the answer.
  return sql_call([&] { return db->fetch_optional(R"(SELECT 1 FROM "User" WHERE "id" = $1)", {user_id}).has_value(); });
}

}  // namespace kovra
