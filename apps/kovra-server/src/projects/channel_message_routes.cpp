// Messages of project channels: pages, threads and topics, posting, editing, deleting, reacting,
// forwarding and search.
#include "projects/channel_message_routes.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fair_queue.h"
#include "core/query.h"
#include "core/response.h"
#include "core/routes.h"
#include "core/sql.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "http/runtime.h"
#include "http/url.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "projects/channel_message_rules.h"
#include "projects/channel_message_store.h"
#include "projects/channel_standing.h"
#include "socketio/server.h"
#include "stream/emit.h"
#include "text/time.h"

#include <unordered_map>

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::int64_t DELETE_WINDOW_MS = 7'200'000;

// Searches read many rows, each on a connection of the pool for as long as it runs: all users'
// searches hold at most four of its twenty at once, and one user's at most two, so that other
// requests always find a connection. A user may have 32 more waiting.
constexpr std::size_t SEARCH_SLOTS = 4;
constexpr std::size_t SEARCHES_PER_USER = 2;
constexpr std::size_t SEARCHES_WAITING_PER_USER = 32;

// Lives as long as the process, like the worker pool that runs its jobs.
FairJobQueue& search_jobs() {
  static FairJobQueue* queue = new FairJobQueue(
      SEARCH_SLOTS, SEARCHES_WAITING_PER_USER, [](FairJobQueue::Job job) { runtime().spawn(std::move(job)); },
      SEARCHES_PER_USER);
  return *queue;
}

ApiError message_not_found() { return api_error(404, "MESSAGE_NOT_FOUND", "Mesaj bulunamadı."); }
ApiError topic_not_found() { return api_error(404, "TOPIC_NOT_FOUND", "Konu bulunamadı."); }
ApiError channel_not_forum() { return api_error(409, "CHANNEL_NOT_FORUM", "Bu kanal forum değil."); }

// --- small helpers ---------------------------------------------------------------------------

// The caller and the path values of the request's frame.
struct MessagePath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string channel_id;
  std::string message_id;  // messageId or topicId; empty on the channel routes
};

MessagePath read_path(const Frame& f, std::string_view last = {}) {
  MessagePath path;
  path.user_id = f.caller.sub;
  path.organization_id = f.param("organizationId");
  path.project_id = f.param("projectId");
  path.channel_id = f.param("channelId");
  if (!last.empty()) path.message_id = f.param(last);
  return path;
}

// The quoted message when it is a message of the channel; none without one; 404
// QUOTED_MESSAGE_NOT_FOUND otherwise.
std::optional<std::string> check_quoted_message(const AppState& state, const std::optional<std::string>& quoted_id,
                                                const std::string& channel_id) {
  if (!quoted_id) return std::nullopt;
  if (!find_channel_message(state, *quoted_id, channel_id, false)) {
    throw api_error(404, "QUOTED_MESSAGE_NOT_FOUND", "Alıntılanan mesaj bulunamadı.");
  }
  return quoted_id;
}

// channel.view, message.send, then message.attach for the file marker and message.mention_all
// for @everyone / @here; PERMISSION_DENIED for the first one missing.
void check_send_permissions(const AppState& state, const std::string& channel_id, const std::string& organization_id,
                            const std::string& user_id, std::string_view content) {
  require_channel_permissions(state, ChannelId(channel_id), OrganizationId(organization_id), UserId(user_id),
                              message_text_keys({perm::CHANNEL_VIEW, perm::MESSAGE_SEND}, content));
}

