// The projects router's handlers: projects, unread totals, the channel tree and read marks,
// channels and channel categories.
#include "projects/project_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "projects/activity.h"
#include "projects/channel_message_routes.h"
#include "projects/channel_message_rules.h"
#include "projects/channel_standing.h"
#include "projects/channel_store.h"
#include "projects/preference_store.h"
#include "projects/project_rules.h"
#include "projects/project_store.h"
#include "projects/projects.h"
#include "stream/emit.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kovra {

namespace {

using platform::http::Response;

ApiError category_not_found() { return api_error(404, "CHANNEL_CATEGORY_NOT_FOUND", "Kanal kategorisi bulunamadı."); }

// Takes milliseconds since 1970 and gives both times as ISO text. The deletions of projects,
// channels and categories share it, so their answers have one shape.
json::Value deletion_answer(std::int64_t deleted_at, std::int64_t purge_at) {
  return json_object({{"deletedAt", format_iso_millis(deleted_at)}, {"purgeAt", format_iso_millis(purge_at)}});
}

// --- projects ----------------------------------------------------------------------------------

Response list_projects(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, f.caller.sub);
  return json_ok(list_member_projects(state, organization_id, f.caller.sub));
}

Response create_organization_project(Frame& f, const AppState& state) {
  const json::Value& body = f.body;
  return json_response(201, create_project(state, f.param("organizationId"), f.caller.sub, body));
}

Response update_organization_project(Frame& f, const AppState& state) {
  const json::Value& body = f.body;
  return json_ok(update_project(state, f.param("organizationId"), f.param("projectId"), f.caller.sub, body,
                                perm::ORGANIZATION_MANAGE));
}

Response delete_project(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");
  require_organization_role(state, organization_id, f.caller.sub);

  // This lookup ties the project to the organization of the path. The access loaded below is asked
  // for by project and user alone and could not do that.
  const std::optional<std::string> owner = find_live_project_owner(state, project_id, organization_id);
  if (!owner) throw project_not_found();
  // The owner needs no further permission, so the access is loaded only for other members.
  if (*owner != f.caller.sub) {
    // To a member who may not delete it the project does not exist, whatever kept the access
    // from loading.
    bool allowed = false;
    try {
      const ProjectAccess access = load_project_access(state, ProjectId(project_id), UserId(f.caller.sub));
      allowed = access.owner || access.has(perm::ORGANIZATION_MANAGE);
    } catch (const std::exception&) {
      allowed = false;
    }
    if (!allowed) throw project_not_found();
  }

  // The clock is read once: the purge time, the stored row and the answer all derive from this
  // value and cannot disagree.
  const std::int64_t deleted_at = now_millis();
  const std::int64_t purge_at = purge_at_from_now(deleted_at);
  // Announced first: the audience is made of the members of a live project.
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id), events::project_deleted(project_id));
  bin_project(state, project_id, deleted_at, purge_at);
  return json_ok(deletion_answer(deleted_at, purge_at));
}

// --- unread totals -----------------------------------------------------------------------------

