// Statements of channels and categories: channel lookups, layouts and the default set, read marks
// and unread counts, creation, update and the recycle bin.
#include "projects/channel_store.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_store.h"
#include "projects/project_rules.h"

#include <unordered_map>

namespace kovra {

namespace {

// The select-list expression of the ChannelJson of a "ProjectChannel" row `ch`.
constexpr const char* CHANNEL_JSON_SQL =
    R"(json_build_object('id', ch.id, 'name', ch.name, 'topic', ch.topic, 'type', ch.type::text,
         'position', ch.position))";

// The member row of the live project $p of the organization $o for the user $u, then the channel
// $c in it: no row is a non-member, a row without a channel a missing one. {kind} and {tail}
// frame the select list when the lookup is one part of a larger statement.
constexpr std::string_view CHANNEL_LOOKUP_SQL = R"(SELECT {kind}ch.id, ch.name, ch."categoryId", ch.type::text{tail}
         FROM "Project" p
         JOIN "ProjectMember" pm ON pm."projectId" = p.id AND pm."userId" = $u
         LEFT JOIN LATERAL (SELECT ch.id, ch.name, ch."categoryId", ch.type FROM "ProjectChannel" ch
                            JOIN "ChannelCategory" c ON c.id = ch."categoryId"
                            WHERE ch.id = $c AND ch."deletedAt" IS NULL AND c."projectId" = p.id
                            LIMIT 1) ch ON true
         WHERE p.id = $p AND p."organizationId" = $o AND p."deletedAt" IS NULL)";

// The lookup with the kind and the parameter numbers filled in.
std::string channel_lookup_sql(std::string_view kind, std::string_view tail, std::string_view c, std::string_view p,
                               std::string_view o, std::string_view u) {
  return fill_sql(CHANNEL_LOOKUP_SQL, {{"{kind}", kind}, {"{tail}", tail}, {"$c", c}, {"$p", p}, {"$o", o}, {"$u", u}});
}

ChannelLookup channel_lookup_of(const pg::Row& row, std::size_t first) {
  if (row.is_null(first)) return ChannelLookup{};
  return ChannelLookup{ChannelRef{row.str(first), row.str(first + 1), row.str(first + 2), row.str(first + 3)}};
}

// The statements of a kind of layout row, its table and its parent's column filled in.
struct LayoutSql {
  std::string name_taken;
  std::string max_position;
  std::string bin;
};

const LayoutSql& layout_sql(LayoutKind kind) {
  constexpr std::string_view max_position =
      R"(SELECT max(position) FROM {table} WHERE {parent} = $1 AND "deletedAt" IS NULL)";
  constexpr std::string_view bin = R"(UPDATE {table} SET "deletedAt" = $2::timestamp(3), "purgeAt" = $3::timestamp(3)
                    WHERE id = $1)";
  static const LayoutSql channel{
      R"(SELECT 1 FROM "ProjectChannel"
                         WHERE "categoryId" = $1 AND "deletedAt" IS NULL AND name ILIKE $2 ESCAPE '\' LIMIT 1)",
      fill_sql(max_position, {{"{table}", R"("ProjectChannel")"}, {"{parent}", R"("categoryId")"}}),
      fill_sql(bin, {{"{table}", R"("ProjectChannel")"}}),
  };
  static const LayoutSql category{
      R"(SELECT 1 FROM "ChannelCategory"
                             WHERE "projectId" = $1 AND "deletedAt" IS NULL AND name ILIKE $2 ESCAPE '\' LIMIT 1)",
      fill_sql(max_position, {{"{table}", R"("ChannelCategory")"}, {"{parent}", R"("projectId")"}}),
      fill_sql(bin, {{"{table}", R"("ChannelCategory")"}}),
  };
  return kind == LayoutKind::channel ? channel : category;
}

}  // namespace

