// Project screenshots: the gallery's routes (list, add, change the caption, delete).
#include "hub/screenshots.h"

// The width must be defined before pcre2.h is included; 8 makes names such as pcre2_compile stand
// for the 8-bit functions, which fits the byte strings passed to them here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/js.h"
#include "core/query.h"
#include "core/response.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "hub/hub_routes.h"
#include "messages/message_store.h"
#include "stream/emit.h"
#include "text/local_time.h"
#include "text/time.h"
#include "uploads/uploads.h"

#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::int64_t DEFAULT_PAGE = 60;
constexpr std::int64_t MAX_PAGE = 200;
// A double, because the sides are compared as the doubles number_value returns.
constexpr double MAX_SIDE = 7680;
constexpr std::size_t MAX_CAPTION = 500;
// 365 days: 365 * 86,400,000 ms. With the five minutes of FUTURE_WINDOW_MS this bounds the times
// parse_taken_at accepts around the current one.
constexpr std::int64_t PAST_WINDOW_MS = 31'536'000'000;
constexpr std::int64_t FUTURE_WINDOW_MS = 300'000;
constexpr std::int64_t DAY_MS = 86'400'000;

// The image paths a screenshot may name, compiled once on first use.
class ScreenshotPathPattern {
 public:
  ScreenshotPathPattern() {
    static constexpr std::string_view SOURCE = R"((?i)^/uploads/[a-f0-9-]{36}\.(png|jpe?g|webp)$)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_DOLLAR_ENDONLY ties $ to the very end of the text; without it a path ending in ".png"
    // plus a newline would match too.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(SOURCE.data()), SOURCE.size(), PCRE2_DOLLAR_ENDONLY, &error,
                          &offset, nullptr);
    // JIT only speeds matching up. Its result may be ignored, since pcre2_match falls back to the
    // interpreter when there is no JIT code.
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~ScreenshotPathPattern() { pcre2_code_free(code_); }
  // The object owns code_, so a copy would free the same pattern twice.
  ScreenshotPathPattern(const ScreenshotPathPattern&) = delete;
  ScreenshotPathPattern& operator=(const ScreenshotPathPattern&) = delete;