Response list_project_unread_counts(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, f.caller.sub);
  json::Value answer = json::Value::object();

  const std::vector<MemberProjectChannel> channels = list_member_channels(state, organization_id, f.caller.sub);
  // A member without channels gets an empty object with 200, and the later queries are spared.
  if (channels.empty()) return json_ok(answer);

  std::vector<std::string> channel_ids;
  std::unordered_map<std::string, std::string> project_of;
  channel_ids.reserve(channels.size());
  for (const auto& channel : channels) {
    channel_ids.push_back(channel.channel_id);
    // The counts come back with channel ids only; this map leads each one to the project it is
    // added to.
    project_of.emplace(channel.channel_id, channel.project_id);
  }
  const std::unordered_set<std::string> visible =
      filter_visible_channels(state, channel_ids, OrganizationId(organization_id), UserId(f.caller.sub));

  const std::unordered_set<std::string> hidden = hidden_channel_ids(state, f.caller.sub, organization_id);

  std::vector<std::string> kept;
  // Walks the vector and not the sets, whose order is arbitrary: `kept` holds the order of the
  // member channels, the counts follow it, and so does the order in which projects enter the
  // answer.
  for (const auto& id : channel_ids) {
    if (visible.count(id) && !hidden.count(id)) kept.push_back(id);
  }
  if (kept.empty()) return json_ok(answer);

  // The channels without a read mark are added first, then those with one; a project enters the
  // answer where its first count is added.
  const std::vector<UnreadCount> counts = count_unread_messages(state, kept, f.caller.sub);
  // Say the counts are A (project p1, marked, 2), B (p2, unmarked, 3) and C (p1, unmarked, 1). The
  // first pass adds p2 = 3 and p1 = 1, the second raises p1 to 3, so p2 enters before p1 although
  // A came first.
  for (const bool marked : {false, true}) {
    for (const auto& c : counts) {
      // Zero counts are skipped, so a project with nothing unread has no member in the answer. The
      // map lookup finds its entry because each counted id came from the list that filled the map.
      if (c.marked == marked && c.count != 0) add_to_count(answer, project_of[c.channel_id], c.count);
    }
  }
  return json_ok(answer);
}

// --- channel tree and read marks ---------------------------------------------------------------

Response list_channels(Frame& f, const AppState& state) {
  return json_text_response(200,
                            load_channel_tree(state, f.param("organizationId"), f.param("projectId"), f.caller.sub));
}

Response mark_channel_read(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");
  const std::string channel_id = f.param("channelId");
  require_organization_role(state, organization_id, f.caller.sub);
  const ChannelAccess access = require_channel_access(state, ChannelId(channel_id), OrganizationId(organization_id),
                                                      UserId(f.caller.sub), {perm::CHANNEL_VIEW});
  // The access check above is given the channel and the organization but not the project of the
  // path. This call is, and it runs before the mark is written.
  confirm_channel(state, access, organization_id, project_id, channel_id, f.caller.sub);
  mark_channel_read_now(state, channel_id, f.caller.sub);
  return json_response(201, json_object({{"ok", true}}));
}

// --- channels ----------------------------------------------------------------------------------

Response create_channel(Frame& f, const AppState& state) {
  const NewChannel& in = f.checked<NewChannel>();
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");

  require_organization_role(state, organization_id, f.caller.sub);
  require_project_member_permission(state, ProjectId(project_id), OrganizationId(organization_id), UserId(f.caller.sub),
                                    perm::CHANNEL_MANAGE);

  // The category id comes from the body, so it is looked up together with the project and
  // organization of the path: a category of another project is answered as not found.
  const std::optional<std::string> category = find_live_category(state, in.category_id, project_id, organization_id);
  if (!category) throw category_not_found();
  const std::string category_id = *category;

  const std::string& name = in.name;
  // Tested after the category, so an empty name sent with an unknown category answers 404 and not
  // the name error.
  if (name.empty()) throw channel_name_invalid();

  // The category's row lock keeps the name test, the position and the insert of concurrent
  // creations in one category apart.
  const json::Value channel = sql_transaction(state, [&](pg::Transaction& tx) {
    // A category binned since the lookup answers as it would a moment later.
    if (!lock_category_row(tx, category_id)) throw category_not_found();
    // The name test and the position both read the live rows under the lock, and the insert comes
    // last. A throw on the way leaves nothing written.
    if (layout_name_taken(tx, LayoutKind::channel, category_id, name)) throw channel_name_taken();
    const std::int64_t position = next_layout_position(tx, LayoutKind::channel, category_id);
    return insert_channel(tx, name, in.type, position, category_id);
  });

  // Sent after the transaction, so a creation that failed is not announced. The id is taken from
  // the returned JSON because insert_channel makes the row without being given one.
  emit_to_project_channel(state, ProjectId(project_id), ChannelId(channel.at("id").get<std::string>()),
                          events::channel_created(project_id, category_id, channel));
  return json_response(201, channel);
}

