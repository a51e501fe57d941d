// The routes of hub posts written by hand, and of the members' reviews.
#include "access/route_table.h"
#include "core/body.h"
#include "core/response.h"
#include "hub/hub_routes.h"
#include "hub/hub_rules.h"
#include "hub/hub_store.h"
#include "hub/project_hub.h"

namespace kovra {

// Answers the requests that write a post, edit one, and store the caller's review. The handlers
// take the path and the typed body from the frame, settle access, have the store write the row,
// and then emit a change of "posts" or "reviews". Writing needs the post right, editing needs
// authorship or the manage right, and a review asks for neither.
http::Response create_hub_post(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f);
  const HubPostBody& in = f.checked<HubPostBody>();
  const std::string& content = in.content;
  const PostInput& input = in.extra;
  if (!hub_access(state, path.organization_id, path.project_id, path.user_id).post) {
    throw api_error(404, "PERMISSION_DENIED", "Aktivite yazma yetkin yok.");
  }
  json::Value post = insert_hub_post(state, path.project_id, path.user_id, content, stored_text(input.title),
                                     stored_text(input.cover_url));
  emit_hub_changed(state, path.organization_id, path.project_id, "posts");
  return json_response(201, post);
}

http::Response update_hub_post(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f, "postId");
  const HubPostBody& in = f.checked<HubPostBody>();
  const std::string& content = in.content;
  const PostInput& input = in.extra;
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  // The lookup yields the author's id, which the ownership test below needs, so it cannot be moved
  // after that test.
  const std::string author_id = require_hub_post(state, path.target_id, path.project_id);
  if (author_id != path.user_id && !rights.manage) {
    throw api_error(404, "PERMISSION_DENIED", "Bu gönderiyi düzenleyemezsin.");
  }
  // Content is replaced by each edit, since HubPostBody refuses a body without it; title and cover
  // may be absent.
  std::optional<json::Value> post =
      update_hub_post_row(state, path.target_id, content, column_change(input.title), column_change(input.cover_url));
  // A post deleted since it was found answers as it would a moment later.
  if (!post) require_hub_post(state, path.target_id, path.project_id);
  // Reached when the post is found again although the update returned none.
  if (!post) throw internal_error("ProjectPost");
  emit_hub_changed(state, path.organization_id, path.project_id, "posts");
  return json_ok(std::move(*post));
}

http::Response put_review(Frame& f, const AppState& state) {
  const HubPath path = read_hub_path(f);
  const ReviewBody& in = f.checked<ReviewBody>();
  // The returned rights are left unused on purpose of the rule above: a reviewer needs neither
  // post nor manage.
  hub_access(state, path.organization_id, path.project_id, path.user_id);

  json::Value review = upsert_hub_review(state, path.project_id, path.user_id, in.recommended, in.text);
  emit_hub_changed(state, path.organization_id, path.project_id, "reviews");
  return json_ok(review);
}

}  // namespace kovra