std::optional<ChannelLookup> lookup_channel(const AppState& state, const std::string& organization_id,
                                            const std::string& project_id, const std::string& channel_id,
                                            const std::string& user_id) {
  static const std::string sql = channel_lookup_sql("", "", "$1", "$2", "$3", "$4");
  auto row = sql_one(state, sql, {channel_id, project_id, organization_id, user_id});
  if (!row) return std::nullopt;
  return channel_lookup_of(*row, 0);
}

ChannelStandingRead read_channel_standing(const AppState& state, const std::string& organization_id,
                                          const std::string& project_id, const std::string& channel_id,
                                          const std::string& user_id) {
  // The access statement with two more kinds of rows: W the caller's organization role, C the
  // channel lookup in the path's project.
  static const std::string sql =
      join_sql({CHANNEL_ACCESS_SQL,
                R"( UNION ALL SELECT 'W', role::text, NULL, NULL, NULL, 0 FROM "OrganizationMember"
           WHERE "organizationId" = $2 AND "userId" = $3
         UNION ALL )",
                channel_lookup_sql("'C', ", ", 0", "$1", "$4", "$2", "$3")});
  const auto rows = sql_all(state, sql, {channel_id, organization_id, user_id, project_id});
  ChannelStandingRead standing;
  standing.access = channel_access_from_rows(rows, ChannelId(channel_id), UserId(user_id));
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    if (kind == "W") standing.organization_role = row.str(1);
    if (kind == "C") standing.lookup = channel_lookup_of(row, 1);
  }
  return standing;
}

bool live_channel_in_project(const AppState& state, const std::string& channel_id, const std::string& project_id) {
  return sql_one(state,
                 R"(SELECT ch.id FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
               WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND c."projectId" = $2 AND c."deletedAt" IS NULL LIMIT 1)",
                 {channel_id, project_id})
      .has_value();
}

std::vector<UnreadCount> count_unread_messages(const AppState& state, const std::vector<std::string>& channel_ids,
                                               const std::string& user_id) {
  std::vector<UnreadCount> out;
  if (channel_ids.empty()) return out;
  pg::Lease db = sql_lease(state);
  // The user's read marks in a statement of their own, so that the count below joins nothing and
  // its plan cannot depend on what the planner believes of the marks table. One pass over the
  // user's marks whatever the plan: the user's index, or the table when it looks small. The marks
  // (to the millisecond, as stored) come back as ISO 8601 text, which the count reads back exactly
  // whatever the session's DateStyle (a plain ::text follows it, and some styles do not read back).
  static const std::string marks_sql =
      "SELECT \"channelId\", " + iso_timestamp_sql(R"("lastReadAt")") + R"( FROM "ChannelRead" WHERE "userId" = $1)";
  std::unordered_map<std::string, std::string> marks;
  for (const auto& row : sql_all(db, marks_sql, {user_id})) {
    marks.emplace(row.str(0), row.str(1));
  }
  out.reserve(channel_ids.size());
  std::vector<std::string> from;
  from.reserve(channel_ids.size());
  for (const auto& id : channel_ids) {
    auto mark = marks.find(id);
    const bool marked = mark != marks.end();
    out.push_back({id, 0, marked});
    from.push_back(marked ? mark->second : "-infinity");
  }
  // A lateral count per channel from its mark on (from the start without one), so that each is an
  // index range scan on ("channelId", "createdAt") under any plan, custom or generic; never one
  // scan over the whole table, never one statement per channel. The upper bound "infinity" leaves
  // every row in, but makes the mark's side a closed range, which the planner estimates as narrow:
  // it then walks the index itself instead of building a bitmap of heap pages for every channel
  // (a third of the time at 10 messages a channel, and no page table allocated and freed per
  // channel, which the database's allocator may hand back to the system and fault in again).
  auto rows = sql_all(db,
                      R"(SELECT u.n
         FROM unnest($1::text[], $2::timestamp[]) WITH ORDINALITY AS k(id, mark, i)
         CROSS JOIN LATERAL (
           SELECT count(*) AS n FROM "ChannelMessage" m
           WHERE m."channelId" = k.id AND m."createdAt" > k.mark AND m."createdAt" <= 'infinity'::timestamp
             AND m."authorId" <> $3 AND m."parentId" IS NULL) u
         ORDER BY k.i)",
                      {pg::text_array(channel_ids), pg::text_array(from), user_id});
  for (std::size_t i = 0; i < rows.size() && i < out.size(); ++i) out[i].count = rows[i].i64(0);
  return out;
}

