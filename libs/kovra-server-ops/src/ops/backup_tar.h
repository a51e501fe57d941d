// The writing half of the backup archive: a gzip file encoder with a fixed header, and a tar
// writer (GNU headers, GNU long names, PAX path records) that walks folder trees in a fixed order.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace platform::os {
class PendingFile;
}

namespace kovra::ops {

// Where the tar writer's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const void* data, std::size_t size) = 0;
};

// The ten header bytes of every archive: deflate, no flags, no time, no extra flags, OS 255.
inline constexpr unsigned char GZIP_HEADER[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// One gzip member written to a file: the fixed header, a deflate stream at level 6 and the
// CRC-32/length trailer, through an 8,192-byte output buffer. The file (mode 0600) takes the
// place of whatever `file` held only in finish(), which completes the stream, flushes it to the
// disk and renames it into place; without finish() the destructor drops it and `file` keeps what
// it had. Errors throw std::system_error.
class GzipFileWriter : public ByteSink {
 public:
  explicit GzipFileWriter(const std::filesystem::path& file);
  ~GzipFileWriter() override;
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  void write(const void* data, std::size_t size) override;
  void finish();

 private:
  void deflate_step(int flush);
  void put(const void* data, std::size_t size);
  void flush_buffer();

  std::filesystem::path file_;
  std::unique_ptr<platform::os::PendingFile> pending_;
  int fd_ = -1;
  z_stream stream_{};
  bool stream_open_ = false;
  uLong crc_ = 0;
  std::uint64_t length_ = 0;
  unsigned char buffer_[8192];
  std::size_t buffered_ = 0;
};

// A tar number field of `width` bytes: octal digits and a NUL while the value fits, otherwise the
// GNU base-256 form (first byte with its high bit set, big-endian two's complement).
void put_tar_number(char* field, std::size_t width, std::int64_t value);

// The record "<L> path=<name>\n" whose length L counts itself.
std::string pax_path_record(std::string_view name);

// The first at most `limit` bytes of UTF-8 text, cut back to whole characters.
std::string_view cut_utf8_bytes(std::string_view text, std::size_t limit);

class TarWriter {
 public:
  explicit TarWriter(ByteSink& sink) : sink_(sink) {}

  // A regular file member with the file's metadata (links followed) and content.
  void append_file(std::string_view name, const std::filesystem::path& source);
  // A folder member (no trailing "/") with the given metadata.
  void append_folder(std::string_view name, const struct stat& info);
  // A PAX member "PaxHeader/kovra" carrying the name, when it has any byte of 128 or above.
  void append_pax_path(std::string_view name);
  // The two zero blocks that end the archive.
  void finish();

 private:
  void member_header(std::string_view name, unsigned mode, std::int64_t mtime, std::uint64_t size, char type);
  void raw_header(std::string_view name, unsigned mode, std::int64_t mtime, std::uint64_t size, char type, bool gnu);
  void pad(std::uint64_t size);

  ByteSink& sink_;
};

// Appends `folder` under `name` and everything below it, depth first, entries sorted by the
// bytes of their names; links are followed. A link that leads back to a folder being archived
// fails with ELOOP instead of recursing without end. Errors throw std::system_error or
// std::filesystem::filesystem_error.
void append_dir_tree(TarWriter& writer, const std::string& name, const std::filesystem::path& folder);

// Member name of a file-system name: the bytes as text, ill-formed UTF-8 replaced by U+FFFD.
std::string member_part(const std::filesystem::path& file_name);

}  // namespace kovra::ops
