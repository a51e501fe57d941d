// A scratch database per test process on the cluster named by KOVRA_TEST_PG_URL.
#pragma once

#include "support/scratch_db.h"

#include <string>

#include <gtest/gtest.h>

namespace pgtest {

using test_support::admin_url;
using test_support::url_for_database;

// This process's database (created on first use with TimeZone 'America/New_York' as its default,
// dropped when the tests end) and its URL.
const std::string& db_name();
std::string db_url();

// Fails each test loudly when the cluster is not configured.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_THROW(admin_url()); }
};

}  // namespace pgtest
