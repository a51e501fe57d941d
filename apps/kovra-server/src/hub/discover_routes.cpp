// The routes of discovery: the public projects' cards, one project in detail, the news feed and
// joining a public project.
#include "access/route_table.h"
#include "accounts/ctx.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/error.h"
#include "core/query.h"
#include "core/response.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "hub/discover.h"
#include "hub/discover_rules.h"
#include "hub/discover_store.h"
#include "messages/message_json.h"
#include "projects/project_rules.h"
#include "projects/projects.h"
#include "stream/emit.h"
#include "stream/presence.h"

#include <array>
#include <cstdint>
#include <optional>

namespace kovra {

namespace {

using Response = http::Response;

// Goes to the news statement as its limit directly, without passing through news_limit, so the
// detail page shows at most the 4 newest posts.
constexpr std::int64_t DETAIL_NEWS = 4;

// The values that the "category" parameter can filter by, written in upper case because the
// parameter is upper-cased before the comparison. The category counts come from the stored column
// and don't consult this list.
constexpr std::array<std::string_view, 6> CATEGORIES = {"DEV", "GAME", "MUSIC", "OTHER", "COMMUNITY", "EDUCATION"};

// Renders the presence snapshot as one text array parameter, which the statements compare with =
// ANY(...::text[]). The card list takes it once and uses it for both the cards and the online
// total, so both figures rest on the same ids.
std::string connected_ids_param(const AppState& state) { return pg::text_array(state.presence->online_users()->ids); }

// The news of the public projects (of one project when given), newest first, each with its
// display title in place of the stored one and its excerpt last.
json::Value discover_news(const AppState& state, const std::string& user_id,
                          const std::optional<std::string>& project_id, std::int64_t limit) {
  json::Value items = json::Value::array();
  for (const auto& row : public_news_rows(state, user_id, project_id, limit)) {
    // Each row holds a single column, the JSON object that the statement built for one post.
    json::Value item = parse_db_json(row.text(0));
    const NewsText text =
        news_title_and_excerpt(json_field_or(item, "title", nullptr), json_field_or(item, "content", nullptr));
    // The stored title must be read into text before this line overwrites it. The full content
    // stays in the item beside its excerpt.
    set_json_field(item, "title", text.title);
    set_json_field(item, "excerpt", text.excerpt);
    items.push_back(std::move(item));
  }
  return items;
}

// "sort" of the project cards: "active", "new", else by members.
DiscoverSort card_order(std::string_view sort) {
  // The comparison is exact and case-sensitive: "NEW" or an absent parameter gives the order by
  // members.
  if (sort == "active") return DiscoverSort::active;
  if (sort == "new") return DiscoverSort::newest;
  return DiscoverSort::members;
}

// --- handlers ----------------------------------------------------------------------------------

Response list_public_projects(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const QueryMap query = query_map(f.request());
  const std::string* q_value = query_value(query, "q");
  // A missing or blank search becomes the empty string, which the statement takes as no text
  // filter.
  const std::string q(q_value ? trim_unicode_ws(*q_value) : std::string_view());
  std::string category;
  if (const std::string* c = query_value(query, "category")) {
    // " game " becomes GAME and filters; an unknown value such as "rock" leaves category empty,
    // which lists the projects of every category instead of none.
    std::string upper = unicode_upper(trim_unicode_ws(*c));
    for (std::string_view known : CATEGORIES) {
      if (upper == known) category = std::move(upper);
    }
  }
  const std::string* sort = query_value(query, "sort");
  const std::string connected = connected_ids_param(state);

  // The search goes along twice: bare, so that the statement can recognise an empty one, and with
  // % at both ends, so that it matches anywhere in a name, description or tagline.
  const auto cards = public_project_cards(state, card_order(sort ? std::string_view(*sort) : std::string_view()),
                                          caller.sub, connected, q, "%" + literal_like_pattern(q) + "%", category);
  // The counts ignore the search, the category and the cap on the list. With 3 GAME and 2 DEV
  // projects public, total is 5 even when the filters leave one card.
  json::Value categories = json::Value::object();
  std::int64_t total = 0;
  for (const auto& [name, count] : public_category_counts(state)) {
    json::append_member(categories, name, count);
    total += count;
  }
  // Counts each user once over all public projects, so it can be smaller than the sum of the
  // cards' onlineCount.
  const std::int64_t online = public_online_count(state, connected);

  json::Value out = json::Value::object();
  json::append_member(out, "projects", parse_db_json_rows(cards));
  json::append_member(out, "categories", std::move(categories));
  json::append_member(out, "total", total);
  json::append_member(out, "online", online);
  return json_ok(out);
}

// Combines two statements: the detail object, then the project's news set into it as "news".
Response get_public_project(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string project_id = f.param("projectId");
  const std::string connected = connected_ids_param(state);
  std::optional<json::Value> project = public_project_detail(state, caller.sub, connected, project_id);
  // An unknown id and a project that is private, deleted or without an organization all end in the
  // same 404.
  if (!project) throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  set_json_field(*project, "news", discover_news(state, caller.sub, project_id, DETAIL_NEWS));
  return json_ok(*project);
}

Response get_discover_news(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const QueryMap query = query_map(f.request());
  const std::string* project = query_value(query, "projectId");
  // An empty projectId counts as absent and gives the whole feed. An id that matches no public
  // project gives an empty array, not a 404.
  const std::optional<std::string> project_id =
      project && !project->empty() ? std::optional<std::string>(*project) : std::nullopt;
  return json_ok(discover_news(state, caller.sub, project_id, news_limit(query_value(query, "limit"))));
}

// Looks up the organization under the public filter first, since join_project needs its id, then
// joins and builds the answer from the state after the join.
Response join_public_project(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string project_id = f.param("projectId");
  const std::optional<std::string> found = public_project_organization(state, project_id);
  if (!found) throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  const std::string organization_id = *found;

  const bool joined = join_project(state, organization_id, project_id, caller.sub, std::nullopt);
  json::Value project = project_json(state, project_id);
  // The event goes to the caller alone, and only when join_project returned true. It has to come
  // before project is moved into the answer below.
  if (joined) emit_to_users(state, {caller.sub}, events::project_created(project));
  json::Value organization = organization_json(state, organization_id, caller.sub);

  json::Value out = json::Value::object();
  json::append_member(out, "project", std::move(project));
  json::append_member(out, "organization", std::move(organization));
  json::append_member(out, "projectId", project_id);
  json::append_member(out, "organizationId", organization_id);
  json::append_member(out, "joined", joined);
  // The status is 201 even when joined is false, so a client has to read "joined" to tell the two
  // cases apart.
  return json_response(201, out);
}

}  // namespace

platform::http::Router discover_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/discover/projects", "list_public_projects", list_public_projects).bearer();
  // The placeholder's name must equal the one that the handlers pass to f.param, here and in the
  // join route.
  routes.get("/discover/projects/{projectId}", "get_public_project", get_public_project).bearer().path();
  routes.post("/discover/projects/{projectId}/join", "join_public_project", join_public_project)
      .bearer()
      .path()
      .no_body();
  routes.get("/discover/news", "get_discover_news", get_discover_news).bearer();
  return routes.build();
}

}  // namespace kovra