Response update_channel(Frame& f, const AppState& state) {
  const ChannelChange& in = f.checked<ChannelChange>();
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");
  const std::string channel_id = f.param("channelId");

  require_organization_role(state, organization_id, f.caller.sub);
  require_channel_permissions(state, ChannelId(channel_id), OrganizationId(organization_id), UserId(f.caller.sub),
                              {perm::CHANNEL_MANAGE});
  // The stored row gives what the request lacks: the old name for the comparison below, and the
  // category, needed for the name test and the event.
  const ChannelRef current = find_channel(state, organization_id, project_id, channel_id, f.caller.sub);

  // Null and empty values are refused only after the access checks. Among themselves the errors
  // come in the order null name, empty name, taken name, null topic.
  in.refuse_null_name();
  if (in.name) {
    if (in.name->empty()) throw channel_name_invalid();
    // The name test does not leave out the channel's own row, so a change of case alone, such as
    // "genel" to "Genel", would find the channel itself and be refused as taken. Equal lowered
    // names therefore skip it.
    if (platform::text::turkish_lower(*in.name) != platform::text::turkish_lower(current.name)) {
      // The lease lives only in this block; the update below takes `state` and not this
      // connection.
      pg::Lease db = sql_lease(state);
      if (layout_name_taken(db, LayoutKind::channel, current.category_id, *in.name)) throw channel_name_taken();
    }
  }
  in.refuse_null_topic();

  // A topic that was not sent and one to be cleared are both an empty optional. `topic_sent` tells
  // them apart; without it, renaming a channel would also wipe its topic.
  const json::Value channel = update_channel_row(state, channel_id, in.name, in.topic_sent, in.topic);

  emit_to_project_channel(state, ProjectId(project_id), ChannelId(channel_id),
                          events::channel_updated(project_id, current.category_id, channel));
  return json_ok(channel);
}

Response delete_channel(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");
  const std::string channel_id = f.param("channelId");
  // A lambda because the same checks may run twice: before the transaction, and again when another
  // deletion came first.
  auto check = [&] {
    require_organization_role(state, organization_id, f.caller.sub);
    const ChannelAccess access = require_channel_access(state, ChannelId(channel_id), OrganizationId(organization_id),
                                                        UserId(f.caller.sub), {perm::CHANNEL_MANAGE});
    confirm_channel(state, access, organization_id, project_id, channel_id, f.caller.sub);
  };
  check();

  // Under the channel row's lock, taken before the time is read: every post stored in the channel
  // was made before its "deletedAt". A deletion that another one beat runs its checks again and
  // answers as it would a moment later.
  const std::optional<std::pair<std::int64_t, std::int64_t>> binned =
      sql_transaction(state, [&](pg::Transaction& tx) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        // Returning none ends the transaction with nothing written. The error is left to the code
        // after it, where the checks run again outside the lock.
        if (!lock_live_channel(tx, channel_id)) return std::nullopt;
        const std::int64_t at = now_millis();
        const std::int64_t purge = purge_at_from_now(at);
        bin_layout_row(tx, LayoutKind::channel, channel_id, at, purge);
        return std::pair{at, purge};
      });
  // The second run of the checks can throw the error that fits the present state. Should they
  // still pass, the throw after them answers 404, so the code below does not read an empty
  // `binned`.
  if (!binned) {
    check();
    throw channel_not_found();
  }
  const auto [deleted_at, purge_at] = *binned;
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::channel_deleted(project_id, channel_id));
  return json_ok(deletion_answer(deleted_at, purge_at));
}

// --- channel categories ------------------------------------------------------------------------

