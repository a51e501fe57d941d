// The publishing routes of releases: publish a draft, make a release the live one of its channel.
#include "core/body.h"
#include "core/response.h"
#include "core/sql.h"
#include "core/utf8.h"
#include "projects/activity.h"
#include "projects/projects.h"
#include "releases/chunk_store.h"
#include "releases/chunk_tasks.h"
#include "releases/release_routes.h"
#include "releases/release_store.h"
#include "stream/emit.h"

namespace kovra::release_routes {

namespace {

// Publishes drafts and moves the live mark of a channel, then announces the result through project
// events, activity records and a hub post. publish_release calls make_release_live itself when the
// channel has no live release yet; set_release_live does so on request for a release that is
// already published. make_release_live checks neither rights nor status, so its callers do that
// first. The hub post is left to the two handlers, because its wording depends on which of them
// ran.
constexpr std::size_t MAX_POST = 4000;

// Narrows the organization's members down to those of the project, builds one record for each and
// hands them over as one batch. The lookups are inside the try as well, because the release has
// already changed in the database when this runs. The actor is not filtered out here.
void notify_release_published(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& actor_id, const std::string& preview) {
  try {
    const std::vector<std::string> members = organization_member_ids(state, organization_id);
    std::vector<NewActivity> records;
    for (const auto& user_id :
         filter_project_members(state, ProjectId(project_id), OrganizationId(organization_id), members)) {
      NewActivity a = new_activity_default();
      a.organization_id = organization_id;
      a.user_id = user_id;
      a.actor_id = actor_id;
      a.kind = "RELEASE";
      a.project_id = project_id;
      a.preview = preview;
      records.push_back(std::move(a));
    }
    create_activity(state, std::move(records));
  } catch (const std::exception&) {
    // The fan-out never fails the request.
  }
}

// The length limit is applied before the insert. If insert_release_post reports that nothing was
// added, no event goes out, so clients are not told to look for a new post.
void post_release_to_hub(const AppState& state, const std::string& organization_id, const std::string& project_id,
                         const std::string& author_id, const std::string& release_id, const std::string& content) {
  if (!insert_release_post(state, project_id, author_id, release_id, truncate_utf16(content, MAX_POST))) return;
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::hub_changed(project_id, "posts"));
}

}  // namespace

// Hand-overs of one channel are serialised by a
// transaction-scoped lock on (project, channel), so that at most one release of it ends live.
json::Value make_release_live(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& project_name, const std::string& release_id,
                              const std::string& actor_id) {
  // The channel has to be known before the transaction starts, because move_live_mark needs it
  // together with the project.
  const std::optional<std::string> found = find_release_channel(state, project_id, release_id);
  if (!found) throw release_not_found();
  const std::string channel = *found;
  const std::string now = utc_now_millis_text();
  sql_transaction(state, [&](pg::Transaction& tx) {
    // A release deleted since the lookup takes the other's unmarking back and answers as a moment
    // later.
    if (!move_live_mark(tx, project_id, channel, release_id, now)) throw release_not_found();
  });
  // Loaded after the transaction so that the event, the activity text and the answer show the new
  // state. Announcing any earlier could tell clients about a change that is then rolled back.
  json::Value release = load_release_json(state, project_id, release_id);
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::release_live(project_id, project_name, release));
  notify_release_published(state, organization_id, project_id, actor_id,
                           project_name + " " + text_member(release, "version") + " (" +
                               text_member(release, "channel") + ") canlıya alındı");
  return release;
}

Response publish_release(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  const ReleaseProject project = require_publisher(state, path);
  const std::vector<std::string> hashes = project_release_chunk_hashes(state, path.project_id, path.release_id);
  // Publishing with a chunk still missing would offer a release that cannot be downloaded in full.
  // The error carries the number of missing chunks as a member besides the text.
  const std::vector<std::string> missing = missing_chunks(hashes);
  if (!missing.empty()) {
    ApiError error = api_error(409, "RELEASE_INCOMPLETE", std::to_string(missing.size()) + " parça henüz yüklenmedi.");
    error.set("missing", static_cast<std::int64_t>(missing.size()));
    throw error;
  }
  const std::string now = utc_now_millis_text();
  // The outcome of the change itself decides. No status is read beforehand that could be out of
  // date by now.
  if (!publish_draft(state, path.project_id, path.release_id, now)) {
    throw api_error(409, "RELEASE_NOT_DRAFT", "Sürüm zaten yayınlanmış.");
  }
  enable_project_library(state, path.project_id, now);
  json::Value release = load_release_json(state, path.project_id, path.release_id);
  const std::string channel = text_member(release, "channel");
  // Has to be asked before make_release_live runs, which would change the answer. The value is
  // used again for the wording of the post.
  const bool channel_has_live = channel_has_live_release(state, path.project_id, channel);
  // Goes out before the live event of make_release_live, so subscribers hear of the publication
  // first.
  emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                  events::release_published(path.project_id, project.name, release));
  const std::string version = text_member(release, "version");
  if (!channel_has_live) {
    // Takes over the reloaded JSON, so that the 201 answer already shows the release as live.
    release =
        make_release_live(state, path.organization_id, path.project_id, project.name, path.release_id, path.user_id);
  } else {
    notify_release_published(state, path.organization_id, path.project_id, path.user_id,
                             project.name + " " + version + " (" + channel + ") yayınlandı");
  }
  std::string post = "🚀 **" + text_member(release, "version") + "** · " + text_member(release, "channel") + " " +
                     (channel_has_live ? "yayınlandı" : "yayınlandı ve canlıya alındı");
  const std::string notes = text_member(release, "notes");
  // The notes follow after a blank line. MAX_POST applies to heading and notes together.
  if (!notes.empty()) post += "\n\n" + notes;
  post_release_to_hub(state, path.organization_id, path.project_id, path.user_id, path.release_id, post);
  return json_response(201, release);
}

Response set_release_live(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  const ReleaseProject project = require_publisher(state, path);
  const std::optional<ReleaseLiveState> row = find_release_live_state(state, path.project_id, path.release_id);
  if (!row) throw release_not_found();
  if (row->status != "PUBLISHED") throw api_error(409, "RELEASE_NOT_PUBLISHED", "Önce sürümü yayınla.");
  // A repeated request gets the same status and the current release, but starts no transaction and
  // sends no event, activity or post.
  if (row->live) return json_response(201, load_release_json(state, path.project_id, path.release_id));
  json::Value release =
      make_release_live(state, path.organization_id, path.project_id, project.name, path.release_id, path.user_id);
  post_release_to_hub(state, path.organization_id, path.project_id, path.user_id, path.release_id,
                      "📡 **" + text_member(release, "version") + "** · " + text_member(release, "channel") +
                          " canlıya alındı — kurulu oyunlar bu sürüme güncelleniyor.");
  return json_response(201, release);
}

}  // namespace kovra::release_routes
