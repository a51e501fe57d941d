// The checks a backup archive passes before a restore writes anything. The first byte chooses
// the form of the rest: even, the archive file as it is (gzip decoding included); odd, a tar
// stream that the harness compresses first, so that the tar reader and the member checks get
// the mutations.
#include "backup/backup_test_util.h"
#include "ops/backup_archive.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// One file per fuzzing process, removed at its end.
const std::filesystem::path& archive_path() {
  static const std::filesystem::path p =
      std::filesystem::temp_directory_path() / ("kovra-fuzz-archive-" + std::to_string(::getpid()));
  // Registered after `p` exists, so it runs before `p` goes away.
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove(p, ec);
           }) == 0;
  }();
  (void)cleanup;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes =
      data[0] % 2 == 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1)
                       : backup_test::gzip_bytes(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 1);
  { std::ofstream(archive_path(), std::ios::binary | std::ios::trunc) << bytes; }
  try {
    // A small room, so that the size bound is reached too.
    (void)kovra::ops::validate_backup_archive(archive_path(), kovra::ops::UnpackSpace{1 << 20, 1 << 19});
  } catch (const std::exception&) {
    // a refusal: what the restore would answer
  }
  return 0;
}