Response create_channel_category(Frame& f, const AppState& state) {
  const std::string& name = f.checked<NewChannelCategory>().name;
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");

  require_organization_role(state, organization_id, f.caller.sub);
  require_project_member_permission(state, ProjectId(project_id), OrganizationId(organization_id), UserId(f.caller.sub),
                                    perm::CHANNEL_MANAGE);
  // Comes after the permission check, so a caller who may not manage channels gets that error
  // whatever name was sent.
  if (name.empty()) throw category_name_invalid();

  // Made here because insert_category returns nothing, and the answer and the event both need the
  // id.
  const std::string id = random_uuid_v4();
  // Serialised per project, with the default template's creation: the name test, the position
  // and the insert of concurrent creations do not interleave.
  const std::int64_t position = sql_transaction(state, [&](pg::Transaction& tx) {
    // The lock has to precede the name test. Without it, two creations at once could both find the
    // same name free and both be given the same next position. It is taken on the project, as the
    // new category has no row to lock yet.
    lock_project_layout(tx, project_id);
    if (layout_name_taken(tx, LayoutKind::category, project_id, name)) {
      throw category_name_taken();
    }
    const std::int64_t next = next_layout_position(tx, LayoutKind::category, project_id);
    insert_category(tx, id, name, next, project_id);
    return next;
  });

  // Built from the values just inserted instead of being read back; a new category has no
  // channels, hence the empty array. The event and the answer carry this same value.
  const json::Value category =
      json_object({{"id", id}, {"name", name}, {"position", position}, {"channels", json::Value::array()}});
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::category_created(project_id, category));
  return json_response(201, category);
}

Response delete_channel_category(Frame& f, const AppState& state) {
  const std::string organization_id = f.param("organizationId");
  const std::string project_id = f.param("projectId");
  const std::string category_id = f.param("categoryId");
  require_organization_role(state, organization_id, f.caller.sub);
  require_project_member_permission(state, ProjectId(project_id), OrganizationId(organization_id), UserId(f.caller.sub),
                                    perm::CHANNEL_MANAGE);

  // Ties the category to the project and organization of the path, which the lock inside the
  // transaction cannot do: it is given the category id only. The lock then repeats the test for
  // being live, as the category may have been binned in between.
  if (!find_live_category(state, category_id, project_id, organization_id)) throw category_not_found();
  // Under the category's row lock, which a channel's creation in it takes too: a channel made
  // meanwhile keeps the category, and of two deletions at once the later one finds it binned.
  const auto [deleted_at, purge_at] = sql_transaction(state, [&](pg::Transaction& tx) {
    if (!lock_category_row(tx, category_id)) throw category_not_found();
    std::optional<std::int64_t> latest_channel_purge;
    // The list holds binned channels too. A live one stops the deletion with 409 before anything
    // is written; a binned one only contributes its purge time.
    for (const CategoryChannel& channel : list_category_channels(tx, category_id)) {
      if (channel.live) {
        throw api_error(409, "CHANNEL_CATEGORY_NOT_EMPTY",
                        "Kategoriyi silmek için önce içindeki kanalları silmelisin.");
      }
      if (channel.purge_at) {
        // Keeps the largest value so far, the first channel's time being compared with itself.
        // Purge times of 300, 500 and 400 leave 500; channels without one are passed over, and if
        // none has one the optional stays empty.
        latest_channel_purge = std::max(latest_channel_purge.value_or(*channel.purge_at), *channel.purge_at);
      }
    }
    const std::int64_t at = now_millis();
    std::int64_t purge = purge_at_from_now(at);
    // The category is not purged earlier than the channels binned in it. With its own purge time
    // at 4000 and a channel's at 5000 it takes 5000; with the channel's at 3000 it keeps 4000. The
    // answer reports the time chosen here.
    if (latest_channel_purge && *latest_channel_purge > purge) purge = *latest_channel_purge;
    bin_layout_row(tx, LayoutKind::category, category_id, at, purge);
    return std::pair{at, purge};
  });
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::category_deleted(project_id, category_id));
  return json_ok(deletion_answer(deleted_at, purge_at));
}

}  // namespace