  // The match data is created per call, so the shared pattern itself is not written to while
  // matching. No match and a matching error are both negative codes and both give false, as does a
  // pattern that failed to compile.
  bool matches(std::string_view subject) const {
    if (!code_) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) throw std::bad_alloc();
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

bool is_screenshot_path(std::string_view text) {
  // A function-local static is initialised once even when several threads arrive together.
  static const ScreenshotPathPattern SCREENSHOT_PATH_PATTERN;
  return SCREENSHOT_PATH_PATTERN.matches(text);
}

// Callers must have checked that the value is a number. Integers beyond 2^53 can lose their last
// digits in the double.
double number_value(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// A number without a fraction, at least `minimum`.
bool is_whole_number(const json::Value* v, double minimum) {
  // 3 and 3.0 pass, 3.5 fails because its floor is 3, and an absent member fails. There is no
  // upper bound here: the caller checks that separately.
  if (!v || !v->is_number()) return false;
  const double d = number_value(*v);
  return std::isfinite(d) && std::floor(d) == d && d >= minimum;
}

bool is_optional_text(const json::Value* v) { return !v || v->is_null() || v->is_string(); }

// C++ division truncates toward zero, which would move times before 1970 forward. For a = -1 and b
// = 1000 the quotient is 0, the remainder is not zero and the signs differ, so the result becomes
// -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// --- the date forms of parse_taken_at ----------------------------------------------------------

// A cursor over the text in the manner of strftime-style parsing: numbers of 1 to `width` digits,
// a year of up to four digits or with a sign, literals as they stand.
struct FormReader {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i == s.size(); }
  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // Stops after `width` digits and leaves the rest unread, so "123" with width 2 gives 12 and the
  // literal expected next fails on the 3. No digit at all gives nullopt. The widths used here, 9
  // at most, cannot overflow the sum.
  std::optional<std::int64_t> number(std::size_t width) {
    std::size_t start = i;
    std::int64_t value = 0;
    while (i < s.size() && i - start < width && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return value;
  }
  std::optional<std::int64_t> year() {
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const bool negative = s[i++] == '-';
      auto v = number(9);
      // A signed year may have up to nine digits; a tenth is refused here. An unsigned year needs
      // no such test: "12024-01-01" reads as 1202 and then fails on the '-' that date() expects.
      if (!v || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;
      return negative ? -*v : *v;
    }
    return number(4);
  }
  // "%Y-%m-%d" as days since 1970-01-01.
  std::optional<std::int64_t> date() {
    auto y = year();
    if (!y || !literal('-')) return std::nullopt;
    auto m = number(2);
    if (!m || !literal('-')) return std::nullopt;
    auto d = number(2);
    // The calendar's range ends well before the counts overflow.
    if (!d || *y < -262143 || *y > 262142 || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
    // The day has only been checked from below, so it may lie past the end of the month. Comparing
    // with the first day of the next month catches that without a table of month lengths:
    // 2023-02-29 lands on 1 March and is refused, while 2024-02-29 comes before it.
    const std::int64_t days = platform::text::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
    // December has no month 13, so its limit is 1 January of the next year.
    const auto next_month = *m == 12 ? platform::text::days_from_civil(*y + 1, 1, 1)
                                     : platform::text::days_from_civil(*y, static_cast<unsigned>(*m + 1), 1);
    if (days >= next_month) return std::nullopt;
    return days;
  }
};

// "%Y-%m-%d": midnight UTC of that day.
std::optional<std::int64_t> bare_date_millis(std::string_view text) {
  FormReader r{text};
  auto days = r.date();
  // Text left after the day means another form, such as one with a time, which wall_clock_millis
  // tries next.
  if (!days || !r.at_end()) return std::nullopt;
  return *days * DAY_MS;
}

// "%Y-%m-%dT%H:%M:%S%.f" or "%Y-%m-%dT%H:%M" as a wall-clock reading.
std::optional<std::int64_t> wall_clock_millis(std::string_view text) {
  FormReader r{text};
  auto days = r.date();
  if (!days || !r.literal('T')) return std::nullopt;
  auto hour = r.number(2);
  if (!hour || !r.literal(':')) return std::nullopt;
  auto minute = r.number(2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  std::int64_t second = 0;
  std::int64_t millis = 0;
  // The seconds are optional: a text that ends after the minutes keeps second and millis at zero.
  if (!r.at_end()) {
    if (!r.literal(':')) return std::nullopt;
    auto s = r.number(2);
    if (!s || *s > 60) return std::nullopt;  // :60 is a leap second: the next second's first moment
    second = *s;
    if (r.literal('.')) {
      const std::size_t start = r.i;
      while (!r.at_end() && r.s[r.i] >= '0' && r.s[r.i] <= '9') {
        // Digits after the third are read but dropped, so ".123999" gives 123 and is not rounded
        // up.
        if (r.i - start < 3) millis = millis * 10 + (r.s[r.i] - '0');
        ++r.i;
      }
      // A point with no digit after it is refused.
      if (r.i == start) return std::nullopt;
      // Pads a short fraction to three digits: ".5" leaves millis at 5, the loop runs for n = 1
      // and 2, and the result is 500.
      for (std::size_t n = r.i - start; n < 3; ++n) millis *= 10;
    }
    if (!r.at_end()) return std::nullopt;
  }
  // 01:02:03.5 adds ((1 * 60 + 2) * 60 + 3) * 1000 + 500 = 3,723,500 ms to the day. The zone is
  // not applied here; parse_taken_at does that.
  return *days * DAY_MS + ((*hour * 60 + *minute) * 60 + second) * 1000 + millis;
}

// --- handlers ----------------------------------------------------------------------------------

std::string text_member(const json::Value& value, const char* key) {
  // Absent and non-text members both read as the empty text.
  const json::Value* v = find_member(value, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// String() of a member, where every falsy value (absent, null, false, 0, "") is the empty text.
std::string truthy_string(const json::Value& object, const char* key) {
  const json::Value* v = find_member(object, key);
  return js_truthy(v) ? js_string(*v) : std::string();
}

// The metadata of the upload when it is the caller's PNG, JPEG or WebP image.
std::optional<json::Value> owned_image_meta(const AppState& state, const std::string& upload_path,
                                            const std::string& user_id) {
  // The path has passed the pattern, so what follows "/uploads/" is a plain file name.
  std::optional<std::string> bytes = read_upload_meta(state, std::string_view(upload_path).substr(9));
  // Each failure in this function gives the same nullopt, so the caller's single error does not
  // tell a missing file from someone else's or from a wrong type.
  if (!bytes || !platform::text::valid_utf8(*bytes)) return std::nullopt;
  // Leading byte order marks are skipped so that the JSON parser starts at the value itself.
  std::string_view text = *bytes;
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::optional<json::Value> meta = json::parse(text);
  if (!meta || !meta->is_object()) return std::nullopt;
  if (truthy_string(*meta, "userId") != user_id) return std::nullopt;
  // The type is compared in lower case, so "Image/PNG" is accepted.
  const std::string type = unicode_lower(truthy_string(*meta, "type"));
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") return std::nullopt;
  return meta;
}

// Shared by add and update, which both call it before their first access query.
void check_caption(const json::Value& body) {
  if (!body_text_length_ok(body, "caption", 0, MAX_CAPTION)) throw invalid_field("caption");
}

Response list_screenshots(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f);
  // The returned manage flag is dropped: listing needs membership alone, and the call throws for a
  // caller without it.
  screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  const QueryMap query = query_map(f.request());
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  const std::int64_t limit = read_limit(query_value(query, "limit"), DEFAULT_PAGE, MAX_PAGE);
  const std::string* taker = query_value(query, "userId");
  // A null parameter switches its filter off, so one statement serves the list with and without a
  // taker or a cursor. Rows run from the newest takenAt down, with createdAt settling ties, and a
  // cursor admits rows strictly before its time. The table alias must be x because
  // screenshot_json_sql names its columns through it.
  static const std::string sql = join_sql({"SELECT ", screenshot_json_sql(), R"( FROM "ProjectScreenshot" x
      WHERE x."projectId" = $1 AND ($2::text IS NULL OR x."userId" = $2::text)
        AND ($3::timestamp IS NULL OR x."takenAt" < $3::timestamp)
      ORDER BY x."takenAt" DESC, x."createdAt" DESC LIMIT $4::bigint)"});
  // An empty userId counts as absent and is bound as null, which lists the screenshots of all
  // takers.
  const auto rows =
      sql_all(state, sql, {path.project_id, taker && !taker->empty() ? pg::Param(*taker) : pg::Param(), before, limit});
  return json_ok(parse_db_json_rows(rows));
}

Response add_screenshot(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f);
  const json::Value& body = f.body;
  // These pointers refer into f.body and are null when the member is absent.
  const json::Value* upload_path = find_member(body, "uploadPath");
  const json::Value* width = find_member(body, "width");
  const json::Value* height = find_member(body, "height");
  const json::Value* size = find_member(body, "size");
  const json::Value* release_id = find_member(body, "releaseId");
  if (!upload_path || !upload_path->is_string()) throw invalid_field("uploadPath");
  if (!is_whole_number(width, 1)) throw invalid_field("width");
  if (!is_whole_number(height, 1)) throw invalid_field("height");
  // The size may be absent or null, as the upload's metadata is asked first further down.
  if (size && !size->is_null() && !is_whole_number(size, 0)) throw invalid_field("size");
  check_caption(body);
  if (!is_optional_text(release_id)) throw invalid_field("releaseId");
  // Only the type is checked. Text that is no usable time is not an error: parse_taken_at replaces
  // it with the current time.
  if (!is_optional_text(find_member(body, "takenAt"))) throw invalid_field("takenAt");

  screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  const std::string& upload = upload_path->get_ref<const std::string&>();
  // This check has to come before owned_image_meta, which cuts off the first nine characters, the
  // length of "/uploads/", and takes the rest as a file name.
  if (!is_screenshot_path(upload)) throw api_error(400, "SCREENSHOT_PATH", "Görüntü yolu geçersiz.");
  // The limit also keeps both sides within the range of int, which the casts in the insert below
  // rely on.
  if (number_value(*width) > MAX_SIDE || number_value(*height) > MAX_SIDE) {
    throw api_error(400, "SCREENSHOT_SIZE", "Görüntü boyutu geçersiz (en çok 7680 px).");
  }
  const std::optional<json::Value> meta = owned_image_meta(state, upload, path.user_id);
  if (!meta) {
    throw api_error(400, "SCREENSHOT_UPLOAD", "Yüklenen dosya bulunamadı ya da sana ait bir görsel değil.");
  }

  // A release id that is unknown or belongs to another project is not refused; the lookup finds no
  // row and the screenshot is stored without a release.
  std::optional<std::string> release;
  if (release_id && release_id->is_string() && !release_id->get_ref<const std::string&>().empty()) {
    if (auto row = sql_one(state, R"(SELECT id FROM "Release" WHERE id = $1 AND "projectId" = $2)",
                           {release_id->get<std::string>(), path.project_id})) {
      release = row->str(0);
    }
  }

  // The stored length when the metadata has one, else the length the client reports.
  double bytes = js_number(find_member(*meta, "size"));
  bool reported = false;
  // A missing or unreadable stored size arrives as NaN. Zero counts as no size as well, so in both
  // cases the client's number is used, and zero if that is absent too.
  if (bytes == 0 || std::isnan(bytes)) {
    bytes = js_number(size);
    reported = true;
    if (std::isnan(bytes)) bytes = 0;
  }
  // Fractions are cut and negatives become 0: a stored 1234.7 gives 1234 and -5 gives 0.
  bytes = std::isnan(bytes) ? 0 : std::max(std::floor(bytes), 0.0);
  // The column is a 32-bit integer, and an infinite value is caught here as well. A number the
  // client sent is reported as its invalid field, one from the stored metadata as an internal
  // error.
  if (bytes > std::numeric_limits<std::int32_t>::max()) {
    if (reported) throw invalid_field("size");
    throw internal_error("size taşması");
  }

  // One reading of the clock serves both columns, so a screenshot without a usable takenAt gets
  // the same takenAt and createdAt.
  const std::int64_t now = now_millis();
  // The inserted row is read back through the CTE named x, so the JSON fragment works on it
  // unchanged and no second query is needed.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectScreenshot" (id, "projectId", "userId", "uploadPath", width, height, size, caption,
                                         "releaseId", "takenAt", "createdAt")
        VALUES ($1, $2, $3, $4, $5::integer, $6::integer, $7::integer, $8, $9, $10::timestamp, $11::timestamp)
        RETURNING *)
      SELECT )",
                                           screenshot_json_sql(), " FROM x"});
  auto row = sql_one(state, sql,
                     {random_uuid_v4(), path.project_id, path.user_id, upload, static_cast<int>(number_value(*width)),
                      static_cast<int>(number_value(*height)), static_cast<long long>(bytes),
                      normalize_caption(find_member(body, "caption")), release,
                      platform::text::utc_sql_millis(parse_taken_at(find_member(body, "takenAt"), now)),
                      platform::text::utc_sql_millis(now)});
  if (!row) throw record_missing_error("ProjectScreenshot");
  json::Value screenshot = parse_db_json(row->text(0));
  // Sent after the insert has returned its row, with the same JSON the caller gets.
  emit_to_project(state, path.organization_id, path.project_id, events::screenshot_added(path.project_id, screenshot));
  return json_response(201, screenshot);
}

