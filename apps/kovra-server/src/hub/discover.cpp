// Discovery of public projects: their cards, one project in detail, the news feed and joining.
#include "hub/discover.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/query.h"
#include "core/response.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "projects/project_rules.h"
#include "stream/emit.h"
#include "stream/presence.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace kovra {

namespace {

using Response = http::Response;

// A project is public while it is marked so, out of the recycle bin and in an organization.
constexpr const char* PUBLIC_PROJECT_FILTER =
    R"(p.visibility = 'PUBLIC' AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL)";

// The members of the project p, and those of them connected now ($2) and not shown as offline.
constexpr const char* MEMBER_COUNT_SQL = R"((SELECT count(*) FROM "ProjectMember" m WHERE m."projectId" = p.id))";
// $2 is the array from connected_ids_param, so every statement that embeds this text must bind it
// second. The outer parentheses make it a scalar, usable both as a JSON value and as a sort key.
constexpr const char* ONLINE_COUNT_SQL = R"((SELECT count(*) FROM "ProjectMember" m JOIN "User" u ON u.id = m."userId"
      WHERE m."projectId" = p.id AND m."userId" = ANY($2::text[]) AND u.status <> 'OFFLINE'))";

// Caps the cards only. The category counts and the total in list_public_projects come from a
// statement of their own and cover projects beyond this limit.
constexpr std::size_t LIST_LIMIT = 120;
constexpr std::int64_t DETAIL_NEWS = 4;
constexpr std::int64_t DEFAULT_NEWS = 24;
constexpr std::int64_t MAX_NEWS = 60;

// The accepted values of the "category" filter, in upper case because the request value is
// upper-cased before the comparison.
constexpr std::array<std::string_view, 6> CATEGORIES = {"DEV", "GAME", "MUSIC", "OTHER", "COMMUNITY", "EDUCATION"};

// A snapshot of the connected users as a PostgreSQL array text. Handlers take it once per request,
// so that the statements they run with it work from the same set of ids.
std::string connected_ids_param(const AppState& state) { return pg::text_array(state.presence->online_users()->ids); }

// next_code_point moves `pos` past one whole character, so the loop counts characters, not bytes:
// "añ" is three bytes and gives 2.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