// MENTION activities for the mentioned users who may view the channel, a live channel of the live
// project `project_id` (established by the caller).
void notify_mentions(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& channel_id, const std::string& channel_name, const std::string& message_id,
                     const std::optional<std::string>& parent_id, const std::string& author_id,
                     std::string_view content) {
  std::vector<std::string> mentioned = resolve_mentions(state, organization_id, project_id, content);
  if (mentioned.empty()) return;
  std::vector<std::string> viewers =
      filter_project_channel_viewers(state, ProjectId(project_id), ChannelId(channel_id), mentioned);
  if (viewers.empty()) return;
  std::vector<NewActivity> records;
  records.reserve(viewers.size());
  for (auto& user : viewers) {
    NewActivity a = new_activity_default();
    a.organization_id = organization_id;
    a.user_id = std::move(user);
    a.actor_id = author_id;
    a.kind = "MENTION";
    a.preview = std::string(content);
    a.project_id = project_id;
    a.channel_id = channel_id;
    a.channel_name = channel_name;
    a.message_id = message_id;
    a.parent_id = parent_id;
    records.push_back(std::move(a));
  }
  create_activity(state, std::move(records));
}

// Posts, thread replies and topic replies share one sequence of steps.
enum class PostKind { post, thread_reply, topic_reply };

