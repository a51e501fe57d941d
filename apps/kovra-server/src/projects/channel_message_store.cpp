// Statements of channel messages: the message JSON builder, pages, replies, lookups, posting,
// editing, deleting and search.
#include "projects/channel_message_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_store.h"
#include "projects/channel_message_rules.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace kovra {

namespace {

constexpr int SEARCH_LIMIT = 50;
// A search first reads this many of the channel's newest messages.
constexpr int SEARCH_RECENT_ROWS = 2000;
// A search without a trigram narrows its rows by the characters of at most this many of the
// phrase's literal texts.
constexpr std::size_t MAX_SEARCH_LITERALS = 4;
// Each statement of a search ends after this long; the statement by characters and pairs sooner.
constexpr int SEARCH_STATEMENT_LIMIT_MS = 5000;
constexpr int SEARCH_INDEX_LIMIT_MS = 250;
// The SQLSTATE of a statement ended by its time limit.
constexpr std::string_view QUERY_CANCELED = "57014";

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

// ---------------------------------------------------------------------------------------------
// Reading

std::vector<pg::Row> read_message_page(const AppState& state, const std::string& channel_id, std::int64_t limit,
                                       const std::string& viewer_id, const std::optional<std::string>& before) {
  // Two statements rather than one with an optional cursor, so that each keeps a plan that walks
  // the ("channelId", "createdAt") index from the right end. The page is cut to the largest limit
  // inside and to the asked one outside: the plan made once for any channel and limit is then as
  // cheap as one made for the values, and the statement is not planned again on every call.
  // Messages are built only for the rows the outer limit takes.
  static const std::string page = "SELECT p.j FROM (SELECT " + channel_message_json_sql(message_list_fields()) +
                                  R"( AS j FROM "ChannelMessage" m WHERE m."channelId" = $1 AND m."parentId" IS NULL
                                      :before ORDER BY m."createdAt" DESC LIMIT )" +
                                  std::to_string(MAX_CHANNEL_MESSAGE_PAGE) + ") p LIMIT $2::bigint";
  static const std::string newest = fill_sql(page, {{":before", ""}});
  static const std::string older = fill_sql(page, {{":before", R"(AND m."createdAt" < $4::timestamp)"}});
  return before ? sql_all(state, older, {channel_id, limit, viewer_id, *before})
                : sql_all(state, newest, {channel_id, limit, viewer_id});
}

json::Value read_thread_replies(const AppState& state, const std::string& channel_id, const std::string& parent_id) {
  static const std::string sql = "SELECT " + channel_message_json_sql(thread_reply_fields()) +
                                 R"( FROM "ChannelMessage" m WHERE m."channelId" = $1 AND m."parentId" = $2
                                     ORDER BY m."createdAt" ASC)";
  return parse_db_json_rows(sql_all(state, sql, {channel_id, parent_id}));
}

json::Value list_edit_history(const AppState& state, const std::string& message_id) {
  static const std::string sql =
      "SELECT json_build_object('id', h.id, 'content', h.content, 'createdAt', " +
      iso_timestamp_sql(R"(h."createdAt")") +
      R"() FROM "MessageEditHistory" h WHERE h."messageId" = $1 ORDER BY h."createdAt" DESC)";
  return parse_db_json_rows(sql_all(state, sql, {message_id}));
}

std::int64_t merge_search_pending_lists(pg::Pool& db) {
  const auto row = db.fetch_optional(R"(SELECT coalesce(sum(gin_clean_pending_list(i.indexrelid)), 0)::bigint
                                          FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
                                          JOIN pg_am a ON a.oid = c.relam
                                         WHERE i.indrelid = '"ChannelMessage"'::regclass AND a.amname = 'gin')");
  return row ? row->i64(0) : 0;
}