// `text` without its inline markup: every span from "[[kovra-" through the next "]]", or to the
// end when no "]]" follows.
std::string strip_inline_markup(std::string_view text) {
  constexpr std::string_view OPEN = "[[kovra-";
  std::string out;
  std::size_t pos = 0;
  // `pos` may equal the size when a span closes at the very end; find then reports nothing and an
  // empty tail is appended. "Hi [[kovra-x]] all" becomes "Hi  all", and the doubled space is
  // folded later by preview_text or stays inside a line until then.
  while (pos <= text.size()) {
    const std::size_t open = text.find(OPEN, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find("]]", open + OPEN.size());
    // An unclosed span takes the rest of the text with it: "a [[kovra-b" gives "a ".
    if (close == std::string_view::npos) break;
    pos = close + 2;
  }
  return out;
}

// Removes the whole run of `c`, not just one. The result is a view into the same storage, as in
// strip_trailing.
std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A content line without its heading marks and emphasis stars.
std::string_view clean_line(std::string_view line) {
  // The order matters: outer blanks go first so that the heading marks are at the front, then the
  // blank after them, so that the stars are. "## **News** " becomes "**News**" here and "News" on
  // the next line. Only the ends are cleaned, so "**a** b" keeps its inner stars as "a** b".
  line = trim_unicode_ws(strip_leading(trim_unicode_ws(line), '#'));
  return trim_unicode_ws(strip_trailing(strip_leading(line, '*'), '*'));
}

// The lines of `text` at each line feed (a carriage return before it belongs to the line ending),
// cleaned, the empty ones dropped.
std::vector<std::string_view> clean_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep that string alive and unchanged while it
  // uses them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = clean_line(line);
    if (!line.empty()) lines.push_back(line);
    // Tested after the line is handled, so a last line without a line feed is kept as well. An
    // empty text passes through once and gives no lines.
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

// "limit" of the news feed: a signed decimal integer held to 1..60; 24 when absent or unreadable.
std::int64_t news_limit(const std::string* text) {
  if (!text) return DEFAULT_NEWS;
  std::string_view s = *text;
  // std::from_chars accepts a minus sign but no plus, so one leading plus is removed by hand. The
  // test below then refuses "++5" and "+-5", which would otherwise slip through or be read as -5.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return DEFAULT_NEWS;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be a number: "12a" gives 24. So does a value too large for 64 bits,
  // which is treated as unreadable and not held to 60.
  if (ec != std::errc() || end != s.data() + s.size()) return DEFAULT_NEWS;
  // "0" and "-3" give 1, "+12" gives 12 and "500" gives 60.
  return value < 1 ? 1 : value > MAX_NEWS ? MAX_NEWS : value;
}

const std::string& news_sql() {
  // One statement serves both the whole feed and a single project: a null $2 switches the project
  // test off. $1 is the viewer, used for "joined", and $3 the limit. A post without a cover shows
  // the project's, and "ownCover" tells the two cases apart.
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

// The news of the public projects (of one project when given), newest first, each with its
// display title in place of the stored one and its excerpt last.
json::Value discover_news(const AppState& state, const std::string& user_id,
                          const std::optional<std::string>& project_id, std::int64_t limit) {
  json::Value items = json::Value::array();
  for (const auto& row : sql_all(state, news_sql(), {user_id, project_id, limit})) {
    json::Value item = parse_db_json(row.text(0));
    // Both texts are computed from the stored title and content before the title is overwritten
    // below. A missing field is read as null, which makes the title come from the content.
    const NewsText text =
        news_title_and_excerpt(json_field_or(item, "title", nullptr), json_field_or(item, "content", nullptr));
    set_json_field(item, "title", text.title);
    set_json_field(item, "excerpt", text.excerpt);
    items.push_back(std::move(item));
  }
  return items;
}

// --- handlers ----------------------------------------------------------------------------------

std::string list_sql(std::string_view order) {
  // Parameters: $1 viewer and $2 connected ids (both used by the card's select list), $3 the
  // search text, $4 its ILIKE pattern, $5 the category. An empty $3 or $5 switches its filter off.
  // `order` goes into the statement as plain SQL, so it must be a constant of the program and
  // never come from a request.
  return join_sql({"SELECT json_build_object(", discover_project_json_sql(), R"() FROM "Project" p WHERE )",
                   PUBLIC_PROJECT_FILTER,
                   R"( AND ($3::text = '' OR p.name ILIKE $4::text ESCAPE '\'
            OR COALESCE(p.description, '') ILIKE $4::text ESCAPE '\' OR COALESCE(p.tagline, '') ILIKE $4::text ESCAPE '\')
          AND ($5::text = '' OR COALESCE(p.category, 'OTHER') = $5::text)
        ORDER BY )",
                   order, " LIMIT ", std::to_string(LIST_LIMIT)});
}

const std::string& list_sql_for(std::string_view sort) {
  // Each variant is built once. All of them take the same five parameters whatever the sort key,
  // since the select list and filters are shared.
  static const std::string active =
      list_sql(join_sql({ONLINE_COUNT_SQL, " DESC, ", MEMBER_COUNT_SQL, R"( DESC, p."createdAt" DESC)"}));
  static const std::string newest = list_sql(R"(p."createdAt" DESC)");
  static const std::string members = list_sql(join_sql({MEMBER_COUNT_SQL, R"( DESC, p."createdAt" DESC)"}));
  if (sort == "active") return active;
  if (sort == "new") return newest;
  // An absent or unknown "sort" ends here too, so ordering by member count is the default and a
  // bad value is no error.
  return members;
}

// The cards follow the search, category and sort, while the category counts, the total and the
// online number describe all public projects. A client can thus keep showing the full category
// numbers while it filters.
Response list_public_projects(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const QueryMap query = query_map(f.request());
  const std::string* q_value = query_value(query, "q");
  const std::string q(q_value ? trim_unicode_ws(*q_value) : std::string_view());
  std::string category;
  if (const std::string* c = query_value(query, "category")) {
    // " game " selects GAME. A value outside CATEGORIES leaves `category` empty, which switches
    // the filter off and does not give an empty list.
    std::string upper = unicode_upper(trim_unicode_ws(*c));
    for (std::string_view known : CATEGORIES) {
      if (upper == known) category = std::move(upper);
    }
  }
  const std::string* sort = query_value(query, "sort");
  const std::string connected = connected_ids_param(state);

  // The search text is bound twice: plain, so that the statement can see that it is empty, and as
  // a pattern for a match anywhere in the name, description or tagline. The pattern's escaping has
  // to agree with the ESCAPE '\' clauses in list_sql.
  const auto cards = sql_all(state, list_sql_for(sort ? std::string_view(*sort) : std::string_view()),
                             {caller.sub, connected, q, "%" + literal_like_pattern(q) + "%", category});
  // GROUP BY 1 groups by the coalesced value, so projects without a category and those marked
  // OTHER share one row. That also keeps each key unique in the object built below.
  static const std::string categories_sql =
      join_sql({R"(SELECT COALESCE(p.category, 'OTHER'), count(*) FROM "Project" p WHERE )", PUBLIC_PROJECT_FILTER,
                " GROUP BY 1"});
  json::Value categories = json::Value::object();
  std::int64_t total = 0;
  for (const auto& row : sql_all(state, categories_sql)) {
    const std::int64_t count = row.i64(1);
    json::append_member(categories, row.str(0), count);
    // With 3 DEV and 2 OTHER projects the total is 5, even when the search leaves a single card.
    total += count;
  }
  // DISTINCT counts a user once however many public projects he is in, so this can be less than
  // the sum of the cards' "onlineCount". The connected ids are $1 here, not $2 as in the card
  // statements.
  static const std::string online_sql =
      join_sql({R"(SELECT count(DISTINCT m."userId") FROM "ProjectMember" m JOIN "Project" p ON p.id = m."projectId"
          JOIN "User" u ON u.id = m."userId" WHERE )",
                PUBLIC_PROJECT_FILTER, R"( AND m."userId" = ANY($1::text[]) AND u.status <> 'OFFLINE')"});
  const auto online = sql_one(state, online_sql, {connected});

  json::Value out = json::Value::object();
  json::append_member(out, "projects", parse_db_json_rows(cards));
  json::append_member(out, "categories", std::move(categories));
  json::append_member(out, "total", total);
  json::append_member(out, "online", online ? online->i64(0) : 0);
  return json_ok(out);
}

