// The search indexes' pending lists merged in the background (projects/search_upkeep.h).
#include "projects/search_upkeep.h"

#include "log/log.h"
#include "projects/channel_message_store.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace kovra {

namespace {

// Between two merges: a second of posts, merged at once, is far below the indexes' own limit.
constexpr auto MERGE_PAUSE = std::chrono::seconds(1);
constexpr auto PAUSE_AFTER_FAILURE = std::chrono::seconds(60);

[[noreturn]] void merge_for_ever(std::shared_ptr<pg::Pool> db) {
  for (;;) {
    std::this_thread::sleep_for(MERGE_PAUSE);
    try {
      merge_search_pending_lists(*db);
    } catch (const std::exception& e) {
      platform::log::warn("kovra_server",
                          std::string("mesaj araması dizinlerinin bekleyen kayıtları birleştirilemedi: ") + e.what());
      std::this_thread::sleep_for(PAUSE_AFTER_FAILURE);
    }
  }
}

}  // namespace

void start_search_upkeep(const AppState& state) {
  if (!state.db) return;
  std::thread(merge_for_ever, state.db).detach();
}

}  // namespace kovra
