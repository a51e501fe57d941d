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
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/query.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "http/url.h"
#include "messages/message_json.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "projects/projects.h"
#include "socketio/server.h"
#include "stream/emit.h"
#include "text/time.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <unicode/uchar.h>

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::size_t MAX_CONTENT_LENGTH = 4000;
constexpr std::size_t MAX_EMOJI_LENGTH = 16;
constexpr std::int64_t MAX_LIST_LIMIT = 100;
constexpr int SEARCH_LIMIT = 50;
// A search first reads this many of the channel's newest messages.
constexpr int SEARCH_RECENT_ROWS = 2000;
// A search without a trigram narrows its rows by the characters of at most this many of the
// phrase's literal texts.
constexpr std::size_t MAX_SEARCH_LITERALS = 4;
constexpr std::int64_t DELETE_WINDOW_MS = 7'200'000;
constexpr std::string_view FILE_MARKER = "[[kovra-file|";

ApiError message_not_found() { return api_error(404, "MESSAGE_NOT_FOUND", "Mesaj bulunamadı."); }
ApiError topic_not_found() { return api_error(404, "TOPIC_NOT_FOUND", "Konu bulunamadı."); }
ApiError channel_not_forum() { return api_error(409, "CHANNEL_NOT_FORUM", "Bu kanal forum değil."); }

// --- the message JSON ----------------------------------------------------------------------

struct FieldSql {
  std::string_view key;
  std::string value;
};

const FieldSql& field_sql(MessageField field) {
  static const std::vector<FieldSql> table = [] {
    std::vector<FieldSql> t;
    t.push_back({"id", "m.id"});
    t.push_back({"content", "m.content"});
    t.push_back({"channelId", R"(m."channelId")"});
    t.push_back({"authorId", R"(m."authorId")"});
    t.push_back({"parentId", R"(m."parentId")"});
    t.push_back({"quotedMessageId", R"(m."quotedMessageId")"});
    t.push_back({"forwardedFromId", R"(m."forwardedFromId")"});
    t.push_back({"createdAt", iso_timestamp_sql(R"(m."createdAt")")});
    t.push_back({"editedAt", iso_timestamp_sql(R"(m."editedAt")")});
    t.push_back({"author", message_author_json_sql(R"(m."authorId")")});
    t.push_back({"quotedMessage", quoted_message_json_sql(R"("ChannelMessage")", R"(m."quotedMessageId")")});
    t.push_back({"reactions", reaction_list_json_sql(R"("MessageReaction")", R"("messageId")", "m.id")});
    t.push_back(
        {"_count",
         R"(json_build_object('replies', (select count(*) from "ChannelMessage" c where c."parentId" = m.id)))"});
    t.push_back(
        {"replies",
         "coalesce((select json_agg(x.j) from (select json_build_object('createdAt', " +
             iso_timestamp_sql(R"(rr."createdAt")") +
             R"(, 'author', (select json_build_object('displayName', ra."displayName") from "User" ra where ra.id = rr."authorId")) j from "ChannelMessage" rr where rr."parentId" = m.id order by rr."createdAt" desc limit 1) x), '[]'::json))"});
    t.push_back(
        {"reactions",
         R"(coalesce((select json_agg(json_build_object('emoji', g.emoji, 'count', g.n, 'reacted', g.mine) order by g.first)
                      from (select r.emoji, count(*) as n, coalesce(bool_or(r."userId" = $3::text), false) as mine, min(r.k) as first
                            from (select r.emoji, r."userId", row_number() over (order by r."createdAt") as k
                                  from "MessageReaction" r where r."messageId" = m.id) r
                            group by r.emoji) g), '[]'::json))"});
    return t;
  }();
  return table.at(static_cast<std::size_t>(field));
}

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

// A reaction emoji: a text without white space or U+FEFF, 1 to 16 visible characters.
bool emoji_ok(const json::Value& body) {
  const json::Value* v = find_member(body, "emoji");
  if (!v || !v->is_string()) return false;
  const auto& text = v->get_ref<const std::string&>();
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    if (is_unicode_white_space(c) || c == 0xFEFF) return false;
  }
  std::size_t length = text_length_count(text);
  return length >= 1 && length <= MAX_EMOJI_LENGTH;
}