std::optional<pg::Result> search_message_rows(const AppState& state, const std::string& channel_id,
                                              const std::string& pattern) {
  // The rows are what ILIKE finds, tested on each row whatever narrows them first, so that the
  // answer is the same for every statement. A word of many messages has its newest matches among
  // the channel's newest messages: those are read first, walking the channel from its newest
  // message; when they hold the whole answer, every other match is older. Otherwise the channel's
  // matches are few, and the second statement looks them up through an index: the trigram index
  // for a phrase with a trigram, else the index of characters and their pairs (two letters have
  // no trigram), asked for the phrase's pairs. Its order by an expression keeps it off the walk,
  // which the planner may take from estimates that missed; the index reads the channel's matches
  // and no more.
  static const std::string fields = channel_message_json_sql(search_result_fields());
  static const std::string newest_first = " ORDER BY m.\"createdAt\" DESC LIMIT " + std::to_string(SEARCH_LIMIT);
  static const std::string recent = "SELECT " + fields +
                                    R"( FROM (SELECT c.* FROM "ChannelMessage" c WHERE c."channelId" = $1
                                              ORDER BY c."createdAt" DESC LIMIT )" +
                                    std::to_string(SEARCH_RECENT_ROWS) + ") m WHERE m.content ILIKE $2" + newest_first;
  static const std::string select = "SELECT " + fields + R"( FROM "ChannelMessage" m WHERE m."channelId" = $1 AND )";
  static const std::string newest_first_by_index =
      " ORDER BY m.\"createdAt\" + interval '0 seconds' DESC LIMIT " + std::to_string(SEARCH_LIMIT);
  // The whole channel walked from its newest message, each row tested by ILIKE alone: at worst a
  // scan of the channel's rows.
  static const std::string walk = select + "(m.content || '') ILIKE $2" + newest_first;
  static const std::string statement_limit =
      "SET LOCAL statement_timeout = " + std::to_string(SEARCH_STATEMENT_LIMIT_MS);
  static const std::string index_limit = "SET LOCAL statement_timeout = " + std::to_string(SEARCH_INDEX_LIMIT_MS);

  std::vector<std::string> literals = like_literals(pattern);
  const bool trigrams = std::any_of(literals.begin(), literals.end(), has_trigram);
  pg::Params params = {channel_id, pattern};
  // Without a trigram the trigram index would hand over every message of the channel, and the
  // planner cannot tell: the same test on (content || ''), which that index does not serve.
  std::string sql = select + (trigrams ? "m.content ILIKE $2" : "(m.content || '') ILIKE $2");
  const bool grams = !trigrams && !literals.empty();
  if (grams) {
    // Every pair of characters of each literal text (a literal of one character: the character)
    // is among the keys of a match (the longest texts narrow the most). The keys are compared in
    // the index's collation.
    std::stable_sort(literals.begin(), literals.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    if (literals.size() > MAX_SEARCH_LITERALS) literals.resize(MAX_SEARCH_LITERALS);
    sql += R"( AND kovra_search_keys(m.content) COLLATE "C" @> ()";
    for (std::size_t k = 0; k < literals.size(); ++k) {
      if (k != 0) sql += " || ";
      sql += "kovra_search_phrase_keys($" + std::to_string(params.size() + 1) + "::text)";
      params.push_back(std::move(literals[k]));
    }
    sql += ')';
  }
  // A phrase of wildcards alone has no index to use.
  sql += trigrams || grams ? newest_first_by_index : newest_first;

  try {
    return state.db->transaction(
        [&](pg::Transaction& tx) {
          tx.exec_script(statement_limit);
          pg::Result first = tx.exec(recent, {channel_id, pattern});
          if (first.size() == static_cast<std::size_t>(SEARCH_LIMIT)) return first;
          if (!grams) return tx.exec_custom_plan(sql, params);
          // The characters and pairs of a short phrase are often in most of the channel's
          // messages. The index then narrows nothing, and the planner may rather test them on
          // each row, computing them for every match, which costs far more than ILIKE (seconds
          // for a channel of 100,000): the walk instead. And the statement is given up after a
          // short while for the walk whatever makes it slow.
          for (const pg::Row& line : tx.exec_custom_plan("EXPLAIN " + sql, params)) {
            const std::string step = line.str(0);
            if (step.find("Filter:") != std::string::npos && step.find("kovra_search_keys") != std::string::npos) {
              return tx.exec(walk, {channel_id, pattern});
            }
          }
          tx.exec_script("SAVEPOINT by_characters; " + index_limit);
          try {
            return tx.exec_custom_plan(sql, params);
          } catch (const pg::Error& e) {
            if (e.sqlstate() != QUERY_CANCELED) throw;
          }
          tx.exec_script("ROLLBACK TO SAVEPOINT by_characters");
          return tx.exec(walk, {channel_id, pattern});
        },
        pg::Isolation::read_committed, true);
  } catch (const pg::Error& e) {
    if (e.sqlstate() == QUERY_CANCELED) return std::nullopt;
    throw internal_error(e);
  }
}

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

