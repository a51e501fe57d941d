// The data directory rule shared by the server and the console.
#include "ops/data_dir.h"

#include "os/system.h"

namespace kovra::ops {

std::filesystem::path resolve_data_dir() {
  if (auto dir = platform::os::env("KOVRA_SERVER_DATA_DIR"); dir && !dir->empty()) return *dir;
  return platform::os::known_folder(platform::os::KnownFolder::program_data) / "Kovra";
}

}  // namespace kovra::ops