Response update_screenshot(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f, "id");
  const json::Value& body = f.body;
  check_caption(body);
  const bool can_manage = screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  // This lookup ties the id to the project in the path. The UPDATE below filters by id alone and
  // depends on it.
  const json::Value stored = require_screenshot(state, path.project_id, path.target_id);
  // The taker may edit their own caption; for anyone else's the manage permission is needed.
  if (text_member(stored, "userId") != path.user_id && !can_manage) {
    throw api_error(404, "PERMISSION_DENIED", "Bu görüntüyü düzenleyemezsin.");
  }
  // A body without "caption" keeps the stored text, while null or a blank caption clears it,
  // because normalize_caption returns nullopt for both.
  std::optional<std::string> caption;
  if (const json::Value* sent = find_member(body, "caption")) {
    caption = normalize_caption(sent);
  } else if (const json::Value* current = find_member(stored, "caption"); current && current->is_string()) {
    caption = current->get<std::string>();
  }
  static const std::string sql =
      join_sql({R"(WITH x AS (UPDATE "ProjectScreenshot" SET caption = $2 WHERE id = $1 RETURNING *) SELECT )",
                screenshot_json_sql(), " FROM x"});
  auto row = sql_one(state, sql, {path.target_id, caption});
  // The row was there a moment ago, so an empty result means it was deleted between the lookup and
  // the update.
  if (!row) throw record_missing_error("ProjectScreenshot");
  json::Value screenshot = parse_db_json(row->text(0));
  emit_to_project(state, path.organization_id, path.project_id,
                  events::screenshot_updated(path.project_id, screenshot));
  return json_ok(screenshot);
}

