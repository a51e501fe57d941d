// The statements of discovery: public project cards and details, category and online figures,
// and the news feed.
#include "hub/discover_store.h"

#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

#include <cstddef>
#include <string_view>

namespace kovra {

namespace {

// A project is public while it is marked so, out of the recycle bin and in an organization.
constexpr const char* PUBLIC_PROJECT_FILTER =
    R"(p.visibility = 'PUBLIC' AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL)";

// The members of the project p, and those of them connected now ($2) and not shown as offline.
constexpr const char* MEMBER_COUNT_SQL = R"((SELECT count(*) FROM "ProjectMember" m WHERE m."projectId" = p.id))";
// The $2 is fixed in this text, so each statement that includes it, the card lists and the detail,
// must bind the connected ids as its second parameter.
constexpr const char* ONLINE_COUNT_SQL = R"((SELECT count(*) FROM "ProjectMember" m JOIN "User" u ON u.id = m."userId"
      WHERE m."projectId" = p.id AND m."userId" = ANY($2::text[]) AND u.status <> 'OFFLINE'))";

// There is no offset to go with this cap: projects sorted behind the first 120 are reached only
// through another order or a narrower filter.
constexpr std::size_t LIST_LIMIT = 120;

// The key and value pairs of one project card over the "Project" row p, without the surrounding
// json_build_object( ): $1 is the caller's user id, $2 the connected user ids as a text array.
const std::string& discover_project_json_sql() {
  // Built once, on the first call. The text ends after a complete value and without a comma, so
  // the list can close the object right away while the detail statement goes on with ", 'owner',
  // ...".
  static const std::string sql =
      join_sql({R"('id', p.id, 'name', p.name, 'slug', p.slug, 'description', p.description, 'tagline', p.tagline,
       'category', p.category, 'iconUrl', p."iconUrl", 'coverUrl', p."coverUrl", 'organizationId', p."organizationId",
       'visibility', p.visibility, 'memberCount', )",
                MEMBER_COUNT_SQL, ", 'onlineCount', ", ONLINE_COUNT_SQL,
                R"(, 'postCount', (SELECT count(*) FROM "ProjectPost" x WHERE x."projectId" = p.id),
       'joined', EXISTS (SELECT 1 FROM "ProjectMember" m WHERE m."projectId" = p.id AND m."userId" = $1),
       'createdAt', )",
                iso_timestamp_sql(R"(p."createdAt")")});
  return sql;
}

// One JSON object per post, with $1 the caller for "joined", $2 the project id and $3 the limit. A
// null $2 switches the project condition off. A post without its own cover shows the project's,
// and "ownCover" tells the two apart. The join to "Project" is what lets the public filter apply
// to posts.
const std::string& news_sql() {
  static const std::string sql = join_sql(
      {R"(SELECT json_build_object('id', x.id, 'projectId', x."projectId", 'kind', x.kind, 'title', x.title,
         'content', x.content, 'coverUrl', COALESCE(x."coverUrl", p."coverUrl"), 'ownCover', x."coverUrl" IS NOT NULL,
         'createdAt', )",
       iso_timestamp_sql(R"(x."createdAt")"), ", 'author', ", message_author_json_sql(R"(x."authorId")"),
       R"(, 'project', json_build_object('id', p.id, 'name', p.name, 'iconUrl', p."iconUrl", 'coverUrl', p."coverUrl",
         'category', p.category,
         'joined', EXISTS (SELECT 1 FROM "ProjectMember" m WHERE m."projectId" = p.id AND m."userId" = $1)))
       FROM "ProjectPost" x JOIN "Project" p ON p.id = x."projectId"
       WHERE )",
       PUBLIC_PROJECT_FILTER, R"( AND ($2::text IS NULL OR x."projectId" = $2::text)
       ORDER BY x."createdAt" DESC LIMIT $3::bigint)"});
  return sql;
}

// The parameters are the same for every order: $1 caller, $2 connected ids, $3 search, $4 its
// pattern, $5 category. An empty $3 or $5 switches its condition off. A null category counts as
// OTHER, just as in public_category_counts, so the filter and the counts agree. The order is
// pasted in as SQL, so it must come from fixed fragments and not from a request.
std::string list_sql(std::string_view order) {
  return join_sql({"SELECT json_build_object(", discover_project_json_sql(), R"() FROM "Project" p WHERE )",
                   PUBLIC_PROJECT_FILTER,
                   R"( AND ($3::text = '' OR p.name ILIKE $4::text ESCAPE '\'
            OR COALESCE(p.description, '') ILIKE $4::text ESCAPE '\' OR COALESCE(p.tagline, '') ILIKE $4::text ESCAPE '\')
          AND ($5::text = '' OR COALESCE(p.category, 'OTHER') = $5::text)
        ORDER BY )",
                   order, " LIMIT ", std::to_string(LIST_LIMIT)});
}

// The first call builds all three statements, whichever is asked for. The sort keys repeat the
// counting subqueries because the statement selects only the JSON object and has no count column
// to sort by. Under "active", a project with 3 of 10 members online comes before one with 2 of
// 500; equal figures fall back to the member count and then to the newest.
const std::string& list_sql_for(DiscoverSort sort) {
  static const std::string active =
      list_sql(join_sql({ONLINE_COUNT_SQL, " DESC, ", MEMBER_COUNT_SQL, R"( DESC, p."createdAt" DESC)"}));
  static const std::string newest = list_sql(R"(p."createdAt" DESC)");
  static const std::string members = list_sql(join_sql({MEMBER_COUNT_SQL, R"( DESC, p."createdAt" DESC)"}));
  if (sort == DiscoverSort::active) return active;
  if (sort == DiscoverSort::newest) return newest;
  return members;
}

}  // namespace