// The required keys of a text: `base`, then message.attach for the file marker, then
// message.mention_all when it addresses everybody.
std::vector<PermKey> keys_for_text(std::vector<PermKey> base, std::string_view content) {
  if (content.find(FILE_MARKER) != std::string_view::npos) base.push_back(perm::MESSAGE_ATTACH);
  if (addresses_everybody(content)) base.push_back(perm::MESSAGE_MENTION_ALL);
  return base;
}

// --- search ----------------------------------------------------------------------------------

// The literal texts of a LIKE pattern: the runs between its wildcards ("%", "_"), escapes ("\\x")
// resolved.
std::vector<std::string> like_literals(std::string_view pattern) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      piece += pattern[++i];
    } else if (c == '%' || c == '_') {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// Whether a text holds three letters or digits in a row, of which pg_trgm takes a trigram.
bool has_trigram(const std::string& text) {
  int run = 0;
  for (std::size_t i = 0; i < text.size();) {
    run = u_isalnum(static_cast<UChar32>(next_code_point(text, i))) ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

// Posts, thread replies and topic replies share one sequence of steps.
enum class PostKind { post, thread_reply, topic_reply };

Response write_channel_message(Frame& f, AppState& state, PostKind kind) {
  MessagePath path = read_path(f, kind == PostKind::post           ? std::string_view{}
                                  : kind == PostKind::thread_reply ? "messageId"
                                                                   : "topicId");
  json::Value& body = f.body;
  read_message_content(body);
  const std::string raw = find_member(body, "content")->get<std::string>();

  // The organization, the rights and the channel from one statement, checked in that order.
  const ChannelFrame frame =
      load_channel_frame(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  frame.require_organization();
  // A reply shares files and addresses everybody as a new message does, so it needs the same
  // rights for that beside thread.reply.
  require_channel_keys(frame.access, keys_for_text({perm::CHANNEL_VIEW,
                                                    kind == PostKind::post ? perm::MESSAGE_SEND : perm::THREAD_REPLY},
                                                   raw));
  ChannelRef channel = frame.channel();
  if (kind == PostKind::topic_reply && channel.type != "FORUM") throw channel_not_forum();

  std::optional<std::string> parent_id;
  std::optional<ChannelMessageRow> parent;
  if (kind != PostKind::post) {
    parent = find_channel_message(state, path.message_id, path.channel_id, true);
    if (!parent) throw kind == PostKind::thread_reply ? message_not_found() : topic_not_found();
    parent_id = path.message_id;
  }
  std::optional<std::string> quoted = check_quoted_message(state, body, path.channel_id);

  // The viewers' frames go out once the answer is on its way.
  const platform::socketio::WakeAfterAnswer after_answer;
  json::Value message = insert_channel_message(state, path.channel_id, path.user_id, std::string(trim_text(raw)),
                                               kind == PostKind::post ? posted_message_fields() : posted_reply_fields(),
                                               parent_id, quoted, std::nullopt);
  const std::string message_id = message.value("id", std::string());

  if (kind == PostKind::post) {
    json::Value announced = message;
    set_json_field(announced, "_count", json_object({{"replies", 0}}));
    emit_to_project_channel(state, path.project_id, path.channel_id,
                            events::message_created(path.project_id, path.channel_id, channel.name, std::nullopt,
                                                    std::move(announced)));
    notify_mentions(state, path.organization_id, path.project_id, path.channel_id, channel.name, message_id,
                    std::nullopt, path.user_id, raw);
    return json_response(201, message);
  }

  const std::int64_t parent_replies = count_replies(state, *parent_id);
  emit_to_project_channel(state, path.project_id, path.channel_id,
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
  require_channel_permissions(state, path.channel_id, path.organization_id, path.user_id, {perm::CHANNEL_VIEW});
  if (topic && channel.type != "FORUM") throw channel_not_forum();
  if (!find_channel_message(state, path.message_id, path.channel_id, true)) {
    throw topic ? topic_not_found() : message_not_found();
  }
  return json_ok(load_thread_replies_json(state, path.channel_id, path.message_id, path.user_id));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message JSON

std::string channel_message_json_sql(const std::vector<MessageField>& fields) {
  std::string out = "json_build_object(";
  bool first = true;
  for (MessageField field : fields) {
    const FieldSql& piece = field_sql(field);
    if (!first) out += ", ";
    first = false;
    out += '\'';
    out += piece.key;
    out += "', ";
    out += piece.value;
  }
  out += ')';
  return out;
}

std::string channel_message_json_sql(const std::vector<std::string_view>& names) {
  std::vector<MessageField> fields;
  fields.reserve(names.size());
  for (std::string_view name : names) {
    bool found = false;
    for (int f = 0; f <= static_cast<int>(MessageField::replies); ++f) {
      if (field_sql(static_cast<MessageField>(f)).key == name) {
        fields.push_back(static_cast<MessageField>(f));
        found = true;
        break;
      }
    }
    if (!found) throw std::logic_error("bilinmeyen alan " + std::string(name));
  }
  return channel_message_json_sql(fields);
}

using F = MessageField;

const std::vector<MessageField>& message_list_fields() {
  static const std::vector<MessageField> f = {F::id,
                                              F::reaction_summaries,
                                              F::content,
                                              F::created_at,
                                              F::edited_at,
                                              F::forwarded_from_id,
                                              F::quoted_message,
                                              F::count,
                                              F::replies,
                                              F::author};
  return f;
}
const std::vector<MessageField>& thread_reply_fields() {
  static const std::vector<MessageField> f = {F::id,        F::reactions,      F::content, F::created_at,
                                              F::edited_at, F::quoted_message, F::author};
  return f;
}
const std::vector<MessageField>& search_result_fields() {
  static const std::vector<MessageField> f = {F::id, F::content, F::created_at, F::parent_id, F::author};
  return f;
}
const std::vector<MessageField>& posted_message_fields() {
  static const std::vector<MessageField> f = {F::id,        F::content,           F::created_at,
                                              F::edited_at, F::forwarded_from_id, F::quoted_message,
                                              F::author};
  return f;
}
const std::vector<MessageField>& posted_reply_fields() {
  static const std::vector<MessageField> f = {F::id,        F::content,        F::created_at,
                                              F::edited_at, F::quoted_message, F::author};
  return f;
}
const std::vector<MessageField>& forwarded_copy_fields() {
  static const std::vector<MessageField> f = {F::id,        F::content,           F::created_at,
                                              F::edited_at, F::forwarded_from_id, F::author};
  return f;
}
const std::vector<MessageField>& edit_lookup_fields() {
  static const std::vector<MessageField> f = {F::id,        F::content,           F::channel_id,        F::author_id,
                                              F::parent_id, F::quoted_message_id, F::forwarded_from_id, F::created_at,
                                              F::edited_at};
  return f;
}

json::Value load_thread_replies_json(const AppState& state, const std::string& channel_id, const std::string& parent_id,
                                     const std::string& viewer_id) {
  static const std::string sql = "SELECT " + channel_message_json_sql(thread_reply_fields()) +
                                 R"( FROM "ChannelMessage" m WHERE m."channelId" = $1 AND m."parentId" = $2
                                     ORDER BY m."createdAt" ASC)";
  json::Value replies = parse_db_json_rows(sql_all(state, sql, {channel_id, parent_id}));
  group_reactions_in_list(replies, viewer_id);
  return replies;
}

// ---------------------------------------------------------------------------------------------
// Shared steps

std::optional<ChannelMessageRow> find_channel_message(const AppState& state, const std::string& message_id,
                                                      const std::string& channel_id, bool top_level_only) {
  auto row = sql_one(state,
                     R"(SELECT id, content, "authorId", "parentId", (extract(epoch FROM "createdAt") * 1000)::bigint
         FROM "ChannelMessage"
         WHERE id = $1 AND "channelId" = $2 AND (NOT $3::boolean OR "parentId" IS NULL) LIMIT 1)",
                     {message_id, channel_id, top_level_only});
  if (!row) return std::nullopt;
  return ChannelMessageRow{row->str(0), row->str(1), row->str(2), row->opt(3), row->i64(4)};
}

std::optional<std::string> check_quoted_message(const AppState& state, const json::Value& body,
                                                const std::string& channel_id) {
  const json::Value* v = find_member(body, "quotedMessageId");
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string& id = v->get_ref<const std::string&>();
  if (!find_channel_message(state, id, channel_id, false)) {
    throw api_error(404, "QUOTED_MESSAGE_NOT_FOUND", "Alıntılanan mesaj bulunamadı.");
  }
  return id;
}

std::int64_t count_replies(const AppState& state, const std::string& message_id) {
  auto row = sql_one(state, R"(SELECT count(*) FROM "ChannelMessage" WHERE "parentId" = $1)", {message_id});
  return row ? row->i64(0) : 0;
}

json::Value insert_channel_message(const AppState& state, const std::string& channel_id, const std::string& author_id,
                                   const std::string& content, const std::vector<MessageField>& fields,
                                   const std::optional<std::string>& parent_id,
                                   const std::optional<std::string>& quoted_message_id,
                                   const std::optional<std::string>& forwarded_from_id) {
  // The field lists are few and fixed: each one's statement is built once. Map nodes never move,
  // so the text stays valid after the lock is released.
  static std::mutex mu;
  static std::map<std::vector<MessageField>, std::string> statements;
  const std::string* sql = nullptr;
  {
    std::lock_guard lock(mu);
    auto it = statements.find(fields);
    if (it == statements.end()) {
      it = statements
               .emplace(fields,
                        R"(WITH m AS (INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "parentId",
                             "quotedMessageId", "forwardedFromId", "createdAt")
                           VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamp) RETURNING *)
                           SELECT )" +
                            channel_message_json_sql(fields) + " FROM m")
               .first;
    }
    sql = &it->second;
  }
  auto row = sql_one(state, *sql,
                     {random_uuid_v4(), content, channel_id, author_id, parent_id, quoted_message_id, forwarded_from_id,
                      utc_now_millis_text()});
  if (!row) throw record_missing_error("ChannelMessage");
  return parse_db_json(row->text(0));
}