Response delete_screenshot(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f, "id");
  const bool can_manage = screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  // As in update_screenshot, this confirms the project before the statement below uses the id
  // alone.
  const json::Value stored = require_screenshot(state, path.project_id, path.target_id);
  if (!can_manage && text_member(stored, "userId") != path.user_id) {
    throw api_error(404, "PERMISSION_DENIED", "Bu görüntüyü silemezsin.");
  }
  // When two deletions race, the one that removes no row stops here, so the event is sent once.
  if (sql_exec(state, R"(DELETE FROM "ProjectScreenshot" WHERE id = $1)", {path.target_id}).affected() == 0) {
    throw record_missing_error("ProjectScreenshot");
  }
  emit_to_project(state, path.organization_id, path.project_id,
                  events::screenshot_deleted(path.project_id, path.target_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

// Membership comes first and throws, so permissions are loaded only for a member. The result tells
// whether the caller may change other people's screenshots.
bool screenshot_project_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                               const std::string& user_id) {
  // The membership statement joins the live project of the organization, so it also answers
  // whether that project row exists.
  require_project_member(state, project_id, organization_id, user_id);
  return load_project_access(state, project_id, user_id).has(perm::CHANNEL_MANAGE);
}

// The id and the project must both match, so an id from another project gets the same answer as
// one that does not exist.
json::Value require_screenshot(const AppState& state, const std::string& project_id, const std::string& screenshot_id) {
  static const std::string sql = join_sql(
      {"SELECT ", screenshot_json_sql(), R"( FROM "ProjectScreenshot" x WHERE x.id = $1 AND x."projectId" = $2)"});
  auto row = sql_one(state, sql, {screenshot_id, project_id});
  if (!row) throw api_error(404, "SCREENSHOT_NOT_FOUND", "Ekran görüntüsü bulunamadı.");
  return parse_db_json(row->text(0));
}

// Every query here that returns a screenshot uses this fragment, so a changed key reaches the
// answers, the events and the "userId" and "caption" lookups on stored rows. It expects the row
// under the alias x.
const std::string& screenshot_json_sql() {
  static const std::string sql = join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'userId', x."userId", 'uploadPath', x."uploadPath",
         'width', x.width, 'height', x.height, 'size', x.size, 'caption', x.caption, 'releaseId', x."releaseId",
         'takenAt', )",
       iso_timestamp_sql(R"(x."takenAt")"), ", 'createdAt', ", iso_timestamp_sql(R"(x."createdAt")"), ", 'user', ",
       message_author_json_sql(R"(x."userId")"), ")"});
  return sql;
}

