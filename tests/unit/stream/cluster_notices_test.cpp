// The cluster bus's notice catalogue: each kind's line as the other servers read it, every kind
// sent has its one receiver once the modules have added theirs, and the bus refuses a second
// receiver, a kind it receives itself, an unlisted kind and a start with a kind nobody receives.
#include "stream/cluster_notices.h"

#include "app/cluster_steps.h"
#include "core/body.h"
#include "core/state.h"
#include "stream/cluster.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// One notice of every builder, with the line it must be.
struct Written {
  ClusterNotice notice;
  std::string line;
};

std::vector<Written> every_builder() {
  const std::vector<std::string_view> ids = {"u1", "u\"2"};
  const json::Value payload = json_object({{"a", 1}});
  return {
      {ClusterNotice::users("typing", ids, payload), R"(["U","typing",["u1","u\"2"],{"a":1}])"},
      {ClusterNotice::users("typing", ids, std::string_view(R"({"b":[]})")),
       R"(["U","typing",["u1","u\"2"],{"b":[]}])"},
      {ClusterNotice::organization("org:x", "o1", payload), R"(["O","org:x","o1",{"a":1}])"},
      {ClusterNotice::channel_viewers("m", true, "p1", "c1", payload), R"(["V","m","p","p1","c1",{"a":1}])"},
      {ClusterNotice::channel_viewers("m", false, "o1", "c1", payload), R"(["V","m","o","o1","c1",{"a":1}])"},
      {ClusterNotice::disconnect("u1"), R"(["D","u1"])"},
      {ClusterNotice::presence("u1", true), R"(["P","u1",true])"},
      {ClusterNotice::presence("u1", false), R"(["P","u1",false])"},
      {ClusterNotice::user_state("u1", 7, true, std::string_view(R"({"k":"x"})")), R"(["S","u1",7,true,{"k":"x"}])"},
      {ClusterNotice::user_state("u1", 8, false, std::nullopt), R"(["S","u1",8,false,null])"},
      {ClusterNotice::user_state_cleared("u1", 9), R"(["X","u1",9])"},
      {ClusterNotice::rows_rewritten(), R"(["W"])"},
      {ClusterNotice::server_gone("s1"), R"(["G","s1"])"},
      {ClusterNotice::leaving(), R"(["L"])"},
      {ClusterNotice::ban("u1", true), R"(["B",{"userId":"u1","banned":true}])"},
      {ClusterNotice::settings_changed(), R"(["F",null])"},
      {ClusterNotice::directory_changed(), R"(["R",null])"},
      {ClusterNotice::call_room("r1", 3, R"({"s":1})"), R"(["C",{"id":"r1","v":3,"state":{"s":1}}])"},
  };
}

TEST(ClusterNotices, EachBuilderWritesItsKindsLine) {
  std::set<ClusterNoticeKind> built;
  for (const auto& [notice, line] : every_builder()) {
    EXPECT_EQ(notice.line(), line);
    const std::optional<json::Value> parsed = json::parse(notice.line());
    ASSERT_TRUE(parsed && parsed->is_array() && !parsed->empty() && (*parsed)[0].is_string()) << line;
    EXPECT_EQ(cluster_notice_kind((*parsed)[0].get<std::string>()), notice.kind()) << line;
    built.insert(notice.kind());
  }
  // Every listed kind has a builder, and nothing else is a kind.
  EXPECT_EQ(built, std::set<ClusterNoticeKind>(CLUSTER_NOTICE_KINDS.begin(), CLUSTER_NOTICE_KINDS.end()));
  EXPECT_EQ(cluster_notice_kind("Z"), std::nullopt);
  EXPECT_EQ(cluster_notice_kind("UU"), std::nullopt);
  EXPECT_EQ(cluster_notice_kind(""), std::nullopt);
}

TEST(ClusterNotices, EveryKindSentHasAReceiverOnceTheModulesAddTheirs) {
  ClusterBus bus(ClusterBus::Options{});
  EXPECT_FALSE(bus.kinds_without_receiver().empty());
  add_cluster_steps(bus);
  EXPECT_EQ(bus.kinds_without_receiver(), std::vector<ClusterNoticeKind>{});
}

TEST(ClusterNotices, TheBusRefusesAKindInUseUnlistedOrWithoutReceiver) {
  const ClusterBus::Handler none = [](const AppState&, const json::Value&) {};
  ClusterBus bus(ClusterBus::Options{});
  EXPECT_THROW(bus.on(ClusterNoticeKind::users, none), std::logic_error);  // the bus's own
  bus.on(ClusterNoticeKind::ban, none);
  EXPECT_THROW(bus.on(ClusterNoticeKind::ban, none), std::logic_error);  // a second receiver
  EXPECT_THROW(bus.on(static_cast<ClusterNoticeKind>('Z'), none), std::logic_error);
  // Refused before it reaches for the database (there is none).
  EXPECT_THROW(bus.start(AppState{}), std::logic_error);
}

}  // namespace
}  // namespace kovra