void read_message_content(const json::Value& body) {
  const json::Value* content = find_member(body, "content");
  if (!content || !content->is_string()) throw invalid_field("content");
  std::size_t length = text_length_count(content->get_ref<const std::string&>());
  if (length < 1 || length > MAX_CONTENT_LENGTH) throw invalid_field("content");
  const json::Value* quoted = find_member(body, "quotedMessageId");
  if (quoted && !quoted->is_null() && !quoted->is_string()) throw invalid_field("quotedMessageId");
}

bool addresses_everybody(std::string_view text) {
  auto qualifies = [&](std::string_view word) {
    std::size_t from = 0;
    while (true) {
      std::size_t at = text.find(word, from);
      if (at == std::string_view::npos) return false;
      std::size_t next = at + word.size();
      if (next >= text.size()) return true;
      unsigned char c = static_cast<unsigned char>(text[next]);
      bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word_char) return true;
      from = at + 1;
    }
  };
  return qualifies("@everyone") || qualifies("@here");
}

void check_send_permissions(const AppState& state, const std::string& channel_id, const std::string& organization_id,
                            const std::string& user_id, std::string_view content) {
  require_channel_permissions(state, channel_id, organization_id, user_id,
                              keys_for_text({perm::CHANNEL_VIEW, perm::MESSAGE_SEND}, content));
}