Response write_channel_message(Frame& f, AppState& state, PostKind kind) {
  MessagePath path = read_path(f, kind == PostKind::post           ? std::string_view{}
                                  : kind == PostKind::thread_reply ? "messageId"
                                                                   : "topicId");
  const ChannelPost& in = f.checked<ChannelPost>();
  const std::string& raw = in.content;

  // The organization, the rights and the channel from one statement, checked in that order.
  auto check_channel = [&] {
    const ChannelStanding standing =
        load_channel_standing(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
    standing.require_organization();
    // A reply shares files and addresses everybody as a new message does, so it needs the same
    // rights for that beside thread.reply.
    require_channel_keys(
        standing.access,
        message_text_keys({perm::CHANNEL_VIEW, kind == PostKind::post ? perm::MESSAGE_SEND : perm::THREAD_REPLY}, raw));
    return standing.channel();
  };
  ChannelRef channel = check_channel();
  if (kind == PostKind::topic_reply && channel.type != "FORUM") throw channel_not_forum();

  std::optional<std::string> parent_id;
  std::optional<ChannelMessageRow> parent;
  if (kind != PostKind::post) {
    parent = find_channel_message(state, path.message_id, path.channel_id, true);
    if (!parent) throw kind == PostKind::thread_reply ? message_not_found() : topic_not_found();
    parent_id = path.message_id;
  }
  std::optional<std::string> quoted = check_quoted_message(state, in.quoted_id, path.channel_id);

  // The viewers' frames go out once the answer is on its way.
  const platform::socketio::WakeAfterAnswer after_answer;
  std::optional<json::Value> inserted =
      insert_channel_message(state, path.channel_id, path.user_id, std::string(trim_text(raw)),
                             kind == PostKind::post ? posted_message_fields() : posted_reply_fields(), parent_id,
                             quoted, std::nullopt);
  // The channel went to the recycle bin after the checks: nothing is stored, and they run again
  // to answer as a post into the binned channel is answered.
  if (!inserted) {
    check_channel();
    throw channel_not_found();
  }
  json::Value message = std::move(*inserted);
  const std::string message_id = message.value("id", std::string());

  if (kind == PostKind::post) {
    json::Value announced = message;
    set_json_field(announced, "_count", json_object({{"replies", 0}}));
    emit_to_project_channel(state, ProjectId(path.project_id), ChannelId(path.channel_id),
                            events::message_created(path.project_id, path.channel_id, channel.name, std::nullopt,
                                                    std::move(announced)));
    notify_mentions(state, path.organization_id, path.project_id, path.channel_id, channel.name, message_id,
                    std::nullopt, path.user_id, raw);
    return json_response(201, message);
  }

  const std::int64_t parent_replies = count_replies(state, *parent_id);
  emit_to_project_channel(state, ProjectId(path.project_id), ChannelId(path.channel_id),
                          events::message_created(path.project_id, path.channel_id, channel.name,
                                                  events::ParentOfReply{*parent_id, parent_replies}, message));
  if (kind == PostKind::thread_reply) {
    NewActivity reply = new_activity_default();
    reply.organization_id = path.organization_id;
    reply.user_id = parent->author_id;
    reply.actor_id = path.user_id;
    reply.kind = "REPLY";
    reply.preview = raw;
    reply.project_id = path.project_id;
    reply.channel_id = path.channel_id;
    reply.channel_name = channel.name;
    reply.message_id = message_id;
    reply.parent_id = parent_id;
    create_activity(state, {std::move(reply)});
    notify_mentions(state, path.organization_id, path.project_id, path.channel_id, channel.name, message_id, parent_id,
                    path.user_id, raw);
  }
  set_json_field(message, "parentReplies", parent_replies);
  return json_response(201, message);
}

// Thread replies and topic replies read alike; the topic route adds the forum check.
Response read_replies(Frame& f, AppState& state, bool topic) {
  MessagePath path = read_path(f, topic ? "topicId" : "messageId");
  require_organization_role(state, path.organization_id, path.user_id);
  ChannelRef channel = find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  require_channel_permissions(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                              UserId(path.user_id), {perm::CHANNEL_VIEW});
  if (topic && channel.type != "FORUM") throw channel_not_forum();
  if (!find_channel_message(state, path.message_id, path.channel_id, true)) {
    throw topic ? topic_not_found() : message_not_found();
  }
  json::Value replies = read_thread_replies(state, path.channel_id, path.message_id);
  group_reactions_in_list(replies, path.user_id);
  return json_ok(replies);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handlers

Response list_channel_messages(Frame& f, AppState& state) {
  MessagePath path = read_path(f);
  auto query = query_map(f.request());
  require_organization_role(state, path.organization_id, path.user_id);
  const ChannelAccess access =
      require_channel_access(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                             UserId(path.user_id), {perm::CHANNEL_VIEW});
  confirm_channel(state, access, path.organization_id, path.project_id, path.channel_id, path.user_id);

  const std::int64_t limit =
      read_limit(query_value(query, "limit"), MAX_CHANNEL_MESSAGE_PAGE, MAX_CHANNEL_MESSAGE_PAGE);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  std::vector<pg::Row> rows = read_message_page(state, path.channel_id, limit, path.user_id, before);
  // Oldest first, each message as the database wrote it.
  return json_rows_ok_reversed(rows);
}

Response post_channel_message(Frame& f, AppState& state) { return write_channel_message(f, state, PostKind::post); }

Response reply_to_channel_message(Frame& f, AppState& state) {
  return write_channel_message(f, state, PostKind::thread_reply);
}

Response reply_to_topic(Frame& f, AppState& state) { return write_channel_message(f, state, PostKind::topic_reply); }

Response list_message_replies(Frame& f, AppState& state) { return read_replies(f, state, false); }

Response list_topic_replies(Frame& f, AppState& state) { return read_replies(f, state, true); }

Response list_message_edit_history(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  require_organization_role(state, path.organization_id, path.user_id);
  find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  require_channel_permissions(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                              UserId(path.user_id), {perm::CHANNEL_VIEW});
  if (!find_channel_message(state, path.message_id, path.channel_id, false)) throw message_not_found();
  return json_ok(list_edit_history(state, path.message_id));
}

Response search_channel_messages(Frame& f, AppState& state) {
  MessagePath path = read_path(f);
  auto query = query_map(f.request());
  require_organization_role(state, path.organization_id, path.user_id);
  const ChannelAccess access =
      require_channel_access(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                             UserId(path.user_id), {perm::CHANNEL_VIEW});
  confirm_channel(state, access, path.organization_id, path.project_id, path.channel_id, path.user_id);

  const std::string* q = query_value(query, "q");
  std::string_view phrase = q ? trim_text(*q) : std::string_view{};
  if (utf16_length(phrase) < 2) return json_ok(json::Value::array());
  // The phrase is a LIKE pattern as typed: "%" and "_" in it match as wildcards. It travels as a
  // parameter, never as SQL text.
  std::string pattern = "%";
  pattern += phrase;
  pattern += '%';
  // The search waits for its turn without a thread: a user's searches run two at a time, behind
  // their own earlier ones.
  return answer_later([&](http::Reply reply) {
    const bool queued =
        search_jobs().submit(path.user_id, [reply, state = AppState(state), channel_id = path.channel_id,
                                            pattern = std::move(pattern)] {
          reply.complete([&]() -> Response {
            auto rows = search_message_rows(state, channel_id, pattern);
            if (!rows)
              throw api_error(503, "SEARCH_TIMEOUT", "Arama zaman aşımına uğradı; aramayı daraltıp yeniden dene.");
            return json_rows_ok(*rows);
          });
        });
    if (!queued) {
      reply.complete([]() -> Response {
        throw api_error(429, "TOO_MANY_REQUESTS", "Çok fazla istek gönderildi; biraz sonra yeniden dene.");
      });
    }
  });
}

Response edit_channel_message(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  const std::string& raw = f.checked<ChannelMessageEdit>().content;

  require_organization_role(state, path.organization_id, path.user_id);
  find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  check_send_permissions(state, path.channel_id, path.organization_id, path.user_id, raw);

  std::optional<MessageBeforeEdit> found = find_own_message(state, path.message_id, path.channel_id, path.user_id);
  if (!found) throw message_not_found();
  json::Value before = std::move(found->message);
  const std::string old_content = std::move(found->content);

  const std::string next(trim_text(raw));
  if (old_content == next) return json_ok(before);

  const std::string edited_at = utc_now_millis_text();
  // Under the message row's lock: of edits at once each keeps in the history what the one before
  // left, one that finds the message deleted answers as a moment later, and one that finds the
  // text already in place changes nothing.
  std::optional<json::Value> edited = sql_transaction(state, [&](pg::Transaction& tx) -> std::optional<json::Value> {
    const std::optional<std::string> current = lock_message_content(tx, path.message_id);
    if (!current) throw message_not_found();
    if (*current == next) return std::nullopt;
    insert_edit_history(tx, path.message_id, *current, edited_at);
    return update_message_content(tx, path.message_id, next, edited_at);
  });
  if (!edited) {
    found = find_own_message(state, path.message_id, path.channel_id, path.user_id);
    if (!found) throw message_not_found();
    return json_ok(found->message);
  }
  json::Value message = std::move(*edited);

  emit_to_project_channel(state, ProjectId(path.project_id), ChannelId(path.channel_id),
                          events::message_updated(path.project_id, path.channel_id,
                                                  json_field_or(before, "parentId", nullptr), message));
  return json_ok(message);
}

Response delete_channel_message(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  require_organization_role(state, path.organization_id, path.user_id);
  find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  std::optional<ChannelMessageRow> message = find_channel_message(state, path.message_id, path.channel_id, false);
  if (!message) throw message_not_found();

  std::vector<std::string> keys =
      compute_channel_permissions(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                                  UserId(path.user_id));
  if (!contains(keys, perm::CHANNEL_VIEW)) throw build_permission_denied_error(perm::CHANNEL_VIEW);
  const bool author = message->author_id == path.user_id;
  const bool unlimited = contains(keys, perm::MESSAGE_DELETE_UNLIMITED);
  if (!author && !unlimited && !contains(keys, perm::MESSAGE_DELETE_ANY)) {
    throw build_permission_denied_error(perm::MESSAGE_DELETE_ANY);
  }
  if (author && !unlimited && now_millis() - message->created_at_ms > DELETE_WINDOW_MS) {
    throw api_error(409, "MESSAGE_DELETE_WINDOW_EXPIRED", "Mesajlar yalnızca ilk 2 saat içinde silinebilir.");
  }

  // Of two deletions at once, the one that finds the message gone answers as a moment later.
  if (!delete_channel_message_row(state, path.message_id)) throw message_not_found();
  const std::int64_t parent_replies = message->parent_id ? count_replies(state, *message->parent_id) : 0;

  emit_to_project_channel(state, ProjectId(path.project_id), ChannelId(path.channel_id),
                          events::message_deleted(path.project_id, path.channel_id, path.message_id, message->parent_id,
                                                  parent_replies));
  return json_ok(json_object({{"deleted", true}}));
}

Response forward_channel_message(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  const std::string& target_id = f.checked<MessageForward>().target_channel_id;

  require_organization_role(state, path.organization_id, path.user_id);
  find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  std::optional<ChannelMessageRow> source = find_channel_message(state, path.message_id, path.channel_id, false);
  if (!source) throw message_not_found();
  find_channel(state, path.organization_id, path.project_id, target_id, path.user_id);
  require_channel_permissions(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                              UserId(path.user_id), {perm::CHANNEL_VIEW, perm::MESSAGE_FORWARD});
  // The copy shares files and addresses everybody in the target as a new message would.
  require_channel_permissions(state, ChannelId(target_id), OrganizationId(path.organization_id), UserId(path.user_id),
                              message_text_keys({perm::CHANNEL_VIEW, perm::MESSAGE_SEND}, source->content));

  std::optional<json::Value> inserted =
      insert_channel_message(state, target_id, path.user_id, source->content, forwarded_copy_fields(), std::nullopt,
                             std::nullopt, source->id);
  // The target went to the recycle bin after the checks: nothing is stored, and it answers as a
  // binned target is answered.
  if (!inserted) {
    find_channel(state, path.organization_id, path.project_id, target_id, path.user_id);
    throw channel_not_found();
  }
  json::Value copy = std::move(*inserted);
  json::Value announced = copy;
  set_json_field(announced, "_count", json_object({{"replies", 0}}));
  emit_to_project_channel(state, ProjectId(path.project_id), ChannelId(target_id),
                          events::message_created(path.project_id, target_id, std::nullopt, std::nullopt,
                                                  std::move(announced)));
  return json_response(201, copy);
}

Response react_to_channel_message(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  const std::string& emoji = f.checked<ChannelReaction>().emoji;

  require_organization_role(state, path.organization_id, path.user_id);
  const ChannelRef channel = find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  require_channel_permissions(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                              UserId(path.user_id), {perm::CHANNEL_VIEW, perm::MESSAGE_REACT});
  std::optional<ChannelMessageRow> message = find_channel_message(state, path.message_id, path.channel_id, false);
  if (!message) throw message_not_found();

  // Toggles at once follow each other, each answering what it did; a message deleted since the
  // check answers as it would a moment later.
  std::optional<ToggledReaction> toggled =
      toggle_reaction(state, ReactionTable::channel_message, path.message_id, path.user_id, emoji);
  if (!toggled) throw message_not_found();
  if (toggled->added) {
    NewActivity activity = new_activity_default();
    activity.organization_id = path.organization_id;
    activity.user_id = message->author_id;
    activity.actor_id = path.user_id;
    activity.kind = "REACTION";
    activity.preview = message->content;
    activity.project_id = path.project_id;
    activity.channel_id = path.channel_id;
    activity.channel_name = channel.name;
    activity.message_id = path.message_id;
    activity.parent_id = message->parent_id;
    activity.emoji = emoji;
    create_activity(state, {std::move(activity)});
  }

  json::Value rows = std::move(toggled->rows);
  json::Value summaries = group_reactions(rows, path.user_id);
  emit_to_project_channel(state, ProjectId(path.project_id), ChannelId(path.channel_id),
                          events::message_reactions(path.project_id, path.channel_id, path.message_id,
                                                    std::move(rows)));
  return json_response(201, summaries);
}

}  // namespace kovra