// Follows JavaScript's Number(): null gives 0 but an absent member gives NaN, a difference
// add_screenshot relies on when it picks the size.
double js_number(const json::Value* value) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  if (!value) return NaN;
  switch (value->type()) {
    case json::Value::value_t::null: return 0;
    case json::Value::value_t::boolean: return value->get<bool>() ? 1 : 0;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return number_value(*value);
    case json::Value::value_t::string: return parse_js_number(value->get_ref<const std::string&>()).value_or(NaN);
    case json::Value::value_t::array:
      if (value->empty()) return 0;
      // JavaScript turns an array into text first, so ["12"] gives 12, [] gives 0 and [1,2] gives
      // NaN.
      if (value->size() == 1) return parse_js_number(js_string(value->front())).value_or(NaN);
      return NaN;
    default: return NaN;
  }
}

std::optional<std::string> normalize_caption(const json::Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  const std::string collapsed = collapse_whitespace(js_string(*value), is_text_trim_space);
  // Trimming before the cut keeps outer spaces from using up the limit. The limit counts UTF-16
  // units, so a character outside the basic plane, such as most emoji, takes two.
  std::string caption = truncate_utf16(trim_text(collapsed), MAX_CAPTION);
  // A caption of nothing but whitespace is empty by now and is stored as null.
  if (caption.empty()) return std::nullopt;
  return caption;
}