std::vector<pg::Row> public_project_cards(const AppState& state, DiscoverSort sort, const std::string& user_id,
                                          const std::string& connected, const std::string& q,
                                          const std::string& pattern, const std::string& category) {
  // The position in this list is the parameter number in the statement, so a change of order here
  // has to be matched in list_sql and the fragments it includes.
  return sql_all(state, list_sql_for(sort), {user_id, connected, q, pattern, category});
}

// GROUP BY 1 groups by the value after COALESCE, so projects with a null category and those stored
// as OTHER share one count. A category without public projects is missing from the result instead
// of being listed with 0.
std::vector<std::pair<std::string, std::int64_t>> public_category_counts(const AppState& state) {
  static const std::string categories_sql =
      join_sql({R"(SELECT COALESCE(p.category, 'OTHER'), count(*) FROM "Project" p WHERE )", PUBLIC_PROJECT_FILTER,
                " GROUP BY 1"});
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const auto& row : sql_all(state, categories_sql)) counts.emplace_back(row.str(0), row.i64(1));
  return counts;
}

// DISTINCT counts a user who belongs to two public projects once. The connected ids are $1 here,
// not $2, so the condition is written out instead of taken from ONLINE_COUNT_SQL.
std::int64_t public_online_count(const AppState& state, const std::string& connected) {
  static const std::string online_sql =
      join_sql({R"(SELECT count(DISTINCT m."userId") FROM "ProjectMember" m JOIN "Project" p ON p.id = m."projectId"
          JOIN "User" u ON u.id = m."userId" WHERE )",
                PUBLIC_PROJECT_FILTER, R"( AND m."userId" = ANY($1::text[]) AND u.status <> 'OFFLINE')"});
  const auto online = sql_one(state, online_sql, {connected});
  // count returns a row even when nobody matches, so the 0 only stands in for a missing row.
  return online ? online->i64(0) : 0;
}

std::optional<json::Value> public_project_detail(const AppState& state, const std::string& user_id,
                                                 const std::string& connected, const std::string& project_id) {
  // Extends the card's pairs with owner, ban state, channels and members. One permission entry
  // denying 'channel.view' leaves a channel out for every caller, whomever the entry is for. The
  // inner member query picks 14, owners first, then those online, then the longest joined; the
  // outer ORDER BY repeats this because json_agg needs its own order. memberCount still covers all
  // members. COALESCE turns the null that json_agg gives over no rows into an empty array.
  static const std::string sql =
      join_sql({"SELECT json_build_object(", discover_project_json_sql(), ", 'owner', ",
                message_author_json_sql(R"(p."ownerId")"),
                R"(, 'banned', EXISTS (SELECT 1 FROM "ProjectBan" b WHERE b."projectId" = p.id AND b."userId" = $1),
       'channels', COALESCE((SELECT json_agg(json_build_object('id', ch.id, 'name', ch.name, 'type', ch.type::text,
             'category', c.name) ORDER BY c.position, ch.position)
           FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
           WHERE c."projectId" = p.id AND c."deletedAt" IS NULL AND ch."deletedAt" IS NULL
             AND NOT EXISTS (SELECT 1 FROM "ChannelPermission" cp
                             WHERE cp."channelId" = ch.id AND 'channel.view' = ANY(cp.deny))), '[]'::json),
       'members', COALESCE((SELECT json_agg(json_build_object('id', s.id, 'username', s.username,
             'displayName', s."displayName", 'avatarUrl', s."avatarUrl", 'online', s.online, 'owner', s.owner)
             ORDER BY s.owner DESC, s.online DESC, s."joinedAt" ASC)
           FROM (SELECT u.id, u.username, u."displayName", u."avatarUrl", m."joinedAt",
                        (u.id = ANY($2::text[]) AND u.status <> 'OFFLINE') AS online, m.role = 'OWNER' AS owner
                 FROM "ProjectMember" m JOIN "User" u ON u.id = m."userId" WHERE m."projectId" = p.id
                 ORDER BY owner DESC, online DESC, m."joinedAt" ASC LIMIT 14) s), '[]'::json))
       FROM "Project" p WHERE p.id = $3 AND )",
                PUBLIC_PROJECT_FILTER});
  auto row = sql_one(state, sql, {user_id, connected, project_id});
  // No row means that the id is unknown or the project fails the public filter; the two are not
  // told apart.
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// Serves the join route as both lookup and check: an id comes back only for a public project. The
// filter demands a non-null "organizationId", so the column read below always has a value.
std::optional<std::string> public_project_organization(const AppState& state, const std::string& project_id) {
  static const std::string sql =
      join_sql({R"(SELECT p."organizationId" FROM "Project" p WHERE p.id = $1 AND )", PUBLIC_PROJECT_FILTER});
  auto row = sql_one(state, sql, {project_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

// The limit is used as given, so callers must keep it in range: the feed passes it through
// news_limit and the detail page uses a constant.
std::vector<pg::Row> public_news_rows(const AppState& state, const std::string& user_id,
                                      const std::optional<std::string>& project_id, std::int64_t limit) {
  return sql_all(state, news_sql(), {user_id, project_id, limit});
}

}  // namespace kovra
