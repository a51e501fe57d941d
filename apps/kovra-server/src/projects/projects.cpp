// Projects: creation with default roles and channels, update and the channel tree.
#include "projects/projects.h"

#include "access/perm.h"
#include "access/scope.h"
#include "core/body.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/invite_code.h"
#include "core/js.h"
#include "core/trim.h"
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
  const std::string stem = truncate_utf16(base, 36) + "-";
  const std::unordered_set<std::string> taken = find_taken_slugs(state, organization_id, base, stem);
  if (!taken.count(base)) return base;
  for (int n = 2; n <= 998; ++n) {
    std::string candidate = stem + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
  return stem + "999";
}

}  // namespace

void create_default_channels(pg::Session& tx, const std::string& project_id, const std::string& created_at) {
  struct Channel {
    const char* name;
    const char* type;
  };
  struct Category {
    const char* name;
    std::vector<Channel> channels;
  };
  static const std::vector<Category> categories = {
      {"GENEL", {{"başlangıç", "ANNOUNCEMENT"}, {"genel", "TEXT"}}},
      {"ÇALIŞMA", {{"geliştirme", "TEXT"}, {"geri-bildirim", "FORUM"}}},
      {"TOPLANTI", {{"ekip-odası", "VOICE"}}},
  };
  int category_position = 0;
  for (const auto& category : categories) {
    std::string category_id = random_uuid_v4();
    insert_category(tx, category_id, category.name, category_position++, project_id);
    int channel_position = 0;
    for (const auto& channel : category.channels) {
      insert_default_channel(tx, channel.name, channel.type, channel_position++, category_id, created_at);
    }
  }
}

