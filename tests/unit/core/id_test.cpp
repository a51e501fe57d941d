// Typed ids: the permission model and the emit helpers take each id as its own type, so that a
// call with two ids swapped, or with plain strings, does not compile.
#include "core/id.h"

#include "access/perm.h"
#include "stream/emit.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// A requires expression turns a call that does not compile into false, but only when its types are
// template parameters. With the id types written in directly, a wrong call would stop the build.
template <class Organization, class Project>
concept EmitsToProject = requires(const AppState& state, const Organization& organization, const Project& project,
                                  const ServerEvent& event) {
  emit_to_project(state, organization, project, event);
};
template <class Project, class Organization>
concept FiltersProjectMembers = requires(const AppState& state, const Project& project,
                                         const Organization& organization, const std::vector<std::string>& users) {
  filter_project_members(state, project, organization, users);
};
template <class Channel, class Organization, class User>
concept ComputesChannelAccess = requires(const AppState& state, const Channel& channel,
                                         const Organization& organization, const User& user) {
  compute_channel_access(state, channel, organization, user);
};

// Each refusal below needs an accepted call beside it. If the function were renamed or took other
// arguments, every refusal would hold for the wrong reason, and only this kind of line would fail.
static_assert(EmitsToProject<OrganizationId, ProjectId>);
static_assert(!EmitsToProject<ProjectId, OrganizationId>);
static_assert(!EmitsToProject<std::string, std::string>);
static_assert(FiltersProjectMembers<ProjectId, OrganizationId>);
static_assert(!FiltersProjectMembers<OrganizationId, ProjectId>);
static_assert(ComputesChannelAccess<ChannelId, OrganizationId, UserId>);
static_assert(!ComputesChannelAccess<UserId, OrganizationId, ChannelId>);
// One plain string among correct ids is enough to refuse the call.
static_assert(!ComputesChannelAccess<ChannelId, OrganizationId, std::string>);
// Only the implicit conversion is ruled out; writing UserId("b") explicitly is allowed and used
// below.
static_assert(!std::is_convertible_v<std::string, UserId>);
// An id cannot be made from another kind of id even explicitly; the text has to be taken out
// first.
static_assert(!std::is_constructible_v<ProjectId, OrganizationId>);

TEST(TypedId, ComparesAndHashesAsItsText) {
  // The two ids with text b are equal and hash alike, so three entries leave two.
  const std::unordered_set<UserId> users = {UserId("b"), UserId("a"), UserId("b")};
  EXPECT_EQ(users.size(), 2u);
  EXPECT_TRUE(users.contains(UserId("a")));
  EXPECT_FALSE(users.contains(UserId("c")));
  EXPECT_LT(ProjectId("a"), ProjectId("b"));
  EXPECT_EQ(ChannelId("x").str(), "x");
  EXPECT_TRUE(OrganizationId().empty());
}

}  // namespace
}  // namespace kovra
