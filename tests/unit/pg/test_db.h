// A scratch database per test process on the cluster named by KOVRA_TEST_PG_URL.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace pgtest {

// KOVRA_TEST_PG_URL, or empty when it is not set.
std::string admin_url();
// The same server and credentials with another database.
std::string url_for(const std::string& url, const std::string& database);
// This process's database (created on first use with TimeZone 'America/New_York' as its default,
// dropped when the tests end) and its URL.
const std::string& db_name();
std::string db_url();

// Fails each test loudly when the cluster is not configured.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(admin_url().empty()) << "KOVRA_TEST_PG_URL must name a PostgreSQL superuser URL";
  }
};

}  // namespace pgtest