Response get_public_project(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string project_id = f.param("projectId");
  const std::string connected = connected_ids_param(state);
  // A channel is left out as soon as one permission row on it denies 'channel.view', whoever that
  // row is for, so everyone sees the same channel list. Members are limited to 14 in the inner
  // query, the owner first, then those online, then the earliest to join. The outer json_agg
  // repeats that order because an aggregate does not promise to keep the order of its subquery.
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
  auto row = sql_one(state, sql, {caller.sub, connected, project_id});
  // An unknown id, a project that is not public and one in the recycle bin get the same answer, so
  // a private project's existence is not revealed.
  if (!row) throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  json::Value project = parse_db_json(row->text(0));
  // The news come from the feed's own statement, held to this project, so titles and excerpts
  // match those of the feed.
  set_json_field(project, "news", discover_news(state, caller.sub, project_id, DETAIL_NEWS));
  return json_ok(project);
}

Response get_discover_news(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const QueryMap query = query_map(f.request());
  const std::string* project = query_value(query, "projectId");
  // An empty "projectId" counts as absent and gives the whole feed. An unknown or non-public id is
  // not an error here: the filter just leaves an empty list.
  const std::optional<std::string> project_id =
      project && !project->empty() ? std::optional<std::string>(*project) : std::nullopt;
  return json_ok(discover_news(state, caller.sub, project_id, news_limit(query_value(query, "limit"))));
}

Response join_public_project(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string project_id = f.param("projectId");
  static const std::string sql =
      join_sql({R"(SELECT p."organizationId" FROM "Project" p WHERE p.id = $1 AND )", PUBLIC_PROJECT_FILTER});
  // Joining needs no invitation, so this check is what limits it to public projects. It also
  // supplies the organization id that join_project needs.
  auto row = sql_one(state, sql, {project_id});
  if (!row) throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  const std::string organization_id = row->str(0);

  // The project and organization JSON are read after this call, so that they show the state once
  // the caller has joined.
  const bool joined = join_project(state, organization_id, project_id, caller.sub, std::nullopt);
  json::Value project = project_json(state, project_id);
  // Only the caller is told, and only when join_project reports a join, so repeating the request
  // sends no second event. This must stay ahead of the move of `project` into the response below.
  if (joined) emit_to_users(state, {caller.sub}, events::project_created(project));
  json::Value organization = organization_json(state, organization_id, caller.sub);

  json::Value out = json::Value::object();
  json::append_member(out, "project", std::move(project));
  json::append_member(out, "organization", std::move(organization));
  json::append_member(out, "projectId", project_id);
  json::append_member(out, "organizationId", organization_id);
  json::append_member(out, "joined", joined);
  // The status is 201 in both cases; "joined" is what tells a client whether this request changed
  // anything.
  return json_response(201, out);
}

}  // namespace