platform::http::Router projects_router(const AppState& state) {
  // Each path extends the one before, so a change to `base` moves all the routes. The names in
  // braces are those the handlers pass to f.param and must be renamed together with them.
  const std::string base = "/organizations/{organizationId}/projects";
  const std::string channel = base + "/{projectId}/channels/{channelId}";
  const std::string message = channel + "/messages/{messageId}";

  RouteTable routes(state);
  routes.unlisted_methods_not_found();
  // An organization id that is no UTF-8 text names no organization.
  routes.get(base, "list_projects", list_projects).bearer().path(organization_not_found());
  routes.post(base, "create_organization_project", create_organization_project)
      .bearer()
      .path(organization_not_found())
      .json_body();
  // Shares its shape with "/{projectId}", but that path is registered only for PATCH and DELETE,
  // so a GET of "/unread" does not compete with it.
  routes.get(base + "/unread", "list_project_unread_counts", list_project_unread_counts)
      .bearer()
      .path(organization_not_found());
  routes.patch(base + "/{projectId}", "update_organization_project", update_organization_project)
      .bearer()
      .path()
      .json_body();
  routes.del(base + "/{projectId}", "delete_project", delete_project).bearer().path();
  routes.get(base + "/{projectId}/channels", "list_channels", list_channels).bearer().path();
  // The type given to json_body is the one the handler asks for with f.checked, so the two must
  // change together. Routes with a plain json_body() leave the handler to work on f.body.
  routes.post(base + "/{projectId}/channels", "create_channel", create_channel).bearer().path().json_body<NewChannel>();
  routes.patch(channel, "update_channel", update_channel).bearer().path().json_body<ChannelChange>();
  routes.del(channel, "delete_channel", delete_channel).bearer().path();
  // The handler takes what it needs from the path and the caller, so the route declares that it
  // has no body.
  routes.post(channel + "/read", "mark_channel_read", mark_channel_read).bearer().path().no_body();
  routes.post(base + "/{projectId}/channel-categories", "create_channel_category", create_channel_category)
      .bearer()
      .path()
      .json_body<NewChannelCategory>();
  routes.del(base + "/{projectId}/channel-categories/{categoryId}", "delete_channel_category", delete_channel_category)
      .bearer()
      .path();
  routes.get(channel + "/messages", "list_channel_messages", list_channel_messages).bearer().path();
  routes.post(channel + "/messages", "post_channel_message", post_channel_message)
      .bearer()
      .path()
      .json_body<ChannelPost>();
  routes.get(channel + "/search", "search_channel_messages", search_channel_messages).bearer().path();
  routes.patch(message, "edit_channel_message", edit_channel_message).bearer().path().json_body<ChannelMessageEdit>();
  routes.del(message, "delete_channel_message", delete_channel_message).bearer().path();
  routes.get(message + "/history", "list_message_edit_history", list_message_edit_history).bearer().path();
  routes.post(message + "/forward", "forward_channel_message", forward_channel_message)
      .bearer()
      .path()
      .json_body<MessageForward>();
  routes.post(message + "/reactions", "react_to_channel_message", react_to_channel_message)
      .bearer()
      .path()
      .json_body<ChannelReaction>();
  routes.get(message + "/replies", "list_message_replies", list_message_replies).bearer().path();
  routes.post(message + "/replies", "reply_to_channel_message", reply_to_channel_message)
      .bearer()
      .path()
      .json_body<ChannelPost>();
  // Topic replies hang off the channel and not off `message`: their path names a topicId and has
  // no messageId.
  routes.get(channel + "/topics/{topicId}/replies", "list_topic_replies", list_topic_replies).bearer().path();
  routes.post(channel + "/topics/{topicId}/replies", "reply_to_topic", reply_to_topic)
      .bearer()
      .path()
      .json_body<ChannelPost>();
  return routes.build();
}

}  // namespace kovra
