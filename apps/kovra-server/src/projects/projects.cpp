// Projects: creation with default roles and channels, update and the channel tree.
#include "projects/projects.h"

#include "access/perm.h"
#include "access/scope.h"
#include "core/body.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/invite_code.h"
#include "core/utf8.h"
#include "instance/server_permissions.h"
#include "projects/activity.h"
#include "projects/channel_standing.h"
#include "projects/channel_store.h"
#include "projects/project_rules.h"
#include "projects/project_store.h"
#include "stream/emit.h"
#include "uploads/uploads.h"

#include <unordered_set>

namespace kovra {

namespace {

// The slug the new project takes: the requested one, else the first free "<base cut to 36>-N"
// for N = 2..998, else the one with 999.
std::string choose_slug(const AppState& state, const std::string& organization_id, const std::string& base) {
  // The cut keeps room for the suffix: 36 units, the dash and at most three digits make a
  // candidate of no more than 40 UTF-16 units.
  const std::string stem = truncate_utf16(base, 36) + "-";
  // The taken slugs are fetched once for the base and the stem together, so the loop below tests
  // its candidates in memory. With "oyun" and "oyun-2" taken, the answer is "oyun-3".
  const std::unordered_set<std::string> taken = find_taken_slugs(state, organization_id, base, stem);
  if (!taken.count(base)) return base;
  for (int n = 2; n <= 998; ++n) {
    std::string candidate = stem + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
  return stem + "999";
}

}  // namespace

// Walks the fixed table below and inserts each category before its channels. Both callers,
// create_project and load_channel_tree, run it inside their own transaction, so the set appears as
// a whole or not at all.
void create_default_channels(pg::Session& tx, const std::string& project_id, const std::string& created_at) {
  struct Channel {
    const char* name;
    const char* type;
  };
  struct Category {
    const char* name;
    std::vector<Channel> channels;
  };
  // Built on the first call and then shared by all threads, so it must stay const. The order of
  // the entries is the order of the positions: GENEL gets 0, ÇALIŞMA 1 and TOPLANTI 2.
  static const std::vector<Category> categories = {
      {"GENEL", {{"başlangıç", "ANNOUNCEMENT"}, {"genel", "TEXT"}}},
      {"ÇALIŞMA", {{"geliştirme", "TEXT"}, {"geri-bildirim", "FORUM"}}},
      {"TOPLANTI", {{"ekip-odası", "VOICE"}}},
  };
  int category_position = 0;
  for (const auto& category : categories) {
    // The id is made here and not read back from the insert, because the channel rows below need
    // it as their parent.
    std::string category_id = random_uuid_v4();
    insert_category(tx, category_id, category.name, category_position++, project_id);
    // Positions count within one category: "geri-bildirim" gets 1 under ÇALIŞMA, and "ekip-odası"
    // starts at 0 again under TOPLANTI.
    int channel_position = 0;
    for (const auto& channel : category.channels) {
      insert_default_channel(tx, channel.name, channel.type, channel_position++, category_id, created_at);
    }
  }
}

// Checks the caller and the body, chooses the slug, writes all rows in one transaction and only
// then announces the project. Everything that can refuse the request for its caller or its body
// stands before the first insert.
json::Value create_project(const AppState& state, const std::string& organization_id, const std::string& user_id,
                           const json::Value& body) {
  // The right to create projects is checked before the body is read, so a caller without it gets
  // that refusal and not a complaint about a field.
  require_project_creation(state.db, user_id);
  const auto in = ProjectCreation::read(body);
  require_organization_role(state, organization_id, user_id);

  // A valid slug is lower-case ASCII without blanks: trimming and lower-casing leave it as it is.
  const std::string slug = choose_slug(state, organization_id, in.slug);
  const std::string& name = in.name;
  const std::optional<std::string>& description = in.description;
  const std::optional<std::string>& engine = in.engine;
  const std::string& visibility = in.visibility;
  const std::optional<std::string>& category = in.category;
  const std::optional<std::string>& tagline = in.tagline;
  // The id and the time are fixed before the transaction, so the project, its roles, its
  // membership and its channels all carry the same values.
  const std::string project_id = random_uuid_v4();
  const std::string now = utc_now_millis_text();

  std::vector<std::string> everyone_permissions(DEFAULT_EVERYONE_PERMISSIONS.begin(),
                                                DEFAULT_EVERYONE_PERMISSIONS.end());
  // The project row goes in first, because every row after it carries the project's id. An
  // exception from any step leaves the lambda, so the event below is not sent for a creation that
  // failed.
  json::Value project = sql_transaction(state, [&](pg::Transaction& tx) {
    json::Value json = insert_project(tx, NewProject{project_id, name, slug, description, engine, user_id,
                                                     organization_id, now, visibility, category, tagline});
    insert_project_owner(tx, project_id, user_id, now);
    // The everyone role starts with the default permission list, the founder role with whatever
    // list_all_permissions() returns at this moment. The two flags after the colour are set the
    // opposite way round in the two roles.
    insert_project_role(tx, NewProjectRole{organization_id, project_id, "everyone", "Herkes",
                                           "Projedeki herkes bu rolün yetkilerini alır.", "#79818c", true, false,
                                           everyone_permissions, user_id, now});
    insert_project_role(tx, NewProjectRole{organization_id, project_id, "kurucu", "Kurucu",
                                           "Projeyi kuran kişi: tüm yetkiler her zaman açıktır.", "#faa61a", false,
                                           true, list_all_permissions(), user_id, now});
    insert_founder_membership(tx, project_id, user_id, now);
    create_project_invite(tx, generate_invite_code(), project_id, user_id, std::nullopt, std::nullopt);
    create_default_channels(tx, project_id, now);
    return json;
  });
  emit_to_users(state, {user_id}, events::project_created(project));
  return project;
}

// Permissions are checked in two stages: base_permission admits the caller, then need() asks for a
// further key for certain fields. Description, cover, icon and default channel need no more than
// the base. All checks run before the single write, so one forbidden or invalid field leaves the
// whole project unchanged.
json::Value update_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, const json::Value& body, PermKey base_permission) {
  auto in = ProjectUpdate::read(body);

  require_organization_role(state, organization_id, user_id);
  const ProjectAccess access =
      require_project_member_permission(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id),
                                        base_permission);
  auto need = [&](PermKey key) {
    if (!access.has(key)) throw build_permission_denied_error(key);
  };