void mark_channel_read_now(const AppState& state, const std::string& channel_id, const std::string& user_id) {
  sql_exec(state,
           R"(INSERT INTO "ChannelRead" ("channelId", "userId", "lastReadAt") VALUES ($1, $2, $3::timestamp(3))
         ON CONFLICT ("channelId", "userId") DO UPDATE SET "lastReadAt" = EXCLUDED."lastReadAt")",
           {channel_id, user_id, format_iso_millis(now_millis())});
}

std::vector<MemberProjectChannel> list_member_channels(const AppState& state, const std::string& organization_id,
                                                       const std::string& user_id) {
  auto channel_rows = sql_all(state,
                              R"(SELECT ch.id, c."projectId" FROM "Project" p
         JOIN "ChannelCategory" c ON c."projectId" = p.id AND c."deletedAt" IS NULL
         JOIN "ProjectChannel" ch ON ch."categoryId" = c.id AND ch."deletedAt" IS NULL
         WHERE p."organizationId" = $1 AND p."deletedAt" IS NULL
           AND EXISTS (SELECT 1 FROM "ProjectMember" m WHERE m."projectId" = p.id AND m."userId" = $2))",
                              {organization_id, user_id});
  std::vector<MemberProjectChannel> out;
  out.reserve(channel_rows.size());
  for (const auto& row : channel_rows) out.push_back({row.str(0), row.str(1)});
  return out;
}

std::vector<pg::Row> read_channel_layout(const AppState& state, const std::string& project_id) {
  // Every category of the project, binned ones too (whether it ever had one), each live one with
  // its live channels: categories in position order, then each one's channels in position order.
  static const std::string layout_sql = R"(
      WITH cat AS (SELECT id, name, position, "deletedAt" IS NULL AS live, row_number() OVER (ORDER BY position) AS k
                   FROM "ChannelCategory" WHERE "projectId" = $1)
      SELECT cat.id, cat.name, cat.position, cat.live, ch.id, ch.name, ch.topic, ch.type::text, ch.position
      FROM cat LEFT JOIN LATERAL (
          SELECT ch.id, ch.name, ch.topic, ch.type, ch.position, row_number() OVER (ORDER BY ch.position) AS k
          FROM "ProjectChannel" ch WHERE ch."categoryId" = cat.id AND ch."deletedAt" IS NULL AND cat.live) ch ON true
      ORDER BY cat.k, ch.k)";
  return sql_all(state, layout_sql, {project_id});
}

std::int64_t count_project_categories(pg::Session& tx, const std::string& project_id) {
  return sql_one(tx, R"(SELECT count(*) FROM "ChannelCategory" WHERE "projectId" = $1)", {project_id})->i64(0);
}

std::optional<std::string> find_live_category(const AppState& state, const std::string& category_id,
                                              const std::string& project_id, const std::string& organization_id) {
  auto category = sql_one(state,
                          R"(SELECT c.id FROM "ChannelCategory" c JOIN "Project" p ON p.id = c."projectId"
         WHERE c.id = $1 AND c."projectId" = $2 AND c."deletedAt" IS NULL AND p."organizationId" = $3 LIMIT 1)",
                          {category_id, project_id, organization_id});
  if (!category) return std::nullopt;
  return category->str(0);
}

bool lock_category_row(pg::Session& tx, const std::string& category_id) {
  auto row =
      sql_one(tx, R"(SELECT "deletedAt" IS NULL FROM "ChannelCategory" WHERE id = $1 FOR UPDATE)", {category_id});
  return row && row->boolean(0);
}