json::Value create_project(const AppState& state, const std::string& organization_id, const std::string& user_id,
                           const json::Value& body) {
  require_project_creation(state.db, user_id);
  fail_first({{"name", required_text_ok(body, "name", 2, 60)},
              {"slug", slug_ok(body)},
              {"description", optional_text_ok(body, "description", 0, 240)},
              {"engine", optional_choice_ok(body, "engine", {"UNITY", "GODOT", "UNREAL", "CUSTOM"})},
              {"visibility", optional_choice_ok(body, "visibility", {"PRIVATE", "PUBLIC"})},
              {"category", is_valid_project_category(find_member(body, "category"))},
              {"tagline", optional_text_ok(body, "tagline", 0, 120)}});
  require_organization_role(state, organization_id, user_id);

  // A valid slug is lower-case ASCII without blanks: trimming and lower-casing leave it as it is.
  const std::string slug = choose_slug(state, organization_id, find_member(body, "slug")->get<std::string>());
  const std::string name(trim_text(find_member(body, "name")->get_ref<const std::string&>()));
  const std::optional<std::string> description = trimmed_or_null(body, "description");
  const std::optional<std::string> engine = string_or_null(body, "engine");
  const std::string visibility = string_or_null(body, "visibility").value_or("PRIVATE");
  std::optional<std::string> category = string_or_null(body, "category");
  if (category && category->empty()) category.reset();
  const std::optional<std::string> tagline = trimmed_or_null(body, "tagline");
  const std::string project_id = random_uuid_v4();
  const std::string now = utc_now_millis_text();

  std::vector<std::string> everyone_permissions(DEFAULT_EVERYONE_PERMISSIONS.begin(),
                                                DEFAULT_EVERYONE_PERMISSIONS.end());
  json::Value project = sql_transaction(state, [&](pg::Transaction& tx) {
    json::Value json = insert_project(tx, NewProject{project_id, name, slug, description, engine, user_id,
                                                     organization_id, now, visibility, category, tagline});
    insert_project_owner(tx, project_id, user_id, now);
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

json::Value update_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, const json::Value& body, PermKey base_permission) {
  const json::Value* name = find_member(body, "name");
  const json::Value* description = find_member(body, "description");
  const json::Value* library = find_member(body, "libraryEnabled");
  const json::Value* visibility = find_member(body, "visibility");
  const json::Value* category = find_member(body, "category");
  const json::Value* tagline = find_member(body, "tagline");
  const json::Value* cover = find_member(body, "coverUrl");
  const json::Value* icon = find_member(body, "iconUrl");
  const json::Value* default_channel = find_member(body, "defaultChannelId");

  bool name_ok = !name || name->is_null() ||
                 (name->is_string() && body_text_length_ok(body, "name", 2, 60) &&
                  !trim_text(name->get_ref<const std::string&>()).empty());
  fail_first({{"name", name_ok},
              {"description", optional_text_ok(body, "description", 0, 4000)},
              {"libraryEnabled", !library || library->is_null() || library->is_boolean()},
              {"visibility", optional_choice_ok(body, "visibility", {"PUBLIC", "PRIVATE"})},
              {"category", is_valid_project_category(category)},
              {"tagline", optional_text_ok(body, "tagline", 0, 120)}});

  require_organization_role(state, organization_id, user_id);
  const ProjectAccess access =
      require_project_member_permission(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id),
                                        base_permission);
  auto need = [&](PermKey key) {
    if (!access.has(key)) throw build_permission_denied_error(key);
  };

  std::optional<std::string> new_name;
  if (name && name->is_string()) {
    new_name = std::string(trim_text(name->get_ref<const std::string&>()));
    need(perm::ORGANIZATION_MANAGE);
  }
  bool library_value = false;
  if (library) {
    need(perm::RELEASE_PUBLISH);
    library_value = library->is_boolean() && library->get<bool>();
  }
  std::optional<std::string> new_visibility;
  if (visibility && visibility->is_string()) new_visibility = visibility->get<std::string>();
  std::optional<std::string> new_category;
  if (category && category->is_string() && !category->get_ref<const std::string&>().empty()) {
    new_category = category->get<std::string>();
  }
  std::optional<std::string> new_tagline = trimmed_or_null(body, "tagline");
  if (new_visibility || category || tagline) need(perm::ORGANIZATION_MANAGE);
  std::optional<std::string> new_description = trimmed_or_null(body, "description");

  std::optional<std::string> cover_path;
  std::optional<std::string> icon_path;
  if (cover) {
    UploadUrl parsed = parse_upload_url(*cover);
    if (parsed.kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    if (parsed.kind == UploadUrl::Kind::path) cover_path = parsed.path;
  }
  if (icon) {
    UploadUrl parsed = parse_upload_url(*icon);
    if (parsed.kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    if (parsed.kind == UploadUrl::Kind::path) icon_path = parsed.path;
  }
  if (cover_path) check_image_upload(state, *cover_path, 15728640);
  if (icon_path) check_image_upload(state, *icon_path, 8388608);

  std::optional<std::string> channel_id;
  if (default_channel && !default_channel->is_null() &&
      !(default_channel->is_string() && default_channel->get_ref<const std::string&>().empty())) {
    std::string text = js_string(*default_channel);
    if (!live_channel_in_project(state, text, project_id)) throw channel_not_found();
    channel_id = std::move(text);
  }

  bool writes =
      new_name || library || description || cover || icon || default_channel || category || tagline || new_visibility;
  ProjectChanges changes;
  changes.library = library != nullptr;
  changes.library_enabled = library_value;
  changes.description = description != nullptr;
  changes.new_description = std::move(new_description);
  changes.cover = cover != nullptr;
  changes.cover_path = std::move(cover_path);
  changes.icon = icon != nullptr;
  changes.icon_path = std::move(icon_path);
  changes.default_channel = default_channel != nullptr;
  changes.default_channel_id = std::move(channel_id);
  changes.writes = writes;
  changes.name = std::move(new_name);
  changes.visibility = std::move(new_visibility);
  changes.category = category != nullptr;
  changes.new_category = std::move(new_category);
  changes.tagline = tagline != nullptr;
  changes.new_tagline = std::move(new_tagline);
  json::Value project = update_project_row(state, project_id, changes);
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id), events::project_updated(project));
  return project;
}

std::string load_channel_tree(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& user_id) {
  require_organization_role(state, organization_id, user_id);
  require_project_member(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id));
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
    if (visible.count(id)) shown.push_back(std::move(id));
  }
  const std::vector<UnreadCount> counts = count_unread_messages(state, shown, user_id);

  std::string body;
  json::Writer out(body);
  out.begin_array();
  std::size_t k = 0;  // the next shown channel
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
      if (ch.is_null(4) || k >= shown.size() || ch.text(4) != shown[k]) continue;
      out.begin_object().key("id").string(ch.text(4)).key("name").string(ch.text(5)).key("topic");
      if (ch.is_null(6)) {
        out.value(nullptr);
      } else {
        out.string(ch.text(6));
      }
      out.key("type").string(ch.text(7)).key("position").value(ch.i64(8));
      out.key("unread").value(k < counts.size() ? counts[k].count : 0).end_object();
      ++k;
    }
    if (live) out.end_array().end_object();
  }
  out.end_array();
  return body;
}

}  // namespace kovra
