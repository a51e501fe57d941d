// The routes of project screenshots: the gallery's list, adding one, changing its caption and
// deleting it, with the access checks they share.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/js.h"
#include "core/query.h"
#include "core/response.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "hub/hub_routes.h"
#include "hub/screenshot_rules.h"
#include "hub/screenshot_store.h"
#include "hub/screenshots.h"
#include "stream/emit.h"
#include "text/time.h"
#include "uploads/uploads.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace kovra {

namespace {

using Response = http::Response;

constexpr std::int64_t DEFAULT_PAGE = 60;
constexpr std::int64_t MAX_PAGE = 200;
// ScreenshotDraft holds the sides as doubles, so the bound is a double too. Passing it also keeps
// the later casts to int in range: 7680 is accepted, 7681 refused.
constexpr double MAX_SIDE = 7680;

// --- handlers ----------------------------------------------------------------------------------

std::string text_member(const json::Value& value, const char* key) {
  const json::Value* v = find_member(value, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// String() of a member, where every falsy value (absent, null, false, 0, "") is the empty text.
std::string truthy_string(const json::Value& object, const char* key) {
  // The value is dereferenced only once js_truthy has accepted it, so an absent member gives the
  // empty text.
  const json::Value* v = find_member(object, key);
  return js_truthy(v) ? js_string(*v) : std::string();
}

// The metadata of the upload when it is the caller's PNG, JPEG or WebP image.
std::optional<json::Value> owned_image_meta(const AppState& state, const std::string& upload_path,
                                            const std::string& user_id) {
  // The path has passed the pattern, so what follows "/uploads/" is a plain file name.
  std::optional<std::string> bytes = read_upload_meta(state, std::string_view(upload_path).substr(9));
  // Each failure here returns none, and add_screenshot answers them all with the same
  // SCREENSHOT_UPLOAD error, so the caller does not learn whether the file is missing or belongs
  // to someone else.
  if (!bytes || !platform::text::valid_utf8(*bytes)) return std::nullopt;
  // The view points into `bytes`, which has to stay alive until the parse is done. The loop drops
  // repeated byte order marks as well as a single one.
  std::string_view text = *bytes;
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::optional<json::Value> meta = json::parse(text);
  if (!meta || !meta->is_object()) return std::nullopt;
  // Metadata without a "userId" compares as the empty text, so it does not match a real user id.
  if (truthy_string(*meta, "userId") != user_id) return std::nullopt;
  // Case is folded first, so "IMAGE/PNG" passes. The comparison is exact otherwise: a type with
  // parameters after it is refused.
  const std::string type = unicode_lower(truthy_string(*meta, "type"));
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") return std::nullopt;
  return meta;
}

// Checks access before it reads the query. The filters that are absent travel as empty optionals,
// which screenshot_page turns into conditions that let every row of the project through.
Response list_screenshots(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f);
  screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  const QueryMap query = query_map(f.request());
  const std::optional<std::string> before = read_before_cursor(query_value(query, "before"));
  const std::int64_t limit = read_limit(query_value(query, "limit"), DEFAULT_PAGE, MAX_PAGE);
  const std::string* taker = query_value(query, "userId");
  // An empty "userId" counts as no filter; passed on as it is, it would ask for screenshots whose
  // taker has an empty id.
  const auto rows =
      screenshot_page(state, path.project_id,
                      taker && !taker->empty() ? std::optional<std::string>(*taker) : std::nullopt, before, limit);
  return json_ok(parse_db_json_rows(rows));
}

// The draft has passed ScreenshotDraft::read for its form; what needs the project, the upload or
// the clock is checked here. All checks come before the insert, and the event goes out only after
// it, so a refused request leaves no row and announces nothing.
Response add_screenshot(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f);
  const ScreenshotDraft& in = f.checked<ScreenshotDraft>();
  screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  const std::string& upload = in.upload_path;
  // This has to come before owned_image_meta, which cuts off the first nine characters without
  // looking and takes the rest as a file name.
  if (!is_screenshot_path(upload)) throw api_error(400, "SCREENSHOT_PATH", "Görüntü yolu geçersiz.");
  if (in.width > MAX_SIDE || in.height > MAX_SIDE) {
    throw api_error(400, "SCREENSHOT_SIZE", "Görüntü boyutu geçersiz (en çok 7680 px).");
  }
  const std::optional<json::Value> meta = owned_image_meta(state, upload, path.user_id);
  if (!meta) {
    throw api_error(400, "SCREENSHOT_UPLOAD", "Yüklenen dosya bulunamadı ya da sana ait bir görsel değil.");
  }

  std::optional<std::string> release;
  // A release that is unknown or belongs to another project gives none here, so the screenshot is
  // added without a release and the request does not fail.
  if (in.release_id) release = project_release_id(state, *in.release_id, path.project_id);

  // The stored length when the metadata has one, else the length the client reports.
  double bytes = js_number(find_member(*meta, "size"));
  bool reported = false;
  // A stored size that is absent, null, zero or not numeric gives way to the client's figure.
  // `reported` remembers the source, because it decides which error an excessive size raises.
  if (bytes == 0 || std::isnan(bytes)) {
    bytes = in.reported_size;
    reported = true;
  }
  // Fractions are dropped and negatives become zero: 1234.7 is stored as 1234, -5 as 0.
  bytes = std::isnan(bytes) ? 0 : std::max(std::floor(bytes), 0.0);
  // The insert casts the size to a 32-bit integer, so 2147483647 is the largest that fits. An
  // infinite value is caught here too, before the cast to long long. Too large a figure from the
  // client is a validation error, one from the stored metadata an internal error.
  if (bytes > std::numeric_limits<std::int32_t>::max()) {
    if (reported) throw reported_size_error();
    throw internal_error("size taşması");
  }

  // One clock reading serves both times, so a screenshot without a usable "takenAt" gets the same
  // taken and created time.
  const std::int64_t now = now_millis();
  NewScreenshot added;
  added.project_id = path.project_id;
  added.user_id = path.user_id;
  added.upload_path = upload;
  added.width = static_cast<int>(in.width);
  added.height = static_cast<int>(in.height);
  added.size = static_cast<long long>(bytes);
  added.caption = in.caption;
  added.release_id = release;
  added.taken_at = platform::text::utc_sql_millis(parse_taken_at(&in.taken_at, now));
  added.created_at = platform::text::utc_sql_millis(now);
  json::Value screenshot = insert_screenshot(state, added);
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::screenshot_added(path.project_id, screenshot));
  return json_response(201, screenshot);
}

