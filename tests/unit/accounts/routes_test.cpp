/*
 * Registers the direct routes on a real router and dispatches hand-built requests to it, with no
 * socket involved. Each table row pairs a route and a body state with the exact status and text
 * expected back. One router and one state serve all rows, so the rows rely on no request changing
 * what a later one sees. The list of registered patterns is checked last.
 */
#include "signin/signin.h"

#include <memory>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Bodies the HTTP layer could not buffer are answered before anything else but the profile
// update's token check (no database here).
TEST(DirectRoutes, UnbufferedBodiesGetThePlainTextAnswers) {
  AppState state;
  // The third value, "dev", comes back as the version in the /health row, so the two must change
  // together.
  state.config = std::make_shared<AppConfig>(AppConfig{"a", "r", "dev"});
  platform::http::Router router;
  register_direct_routes(router, state);

  struct Case {
    const char* method;
    const char* path;
    http::BodyState body_state;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/auth/login", http::BodyState::too_large, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/auth/register", http::BodyState::too_large, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/setup/admin", http::BodyState::too_large, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/auth/refresh", http::BodyState::failed, 400, "Failed to buffer the request body: connection reset"},
      {"POST", "/auth/logout", http::BodyState::too_large, 413,
       "Failed to buffer the request body: length limit exceeded"},
      // the profile update checks its token before it looks at the body
      {"PATCH", "/auth/profile", http::BodyState::too_large, 401,
       R"({"code":"UNAUTHORIZED","message":"Oturum gerekli."})"},
      {"POST", "/auth/2fa/enable", http::BodyState::too_large, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/auth/2fa/disable", http::BodyState::failed, 400,
       "Failed to buffer the request body: connection reset"},
      {"GET", "/auth/me", http::BodyState::too_large, 401, R"({"code":"UNAUTHORIZED","message":"Oturum gerekli."})"},
      {"GET", "/health", http::BodyState::too_large, 200, R"({"status":"ok","version":"dev"})"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = c.path;
    request.target = c.path;
    request.body_state = c.body_state;
    // Set for every row, but it shows only in the 400 answers, after the fixed prefix; the 413
    // text is the same whatever this holds.
    request.body_error = "connection reset";
    const http::Response response = router.dispatch(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
  const auto patterns = router.patterns();
  // Vector equality compares order and count as well as names, so adding, removing or reordering a
  // route in register_direct_routes means editing this list too.
  const std::vector<std::string> expected = {"/health",          "/setup/status",     "/setup/admin",
                                             "/auth/me",         "/auth/register",    "/auth/login",
                                             "/auth/refresh",    "/auth/logout",      "/auth/2fa/setup",
                                             "/auth/2fa/enable", "/auth/2fa/disable", "/auth/profile"};
  EXPECT_EQ(patterns, expected);
}

}  // namespace
}  // namespace kovra