void notify_mentions(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& channel_id, const std::string& channel_name, const std::string& message_id,
                     const std::optional<std::string>& parent_id, const std::string& author_id,
                     std::string_view content) {
  std::vector<std::string> mentioned = resolve_mentions(state, organization_id, project_id, content);
  if (mentioned.empty()) return;
  std::vector<std::string> viewers = filter_project_channel_viewers(state, project_id, channel_id, mentioned);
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

// ---------------------------------------------------------------------------------------------
// Handlers

Response list_channel_messages(Frame& f, AppState& state) {
  MessagePath path = read_path(f);
  auto query = query_map(f.request());
  require_organization_role(state, path.organization_id, path.user_id);
  const ChannelAccess access =
      require_channel_access(state, path.channel_id, path.organization_id, path.user_id, {perm::CHANNEL_VIEW});
  confirm_channel(state, access, path.organization_id, path.project_id, path.channel_id, path.user_id);

  const std::int64_t limit = read_limit(query_value(query, "limit"), MAX_LIST_LIMIT, MAX_LIST_LIMIT);
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  // Two statements rather than one with an optional cursor, so that each keeps a plan that walks
  // the ("channelId", "createdAt") index from the right end. The page is cut to the largest limit
  // inside and to the asked one outside: the plan made once for any channel and limit is then as
  // cheap as one made for the values, and the statement is not planned again on every call.
  // Messages are built only for the rows the outer limit takes.
  static const std::string page = "SELECT p.j FROM (SELECT " + channel_message_json_sql(message_list_fields()) +
                                  R"( AS j FROM "ChannelMessage" m WHERE m."channelId" = $1 AND m."parentId" IS NULL
                                      :before ORDER BY m."createdAt" DESC LIMIT )" +
                                  std::to_string(MAX_LIST_LIMIT) + ") p LIMIT $2::bigint";
  static const std::string newest = fill_sql(page, {{":before", ""}});
  static const std::string older = fill_sql(page, {{":before", R"(AND m."createdAt" < $4::timestamp)"}});
  std::vector<pg::Row> rows = before ? sql_all(state, older, {path.channel_id, limit, path.user_id, *before})
                                     : sql_all(state, newest, {path.channel_id, limit, path.user_id});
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
  require_channel_permissions(state, path.channel_id, path.organization_id, path.user_id, {perm::CHANNEL_VIEW});
  if (!find_channel_message(state, path.message_id, path.channel_id, false)) throw message_not_found();
  static const std::string sql =
      "SELECT json_build_object('id', h.id, 'content', h.content, 'createdAt', " +
      iso_timestamp_sql(R"(h."createdAt")") +
      R"() FROM "MessageEditHistory" h WHERE h."messageId" = $1 ORDER BY h."createdAt" DESC)";
  return json_ok(parse_db_json_rows(sql_all(state, sql, {path.message_id})));
}

