// attempt(): what a step throws is dropped; a failure is logged once, with its cause.
#include "core/error.h"
#include "core/log_capture.h"
#include "stream/client_event.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(Attempt, LogsWhatItDropsOnceWithItsCause) {
  struct Case {
    const char* name;
    std::function<void()> step;
    bool succeeds;
    const char* level;  // of the one line logged; nullptr: nothing is logged
    const char* cause;
  };
  const Case cases[] = {
      {"a step that passes", [] {}, true, nullptr, ""},
      {"a failure", [] { throw std::runtime_error("bağlantı koptu"); }, false, "WARN", "bağlantı koptu"},
      // a refusal is the step's outcome, not a failure
      {"a refusal", [] { throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı."); }, false, nullptr, ""},
      // the internal error logs its cause when it is made, and attempt adds nothing
      {"an internal error", [] { throw internal_error("sorgu bozuldu"); }, false, "ERROR", "sorgu bozuldu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(attempt(c.step), c.succeeds);
    const std::string text = log.text();
    if (!c.level) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(c.level), std::string::npos) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kovra