  if (in.name) need(perm::ORGANIZATION_MANAGE);
  // The "_sent" flags tell that a field was present, whatever its value, so the permission is also
  // needed to switch the library off.
  if (in.library_sent) need(perm::RELEASE_PUBLISH);
  if (in.visibility || in.category_sent || in.tagline_sent) need(perm::ORGANIZATION_MANAGE);

  std::optional<std::string> cover_path;
  std::optional<std::string> icon_path;
  // The pairs hold pointers, so the loop fills the two variables above although each pair is a
  // copy. An absent field is passed over, an invalid URL ends the request with 404, and any other
  // kind than a path leaves the path empty.
  for (auto [url, path] : {std::pair{&in.cover, &cover_path}, std::pair{&in.icon, &icon_path}}) {
    if (!*url) continue;
    if ((*url)->kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    if ((*url)->kind == UploadUrl::Kind::path) *path = (*url)->path;
  }
  // Only a field that named a path has a file to check. The numbers are 15 * 1024 * 1024 for the
  // cover and 8 * 1024 * 1024 for the icon.
  if (cover_path) check_image_upload(state, *cover_path, 15728640);
  if (icon_path) check_image_upload(state, *icon_path, 8388608);

  // A default channel sent without an id skips this lookup but still counts as a change through
  // default_channel_sent.
  if (in.default_channel_id && !live_channel_in_project(state, *in.default_channel_id, project_id)) {
    throw channel_not_found();
  }

  // False when the body held none of the known fields. A new field has to be added here as well as
  // to the changes below.
  const bool writes = in.name || in.library_sent || in.description_sent || in.cover || in.icon ||
                      in.default_channel_sent || in.category_sent || in.tagline_sent || in.visibility;
  ProjectChanges changes;
  changes.library = in.library_sent;
  changes.library_enabled = in.library_enabled;
  changes.description = in.description_sent;
  changes.new_description = std::move(in.description);
  // The flag and the path travel separately: flag set with an empty path means the cover was sent
  // but names no file, while a clear flag means it was not sent.
  changes.cover = in.cover.has_value();
  changes.cover_path = std::move(cover_path);
  changes.icon = in.icon.has_value();
  changes.icon_path = std::move(icon_path);
  changes.default_channel = in.default_channel_sent;
  changes.default_channel_id = std::move(in.default_channel_id);
  changes.writes = writes;
  changes.name = std::move(in.name);
  changes.visibility = std::move(in.visibility);
  changes.category = in.category_sent;
  changes.new_category = std::move(in.category);
  changes.tagline = in.tagline_sent;
  changes.new_tagline = std::move(in.tagline);
  json::Value project = update_project_row(state, project_id, changes);
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id), events::project_updated(project));
  return project;
}