Response search_channel_messages(Frame& f, AppState& state) {
  MessagePath path = read_path(f);
  auto query = query_map(f.request());
  require_organization_role(state, path.organization_id, path.user_id);
  const ChannelAccess access =
      require_channel_access(state, path.channel_id, path.organization_id, path.user_id, {perm::CHANNEL_VIEW});
  confirm_channel(state, access, path.organization_id, path.project_id, path.channel_id, path.user_id);

  const std::string* q = query_value(query, "q");
  std::string_view phrase = q ? trim_text(*q) : std::string_view{};
  if (utf16_length(phrase) < 2) return json_ok(json::Value::array());
  // The phrase is a LIKE pattern as typed: "%" and "_" in it match as wildcards. It travels as a
  // parameter, never as SQL text.
  std::string pattern = "%";
  pattern += phrase;
  pattern += '%';
  // The rows are what ILIKE finds, tested on each row whatever narrows them first, so that the
  // answer is the same for every statement. A word of many messages has its newest matches among
  // the channel's newest messages: those are read first, walking the channel from its newest
  // message; when they hold the whole answer, every other match is older. Otherwise the channel's
  // matches are few, and the second statement looks them up through an index: the trigram index
  // for a phrase with a trigram, else the index of characters and their pairs (two letters have
  // no trigram). Its order by an expression keeps it off the walk, which the planner may take
  // from estimates that missed; the index reads the channel's matches and no more.
  static const std::string fields = channel_message_json_sql(search_result_fields());
  static const std::string newest_first = " ORDER BY m.\"createdAt\" DESC LIMIT " + std::to_string(SEARCH_LIMIT);
  static const std::string recent = "SELECT " + fields +
                                    R"( FROM (SELECT c.* FROM "ChannelMessage" c WHERE c."channelId" = $1
                                              ORDER BY c."createdAt" DESC LIMIT )" +
                                    std::to_string(SEARCH_RECENT_ROWS) + ") m WHERE m.content ILIKE $2" + newest_first;
  pg::Result first = sql_exec(state, recent, {path.channel_id, pattern});
  if (first.size() == static_cast<std::size_t>(SEARCH_LIMIT)) return json_rows_ok(first);

  static const std::string select = "SELECT " + fields + R"( FROM "ChannelMessage" m WHERE m."channelId" = $1 AND )";
  static const std::string newest_first_by_index =
      " ORDER BY m.\"createdAt\" + interval '0 seconds' DESC LIMIT " + std::to_string(SEARCH_LIMIT);
  std::vector<std::string> literals = like_literals(pattern);
  const bool trigrams = std::any_of(literals.begin(), literals.end(), has_trigram);
  pg::Params params = {path.channel_id, pattern};
  // Without a trigram the trigram index would hand over every message of the channel, and the
  // planner cannot tell: the same test on (content || ''), which that index does not serve.
  std::string sql = select + (trigrams ? "m.content ILIKE $2" : "(m.content || '') ILIKE $2");
  if (!trigrams && !literals.empty()) {
    // Every character and pair of characters of each literal text is among those of a match (the
    // longest texts narrow the most).
    std::stable_sort(literals.begin(), literals.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    if (literals.size() > MAX_SEARCH_LITERALS) literals.resize(MAX_SEARCH_LITERALS);
    sql += " AND kovra_search_grams(m.content) @> (";
    for (std::size_t k = 0; k < literals.size(); ++k) {
      if (k != 0) sql += " || ";
      sql += "kovra_search_grams($" + std::to_string(params.size() + 1) + "::text)";
      params.push_back(std::move(literals[k]));
    }
    sql += ')';
  }
  // A phrase of wildcards alone has no index to use.
  sql += trigrams || !literals.empty() ? newest_first_by_index : newest_first;
  return json_rows_ok(sql_call([&] { return state.db->exec_custom_plan(sql, params); }));
}