// Any member who passes the access check can reach the screenshot, but only its taker or a holder
// of the managing permission may change the caption.
Response update_screenshot(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f, "id");
  const ScreenshotCaption& in = f.checked<ScreenshotCaption>();
  const bool can_manage = screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  const json::Value stored = require_screenshot(state, path.project_id, path.target_id);
  if (text_member(stored, "userId") != path.user_id && !can_manage) {
    throw api_error(404, "PERMISSION_DENIED", "Bu görüntüyü düzenleyemezsin.");
  }
  std::optional<std::string> caption;
  // A body without "caption" writes the stored one back. The update therefore still returns the
  // row, and the event and the reply are the same as for a real change.
  if (in.sent) {
    caption = in.caption;
  } else if (const json::Value* current = find_member(stored, "caption"); current && current->is_string()) {
    caption = current->get<std::string>();
  }
  // The update goes by id alone; require_screenshot above is what ties that id to the project in
  // the path.
  std::optional<json::Value> screenshot = update_screenshot_caption(state, path.target_id, caption);
  // A screenshot deleted since it was found answers as it would a moment later.
  if (!screenshot) require_screenshot(state, path.project_id, path.target_id);
  // Reached only when the update found no row and the lookup after it did find one.
  if (!screenshot) throw internal_error("ProjectScreenshot");
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::screenshot_updated(path.project_id, *screenshot));
  // The move comes last because the event above still reads the screenshot.
  return json_ok(std::move(*screenshot));
}

Response delete_screenshot(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f, "id");
  const bool can_manage = screenshot_project_access(state, path.organization_id, path.project_id, path.user_id);
  const json::Value stored = require_screenshot(state, path.project_id, path.target_id);
  if (!can_manage && text_member(stored, "userId") != path.user_id) {
    throw api_error(404, "PERMISSION_DENIED", "Bu görüntüyü silemezsin.");
  }
  // The row was there a moment ago, so a delete that touches nothing means another request removed
  // it in between. Throwing here also keeps a second deletion event from going out.
  if (!delete_screenshot_row(state, path.target_id)) throw record_missing_error("ProjectScreenshot");
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::screenshot_deleted(path.project_id, path.target_id));
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

// Membership is enforced by the call below; the result only tells whether the user may also manage
// other people's screenshots. Callers that ignore it, such as the list, still get the membership
// check.
bool screenshot_project_access(const AppState& state, const std::string& organization_id, const std::string& project_id,
                               const std::string& user_id) {
  // The membership statement joins the live project of the organization, so it also answers
  // whether that project row exists.
  require_project_member(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id));
  return load_project_access(state, ProjectId(project_id), UserId(user_id)).has(perm::CHANNEL_MANAGE);
}

// The lookup includes the project, so an id from another project gets the same 404 as one that
// does not exist.
json::Value require_screenshot(const AppState& state, const std::string& project_id, const std::string& screenshot_id) {
  std::optional<json::Value> screenshot = find_screenshot(state, project_id, screenshot_id);
  if (!screenshot) throw api_error(404, "SCREENSHOT_NOT_FOUND", "Ekran görüntüsü bulunamadı.");
  return std::move(*screenshot);
}

platform::http::Router screenshots_router(const AppState& state) {
  const std::string base = std::string(ORG_PROJECT_PREFIX) + "/screenshots";
  RouteTable routes(state);
  // Each json_body type has to be the one its handler asks for with f.checked, and the "{id}"
  // segment the name that the handler passes to read_hub_path.
  routes.get(base, "list_screenshots", list_screenshots).bearer().path();
  routes.post(base, "add_screenshot", add_screenshot).bearer().path().json_body<ScreenshotDraft>();
  routes.patch(base + "/{id}", "update_screenshot", update_screenshot).bearer().path().json_body<ScreenshotCaption>();
  routes.del(base + "/{id}", "delete_screenshot", delete_screenshot).bearer().path();
  return routes.build();
}

}  // namespace kovra
