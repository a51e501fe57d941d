// The conversation of a direct call's log, created while another connection creates the same
// pair's conversation: the creation that loses reads the winner's row.
#include "calls/call_log_store.h"

#include "access/perm_db.h"
#include "core/ids.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using test::PermDb;

class CallLogStore : public PermDb {};

TEST_F(CallLogStore, ACreationThatLosesARaceReadsTheWinnersConversation) {
  const std::string caller = user();
  const std::string callee = user();
  const std::string organization_id = organization(caller);
  const std::string a = std::min(caller, callee);
  const std::string b = std::max(caller, callee);

  // The winner's conversation, not committed yet: the call log's lookup does not see it, and its
  // creation waits on the winner's unique key.
  const std::string winner = random_uuid_v4();
  platform::pg::Lease other = db().acquire();
  auto tx = other.begin();
  tx->exec(R"(INSERT INTO "DirectConversation" (id, "organizationId", "userAId", "userBId", "updatedAt")
              VALUES ($1, $2, $3, $4, now()))",
           {winner, organization_id, a, b});
  auto found = std::async(std::launch::async, [&] {
    return find_or_create_call_conversation(state(), organization_id, a, b, std::nullopt);
  });
  bool waited = false;
  for (int i = 0; i < 1000 && !waited; ++i) {
    waited = scalar(R"(SELECT count(*) FROM pg_stat_activity
                       WHERE datname = current_database() AND wait_event_type = 'Lock'
                         AND query LIKE 'INSERT INTO "DirectConversation"%')") != "0";
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tx->commit();

  EXPECT_TRUE(waited) << "the creation never waited on the winner's row";
  EXPECT_EQ(found.get(), winner);
  EXPECT_EQ(scalar(R"(SELECT count(*) FROM "DirectConversation" WHERE "organizationId" = $1)", {organization_id}), "1");
}

}  // namespace
}  // namespace kovra