Response edit_channel_message(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  json::Value& body = f.body;
  const json::Value* content = find_member(body, "content");
  if (!content || !content->is_string()) throw invalid_field("content");
  const std::string raw = content->get<std::string>();
  std::size_t length = text_length_count(raw);
  if (length < 1 || length > MAX_CONTENT_LENGTH) throw invalid_field("content");

  require_organization_role(state, path.organization_id, path.user_id);
  find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  check_send_permissions(state, path.channel_id, path.organization_id, path.user_id, raw);

  static const std::string lookup_sql = "SELECT " + channel_message_json_sql(edit_lookup_fields()) +
                                        R"(, m.content FROM "ChannelMessage" m
                                           WHERE m.id = $1 AND m."channelId" = $2 AND m."authorId" = $3 LIMIT 1)";
  auto found = sql_one(state, lookup_sql, {path.message_id, path.channel_id, path.user_id});
  if (!found) throw message_not_found();
  json::Value before = parse_db_json(found->text(0));
  const std::string old_content = found->str(1);

  const std::string next(trim_text(raw));
  if (old_content == next) return json_ok(before);

  const std::string edited_at = utc_now_millis_text();
  static const std::string update_sql =
      R"(WITH m AS (UPDATE "ChannelMessage" SET content = $2, "editedAt" = $3::timestamp WHERE id = $1 RETURNING *)
         SELECT )" +
      channel_message_json_sql(posted_message_fields()) + " FROM m";
  json::Value message = sql_transaction(state, [&](pg::Transaction& tx) {
    tx.exec(R"(INSERT INTO "MessageEditHistory" (id, "messageId", content, "createdAt")
               VALUES ($1, $2, $3, $4::timestamp))",
            {random_uuid_v4(), path.message_id, old_content, edited_at});
    auto updated = tx.fetch_optional(update_sql, {path.message_id, next, edited_at});
    if (!updated) throw record_missing_error("ChannelMessage");
    return parse_db_json(updated->text(0));
  });

  emit_to_project_channel(state, path.project_id, path.channel_id,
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
      compute_channel_permissions(state, path.channel_id, path.organization_id, path.user_id);
  if (!contains(keys, perm::CHANNEL_VIEW)) throw build_permission_denied_error(perm::CHANNEL_VIEW);
  const bool author = message->author_id == path.user_id;
  const bool unlimited = contains(keys, perm::MESSAGE_DELETE_UNLIMITED);
  if (!author && !unlimited && !contains(keys, perm::MESSAGE_DELETE_ANY)) {
    throw build_permission_denied_error(perm::MESSAGE_DELETE_ANY);
  }
  if (author && !unlimited && now_millis() - message->created_at_ms > DELETE_WINDOW_MS) {
    throw api_error(409, "MESSAGE_DELETE_WINDOW_EXPIRED", "Mesajlar yalnızca ilk 2 saat içinde silinebilir.");
  }

  pg::Result deleted = sql_exec(state, R"(DELETE FROM "ChannelMessage" WHERE id = $1)", {path.message_id});
  if (deleted.affected() == 0) throw record_missing_error("ChannelMessage");
  const std::int64_t parent_replies = message->parent_id ? count_replies(state, *message->parent_id) : 0;

  emit_to_project_channel(state, path.project_id, path.channel_id,
                          events::message_deleted(path.project_id, path.channel_id, path.message_id, message->parent_id,
                                                  parent_replies));
  return json_ok(json_object({{"deleted", true}}));
}

