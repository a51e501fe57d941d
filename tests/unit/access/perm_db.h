// A migrated throw-away database on the cluster of KOVRA_TEST_PG_URL, shared by the tests of one
// suite, with small seeding helpers. Every test seeds its own users, organizations and projects
// under fresh ids, so tests do not see each other's rows.
#pragma once

#include "core/state.h"
#include "pg/pg.h"
#include "support/api_error.h"
#include "support/scratch_db.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::test {

using test_support::error_text;

class PermDb : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Fails every test of the suite when the database could not be set up.
  void SetUp() override {
    ASSERT_TRUE(state_) << "the test database is not available (see the suite's set-up failure)";
  }

  static AppState& state() { return *state_; }
  static platform::pg::Pool& db() { return *state_->db; }

  // Seeding. Ids are fresh UUIDs.
  static std::string user(const std::string& username = "");
  static std::string organization(const std::string& owner_id);
  static void org_member(const std::string& organization_id, const std::string& user_id, const char* role = "MEMBER");
  // A project with its owner (member row 'OWNER'); no roles, categories or channels.
  static std::string project(const std::string& organization_id, const std::string& owner_id,
                             const char* created_at = nullptr);
  static void member(const std::string& project_id, const std::string& user_id, const char* role = "MEMBER",
                     const std::vector<std::string>& allow = {}, const std::vector<std::string>& deny = {});
  static std::string role(const std::string& project_id, const std::string& handle,
                          const std::vector<std::string>& permissions, bool everyone = false, bool founder = false);
  static void give_role(const std::string& role_id, const std::string& user_id);
  static std::string group(const std::string& project_id, const std::string& handle);
  static void join_group(const std::string& group_id, const std::string& user_id);
  static void link(const std::string& role_id, const std::string& group_id);
  static std::string category(const std::string& project_id, int position, bool deleted = false);
  static std::string channel(const std::string& category_id, const std::string& name, int position,
                             bool deleted = false);
  static void override_(const std::string& channel_id, const std::string& type, const std::string& target_id,
                        const std::vector<std::string>& allow, const std::vector<std::string>& deny);
  static void exec(const std::string& sql, const platform::pg::Params& params = {});
  static std::string scalar(const std::string& sql, const platform::pg::Params& params = {});

 private:
  static std::unique_ptr<test_support::ScratchDatabase> database_;
  static std::unique_ptr<AppState> state_;
};

}  // namespace kovra::test
