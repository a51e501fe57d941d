// The channel a route names, checked for its caller: find_channel, confirm_channel and the
// ChannelStanding of the channel message routes.
#include "projects/channel_standing.h"

#include "access/scope.h"
#include "core/error.h"

namespace kovra {

ApiError channel_not_found() { return api_error(404, "CHANNEL_NOT_FOUND", "Kanal bulunamadı."); }

namespace {

ChannelRef channel_of_lookup(const std::optional<ChannelLookup>& lookup) {
  if (!lookup) throw project_not_found();
  if (!lookup->channel) throw channel_not_found();
  return *lookup->channel;
}

}  // namespace

ChannelRef find_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                        const std::string& channel_id, const std::string& user_id) {
  return channel_of_lookup(lookup_channel(state, organization_id, project_id, channel_id, user_id));
}

ChannelStanding load_channel_standing(const AppState& state, const std::string& organization_id,
                                      const std::string& project_id, const std::string& channel_id,
                                      const std::string& user_id) {
  ChannelStandingRead read = read_channel_standing(state, organization_id, project_id, channel_id, user_id);
  ChannelStanding standing;
  standing.organization_role = std::move(read.organization_role);
  standing.access = std::move(read.access);
  standing.lookup = std::move(read.lookup);
  return standing;
}

ChannelRef ChannelStanding::channel() const { return channel_of_lookup(lookup); }

void ChannelStanding::require_organization() const {
  if (!organization_role) throw organization_not_found();
}

void confirm_channel(const AppState& state, const ChannelAccess& access, const std::string& organization_id,
                     const std::string& project_id, const std::string& channel_id, const std::string& user_id) {
  if (access.project_id != project_id) find_channel(state, organization_id, project_id, channel_id, user_id);
}

}  // namespace kovra