Response forward_channel_message(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  json::Value& body = f.body;
  const json::Value* target_value = find_member(body, "targetChannelId");
  if (!target_value || !target_value->is_string()) throw invalid_field("targetChannelId");
  const std::string target_id = target_value->get<std::string>();

  require_organization_role(state, path.organization_id, path.user_id);
  find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  std::optional<ChannelMessageRow> source = find_channel_message(state, path.message_id, path.channel_id, false);
  if (!source) throw message_not_found();
  find_channel(state, path.organization_id, path.project_id, target_id, path.user_id);
  require_channel_permissions(state, path.channel_id, path.organization_id, path.user_id,
                              {perm::CHANNEL_VIEW, perm::MESSAGE_FORWARD});
  // The copy shares files and addresses everybody in the target as a new message would.
  require_channel_permissions(state, target_id, path.organization_id, path.user_id,
                              keys_for_text({perm::CHANNEL_VIEW, perm::MESSAGE_SEND}, source->content));

  json::Value copy = insert_channel_message(state, target_id, path.user_id, source->content, forwarded_copy_fields(),
                                            std::nullopt, std::nullopt, source->id);
  json::Value announced = copy;
  set_json_field(announced, "_count", json_object({{"replies", 0}}));
  emit_to_project_channel(state, path.project_id, target_id,
                          events::message_created(path.project_id, target_id, std::nullopt, std::nullopt,
                                                  std::move(announced)));
  return json_response(201, copy);
}

Response react_to_channel_message(Frame& f, AppState& state) {
  MessagePath path = read_path(f, "messageId");
  json::Value& body = f.body;
  if (!emoji_ok(body)) throw invalid_field("emoji");
  const std::string emoji = find_member(body, "emoji")->get<std::string>();

  require_organization_role(state, path.organization_id, path.user_id);
  const ChannelRef channel = find_channel(state, path.organization_id, path.project_id, path.channel_id, path.user_id);
  require_channel_permissions(state, path.channel_id, path.organization_id, path.user_id,
                              {perm::CHANNEL_VIEW, perm::MESSAGE_REACT});
  std::optional<ChannelMessageRow> message = find_channel_message(state, path.message_id, path.channel_id, false);
  if (!message) throw message_not_found();

  auto existing = find_reaction_id(state, ReactionTable::channel_message, path.message_id, path.user_id, emoji);
  if (existing) {
    delete_reaction(state, ReactionTable::channel_message, *existing);
  } else {
    insert_reaction(state, ReactionTable::channel_message, path.message_id, path.user_id, emoji);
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

  json::Value rows = read_reaction_list(state, ReactionTable::channel_message, path.message_id);
  json::Value summaries = group_reactions(rows, path.user_id);
  emit_to_project_channel(state, path.project_id, path.channel_id,
                          events::message_reactions(path.project_id, path.channel_id, path.message_id,
                                                    std::move(rows)));
  return json_response(201, summaries);
}

}  // namespace kovra