// Does not report bad input: whatever cannot be read or lies outside the window becomes
// now_millis. The forms are tried from the most exact to the least: a time with its offset, a bare
// date, then a local reading without a zone.
std::int64_t parse_taken_at(const json::Value* value, std::int64_t now_millis) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return now_millis;
  const std::string& text = value->get_ref<const std::string&>();
  std::optional<std::int64_t> millis;
  if (auto micros = read_rfc3339_micros(text)) {
    // Rounded down, so times before 1970 do not shift toward zero.
    millis = floor_div(*micros, 1000);
  } else if (auto date = bare_date_millis(text)) {
    millis = date;
  } else if (auto wall = wall_clock_millis(text)) {
    // Offsets stay within a day, so a reading further out than that lies outside the window
    // whatever the zone says.
    if (*wall >= now_millis - PAST_WINDOW_MS - DAY_MS && *wall <= now_millis + FUTURE_WINDOW_MS + DAY_MS) {
      const platform::text::LocalInstants instants = platform::text::local_wall_instants(*wall);
      // A reading that a clock change repeats or skips does not have exactly one instant; millis
      // then stays empty and the current time is used.
      if (instants.count == 1) millis = instants.earlier;
    }
  }
  // Both limits are inclusive. A time 400 days back or ten minutes ahead is replaced by
  // now_millis, not moved to the nearest limit.
  if (!millis || *millis < now_millis - PAST_WINDOW_MS || *millis > now_millis + FUTURE_WINDOW_MS) return now_millis;
  return *millis;
}

platform::http::Router screenshots_router(const AppState& state) {
  const std::string base = std::string(ORG_PROJECT_PREFIX) + "/screenshots";
  // The "{id}" in the patterns has to match the name the handlers pass to read_hub_path, and the
  // routes whose handlers read f.body are the ones marked json_body().
  RouteTable routes(state);
  routes.get(base, "list_screenshots", list_screenshots).bearer().path();
  routes.post(base, "add_screenshot", add_screenshot).bearer().path().json_body();
  routes.patch(base + "/{id}", "update_screenshot", update_screenshot).bearer().path().json_body();
  routes.del(base + "/{id}", "delete_screenshot", delete_screenshot).bearer().path();
  return routes.build();
}

}  // namespace kovra