// Reads the layout, filters the channels by what the caller may view, counts their unread messages
// and writes the JSON in one pass. The rows, channel_ids, shown and counts all keep the same
// order, and the writing loop depends on that.
std::string load_channel_tree(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& user_id) {
  require_organization_role(state, organization_id, user_id);
  require_project_member(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id));
  // One row per channel, with its category in columns 0 to 3 (id, name, position, live) and the
  // channel in 4 to 8 (id, name, topic, type, position). Column 4 is null when the row has no
  // channel.
  std::vector<pg::Row> rows = read_channel_layout(state, project_id);
  if (rows.empty()) {
    // Two first listings may overlap: the project's advisory lock lets one of them lay down the
    // default set; the other counts again under the lock and finds it.
    sql_transaction(state, [&](pg::Transaction& tx) {
      lock_project_layout(tx, project_id);
      if (count_project_categories(tx, project_id) == 0) {
        create_default_channels(tx, project_id, utc_now_millis_text());
      }
    });
    // Read again in either case, whether this call laid down the default set or another one did.
    rows = read_channel_layout(state, project_id);
  }

  std::vector<std::string> channel_ids;
  channel_ids.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row.is_null(4)) channel_ids.push_back(row.str(4));
  }
  const std::unordered_set<std::string> visible =
      filter_visible_channels(state, channel_ids, OrganizationId(organization_id), UserId(user_id));
  std::vector<std::string> shown;  // the channels the caller may view, in order
  for (auto& id : channel_ids) {
    // Moves the id out of channel_ids, which must not be read after this loop. The set of visible
    // ids has no order, so walking channel_ids is what keeps the rows' order.
    if (visible.count(id)) shown.push_back(std::move(id));
  }
  const std::vector<UnreadCount> counts = count_unread_messages(state, shown, user_id);

  std::string body;
  json::Writer out(body);
  out.begin_array();
  std::size_t k = 0;  // the next shown channel
  // The header has no increment: the inner loop moves i past all rows of one category, and always
  // past at least the first, whose id it compares with itself.
  for (std::size_t i = 0; i < rows.size();) {
    const pg::Row& category = rows[i];
    const std::string_view category_id = category.text(0);
    const bool live = category.boolean(3);
    if (live) {
      out.begin_object().key("id").string(category_id).key("name").string(category.text(1)).key("position");
      out.value(category.i64(2)).key("channels").begin_array();
    }
    for (; i < rows.size() && rows[i].text(0) == category_id; ++i) {
      const pg::Row& ch = rows[i];
      // shown is a subsequence of the rows' channels, so comparing with the next shown id is
      // enough. For rows A, B, C and shown A, C, row B differs from C and is skipped, then C
      // matches at k = 1.
      if (ch.is_null(4) || k >= shown.size() || ch.text(4) != shown[k]) continue;
      out.begin_object().key("id").string(ch.text(4)).key("name").string(ch.text(5)).key("topic");
      if (ch.is_null(6)) {
        out.value(nullptr);
      } else {
        out.string(ch.text(6));
      }
      out.key("type").string(ch.text(7)).key("position").value(ch.i64(8));
      // Counts pair with shown channels by index; a channel beyond the end of counts is written
      // with 0.
      out.key("unread").value(k < counts.size() ? counts[k].count : 0).end_object();
      ++k;
    }
    if (live) out.end_array().end_object();
  }
  out.end_array();
  return body;
}

}  // namespace kovra
