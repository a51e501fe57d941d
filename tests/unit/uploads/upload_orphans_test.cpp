#include "uploads/uploads.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What an earlier run left in the uploads folder: only stored files without their metadata that
// were written before the given time go; metadata, fresh files, other names and other kinds of
// entries stay.
TEST(RemoveUploadOrphans, TakesOnlyOldStoredFilesWithoutMetadata) {
  const fs::path folder = fs::temp_directory_path() / ("upload_orphans_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - 2min;
  const std::string id = "0b0e6f4e-8c1d-4c57-9f1e-2a8f6f1b3c9d";
  const std::string other = "7d1b2a3c-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

  enum Kind { file, folder_entry, link };
  struct Case {
    std::string name;
    Kind kind;
    fs::file_time_type written;
    bool removed;
  };
  const Case cases[] = {
      {id + ".bin", file, old, true},         // a partial write, never given its metadata
      {id + ".PDF", file, now - 30s, false},  // within the last minute: maybe still being written
      {other + ".png", file, old, false},     // complete: its metadata lies beside it
      {other + ".png.json", file, old, false},
      {other, file, old, false},            // stored without extension ...
      {other + ".json", file, old, false},  // ... and its metadata, which has a stored name's form
      {"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f.json", file, old, true},       // a stored JSON upload alone
      {"2c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f.txt.json", file, old, false},  // metadata alone
      {"notlar.txt", file, old, false},                                     // not a name the intake gives
      {"3c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", folder_entry, old, false},
      {"4c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f.bin", link, old, false},
  };
  for (const Case& c : cases) {
    const fs::path path = folder / c.name;
    if (c.kind == file) std::ofstream(path) << "x";
    if (c.kind == folder_entry) fs::create_directory(path);
    if (c.kind == link) fs::create_symlink(folder / "notlar.txt", path);
    if (c.kind != link) fs::last_write_time(path, c.written);
  }

  std::size_t expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  EXPECT_EQ(remove_upload_orphans(folder, now - 1min), expected);
  for (const Case& c : cases) {
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name, ec)), !c.removed) << c.name;
  }
  fs::remove_all(folder);
  EXPECT_EQ(remove_upload_orphans(folder, now), 0u) << "a missing folder";
}

}  // namespace
}  // namespace kovra