const std::string& discover_project_json_sql() {
  // Yields bare key and value pairs without the enclosing json_build_object, so a caller can
  // append pairs of its own, as get_public_project does with the owner and channels. The statement
  // must name the project p and bind the viewer as $1 and the connected ids as $2.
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

std::string preview_text(std::string_view text, std::size_t max) {
  std::string joined;
  joined.reserve(text.size());
  // A run of white space is only remembered here and written as one blank when the next visible
  // character comes. Leading and trailing runs therefore vanish: "  a \n b " gives "a b".
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (is_unicode_white_space(next_code_point(text, pos))) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(text.substr(start, pos - start));
  }
  // Measured after the white space is folded, so a text that is long only because of blanks is not
  // cut.
  if (code_points(joined) <= max) return joined;
  std::size_t cut = 0;
  // Keeps max - 1 characters and leaves one for the ellipsis. Written as kept + 1 < max because
  // max - 1 would wrap around for a max of 0. `cut` is a byte offset that falls between
  // characters, so no UTF-8 sequence is split.
  for (std::size_t kept = 0; kept + 1 < max; ++kept) next_code_point(joined, cut);
  // Drops a blank left at the cut: "abc defg" with a max of 5 keeps "abc " and gives "abc…", not
  // "abc …".
  std::string out(platform::text::trim_end_if(std::string_view(joined).substr(0, cut), is_unicode_white_space));
  out += "…";
  return out;
}

NewsText news_title_and_excerpt(const json::Value& stored_title, const json::Value& content) {
  // Has to outlive `lines` and `first`, which are views into it. Content that is not a text is
  // read as empty.
  const std::string stripped = strip_inline_markup(content.is_string() ? content.get_ref<const std::string&>() : "");
  const std::string_view title =
      stored_title.is_string() ? trim_unicode_ws(stored_title.get_ref<const std::string&>()) : "";
  // With a stored title the excerpt is taken from the whole content, and heading marks and stars
  // stay in it, as clean_lines is used only for the derived title.
  if (!title.empty()) return {preview_text(title, 120), preview_text(stripped, 240)};

  const std::vector<std::string_view> lines = clean_lines(stripped);
  const std::string_view first = lines.empty() ? std::string_view() : lines.front();
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) rest += ' ';
    rest.append(lines[i]);
  }
  // Without a stored title the first non-empty line becomes the title and the remaining lines,
  // joined by blanks, the excerpt.
  if (!rest.empty()) return {preview_text(first, 120), preview_text(rest, 240)};
  // A single line of up to 90 characters is title enough, and the excerpt stays empty rather than
  // repeat it. Empty content also ends here, with both texts empty.
  if (code_points(first) <= 90) return {preview_text(first, 120), std::string()};
  // A longer single line serves as both: with 100 characters the title is at most 71 of them and
  // an ellipsis, and the excerpt holds the full line.
  return {preview_text(first, 72), preview_text(first, 240)};
}

platform::http::Router discover_router(const AppState& state) {
  RouteTable routes(state);
  // Every route here is marked bearer, and every handler reads the caller from the frame. The two
  // routes with {projectId} are also marked path, and their handlers read that value with f.param,
  // so the names must stay equal.
  routes.get("/discover/projects", "list_public_projects", list_public_projects).bearer();
  routes.get("/discover/projects/{projectId}", "get_public_project", get_public_project).bearer().path();
  routes.post("/discover/projects/{projectId}/join", "join_public_project", join_public_project)
      .bearer()
      .path()
      .no_body();
  routes.get("/discover/news", "get_discover_news", get_discover_news).bearer();
  return routes.build();
}

}  // namespace kovra