std::int64_t count_replies(const AppState& state, const std::string& message_id) {
  auto row = sql_one(state, R"(SELECT count(*) FROM "ChannelMessage" WHERE "parentId" = $1)", {message_id});
  return row ? row->i64(0) : 0;
}

std::optional<MessageBeforeEdit> find_own_message(const AppState& state, const std::string& message_id,
                                                  const std::string& channel_id, const std::string& author_id) {
  static const std::string lookup_sql = "SELECT " + channel_message_json_sql(edit_lookup_fields()) +
                                        R"(, m.content FROM "ChannelMessage" m
                                           WHERE m.id = $1 AND m."channelId" = $2 AND m."authorId" = $3 LIMIT 1)";
  auto found = sql_one(state, lookup_sql, {message_id, channel_id, author_id});
  if (!found) return std::nullopt;
  return MessageBeforeEdit{parse_db_json(found->text(0)), found->str(1)};
}

// ---------------------------------------------------------------------------------------------
// Writing

std::optional<json::Value> insert_channel_message(const AppState& state, const std::string& channel_id,
                                                  const std::string& author_id, const std::string& content,
                                                  const std::vector<MessageField>& fields,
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
                        R"(WITH ch AS (SELECT id FROM "ProjectChannel" WHERE id = $3 AND "deletedAt" IS NULL
                                       FOR KEY SHARE),
                                m AS (INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "parentId",
                                        "quotedMessageId", "forwardedFromId", "createdAt")
                                      SELECT $1, $2, ch.id, $4, $5, $6, $7, $8::timestamp FROM ch RETURNING *)
                           SELECT )" +
                            channel_message_json_sql(fields) + " FROM m")
               .first;
    }
    sql = &it->second;
  }
  auto row = sql_one(state, *sql,
                     {random_uuid_v4(), content, channel_id, author_id, parent_id, quoted_message_id, forwarded_from_id,
                      utc_now_millis_text()});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

std::optional<std::string> lock_message_content(pg::Session& tx, const std::string& message_id) {
  auto row = sql_one(tx, R"(SELECT content FROM "ChannelMessage" WHERE id = $1 FOR UPDATE)", {message_id});
  return row ? row->opt(0) : std::nullopt;
}

void insert_edit_history(pg::Session& tx, const std::string& message_id, const std::string& old_content,
                         const std::string& edited_at) {
  tx.exec(R"(INSERT INTO "MessageEditHistory" (id, "messageId", content, "createdAt")
               VALUES ($1, $2, $3, $4::timestamp))",
          {random_uuid_v4(), message_id, old_content, edited_at});
}

json::Value update_message_content(pg::Session& tx, const std::string& message_id, const std::string& content,
                                   const std::string& edited_at) {
  static const std::string update_sql =
      R"(WITH m AS (UPDATE "ChannelMessage" SET content = $2, "editedAt" = $3::timestamp WHERE id = $1 RETURNING *)
         SELECT )" +
      channel_message_json_sql(posted_message_fields()) + " FROM m";
  auto updated = tx.fetch_optional(update_sql, {message_id, content, edited_at});
  if (!updated) throw record_missing_error("ChannelMessage");
  return parse_db_json(updated->text(0));
}

bool delete_channel_message_row(const AppState& state, const std::string& message_id) {
  return sql_exec(state, R"(DELETE FROM "ChannelMessage" WHERE id = $1)", {message_id}).affected() != 0;
}

}  // namespace kovra
