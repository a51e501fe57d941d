#include "files/release_store.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace kovra {

namespace {
std::filesystem::path release_dir() {
  const char* v = std::getenv("KOVRA_RELEASE_DIR");
  if (v && *v) return v;
  return "releases";
}
}  // namespace

void ensure_release_store(const AppState&) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    const auto dir = release_dir();
    std::filesystem::create_directories(dir / "chunks", ec);
    if (ec) return;
    std::filesystem::create_directories(dir / "tmp", ec);
    if (ec) return;
    std::filesystem::remove_all(dir / "tmp", ec);
    if (ec) return;
    std::filesystem::create_directories(dir / "tmp", ec);
  });
}

}  // namespace kovra
