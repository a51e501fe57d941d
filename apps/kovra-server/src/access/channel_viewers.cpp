// The viewers of a channel among a list of users, worked out by the database in one statement.
#include "access/channel_perm_store.h"
#include "access/perm.h"

#include <algorithm>

namespace kovra {

namespace {

// The viewers as views into `user_ids`; `given_set`, when given, indexes exactly `user_ids`.
// `first` is the project (ViewerProject::given) or the organization (ViewerProject::of_channel).
std::vector<std::string_view> channel_viewers(const AppState& state, ViewerProject project, const std::string& first,
                                              const std::string& channel_id, const std::vector<std::string>& user_ids,
                                              const std::unordered_set<std::string_view>* given_set) {
  // An empty list is answered without a statement.
  if (user_ids.empty()) return {};
  std::vector<std::string_view> out;
  // The size counts repeats: 64 entries take the probing statement, 65 read the viewers of the
  // whole project and filter them here, even if many entries are the same id.
  if (user_ids.size() <= LISTED_MEMBER_LOOKUPS) {
    read_channel_viewers(state, project, true, first, channel_id, user_ids, [&](std::string_view id) {
      if (given_set) {
        // `id` points into the answer row, which is gone once read_channel_viewers returns, so the
        // set's own view is kept instead.
        if (auto it = given_set->find(id); it != given_set->end()) out.push_back(*it);
      } else if (auto it = std::find(user_ids.begin(), user_ids.end(), id); it != user_ids.end()) {
        // A linear search is enough for at most 64 entries; for a repeated id it finds the first
        // copy.
        out.emplace_back(*it);
      }
    });
    return out;
  }
  std::unordered_set<std::string_view> own_set;
  if (!given_set) own_set = std::unordered_set<std::string_view>(user_ids.begin(), user_ids.end());
  const auto& listed = given_set ? *given_set : own_set;
  out.reserve(listed.size());
  // The database answers every viewer of the project here, so ids outside the list are dropped.
  // The result keeps the order of the answer, not that of `user_ids`.
  read_channel_viewers(state, project, false, first, channel_id, user_ids, [&](std::string_view id) {
    if (auto it = listed.find(id); it != listed.end()) out.push_back(*it);
  });
  return out;
}

// Copies the ids, so the result no longer depends on the caller's list.
std::vector<std::string> as_strings(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

}  // namespace

std::vector<std::string> filter_channel_viewers(const AppState& state, const ChannelId& channel_id,
                                                const OrganizationId& organization_id,
                                                const std::vector<std::string>& user_ids) {
  return as_strings(
      channel_viewers(state, ViewerProject::of_channel, organization_id.str(), channel_id.str(), user_ids, nullptr));
}

// The statement takes the project as given and checks neither that the channel is live nor that it
// belongs there; the caller must have settled both.
std::vector<std::string> filter_project_channel_viewers(const AppState& state, const ProjectId& project_id,
                                                        const ChannelId& channel_id,
                                                        const std::vector<std::string>& user_ids) {
  return as_strings(
      channel_viewers(state, ViewerProject::given, project_id.str(), channel_id.str(), user_ids, nullptr));
}

// The views point into `user_ids`, or to the strings behind `listed` when that is given, and those
// must outlive the result. `listed` must hold the same ids as `user_ids`: a short list sends
// `user_ids` to the database, a long one is filtered by the set alone.
std::vector<std::string_view> channel_viewer_views(const AppState& state, const ChannelId& channel_id,
                                                   const OrganizationId& organization_id,
                                                   const std::vector<std::string>& user_ids,
                                                   const std::unordered_set<std::string_view>* listed) {
  return channel_viewers(state, ViewerProject::of_channel, organization_id.str(), channel_id.str(), user_ids, listed);
}

std::vector<std::string_view> project_channel_viewer_views(const AppState& state, const ProjectId& project_id,
                                                           const ChannelId& channel_id,
                                                           const std::vector<std::string>& user_ids,
                                                           const std::unordered_set<std::string_view>* listed) {
  return channel_viewers(state, ViewerProject::given, project_id.str(), channel_id.str(), user_ids, listed);
}

}  // namespace kovra