bool layout_name_taken(pg::Session& db, LayoutKind kind, const std::string& parent_id, std::string_view name) {
  return db.fetch_optional(layout_sql(kind).name_taken, {parent_id, literal_like_pattern(name)}).has_value();
}

std::int64_t next_layout_position(pg::Session& tx, LayoutKind kind, const std::string& parent_id) {
  auto max = tx.fetch_optional(layout_sql(kind).max_position, {parent_id});
  return max && !max->is_null(0) ? max->i64(0) + 1 : 0;
}

bool lock_live_channel(pg::Session& tx, const std::string& channel_id) {
  // FOR UPDATE, not the weaker lock of an update: it is the one that waits for the key share of a
  // post's insert.
  return sql_one(tx, R"(SELECT 1 FROM "ProjectChannel" WHERE id = $1 AND "deletedAt" IS NULL FOR UPDATE)", {channel_id})
      .has_value();
}

void bin_layout_row(pg::Session& tx, LayoutKind kind, const std::string& id, std::int64_t deleted_at,
                    std::int64_t purge_at) {
  sql_exec(tx, layout_sql(kind).bin, {id, format_iso_millis(deleted_at), format_iso_millis(purge_at)});
}

void insert_category(pg::Session& tx, const std::string& id, const std::string& name, std::int64_t position,
                     const std::string& project_id) {
  sql_exec(tx, R"(INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ($1, $2, $3, $4))",
           {id, name, position, project_id});
}

void insert_default_channel(pg::Session& tx, const std::string& name, const std::string& type, std::int64_t position,
                            const std::string& category_id, const std::string& created_at) {
  sql_exec(tx, R"(INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId", "createdAt")
                 VALUES ($1, $2, $3::"ProjectChannelType", $4, $5, $6::timestamp))",
           {random_uuid_v4(), name, type, position, category_id, created_at});
}

json::Value insert_channel(pg::Session& tx, const std::string& name, const std::string& type, std::int64_t position,
                           const std::string& category_id) {
  static const std::string insert = join_sql({R"(WITH ch AS (
        INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId", "createdAt")
        VALUES ($1, $2, $3::"ProjectChannelType", $4, $5, $6::timestamp(3))
        RETURNING *)
      SELECT )",
                                              CHANNEL_JSON_SQL, " FROM ch"});
  auto row =
      tx.fetch_optional(insert, {random_uuid_v4(), name, type, position, category_id, format_iso_millis(now_millis())});
  if (!row) throw record_missing_error("ProjectChannel");
  return parse_db_json(row->text(0));
}

json::Value update_channel_row(const AppState& state, const std::string& channel_id,
                               const std::optional<std::string>& name, bool set_topic,
                               const std::optional<std::string>& topic) {
  static const std::string update = join_sql({R"(WITH ch AS (
        UPDATE "ProjectChannel" SET name = COALESCE($2, name),
                                    topic = CASE WHEN $3::boolean THEN $4 ELSE topic END
        WHERE id = $1
        RETURNING *)
      SELECT )",
                                              CHANNEL_JSON_SQL, " FROM ch"});
  auto row = sql_one(state, update, {channel_id, name, set_topic, topic});
  if (!row) throw record_missing_error("ProjectChannel");
  return parse_db_json(row->text(0));
}

std::vector<CategoryChannel> list_category_channels(pg::Session& db, const std::string& category_id) {
  std::vector<CategoryChannel> out;
  for (const auto& row : sql_all(db,
                                 R"(SELECT "deletedAt" IS NULL, floor(extract(epoch FROM "purgeAt") * 1000)::bigint
              FROM "ProjectChannel" WHERE "categoryId" = $1)",
                                 {category_id})) {
    CategoryChannel channel;
    channel.live = row.boolean(0);
    if (!row.is_null(1)) channel.purge_at = row.i64(1);
    out.push_back(channel);
  }
  return out;
}

}  // namespace kovra
