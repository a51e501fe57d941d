// Writing a backup archive: the gzip encoder with its fixed header, and the tar writer (GNU and PAX
// headers for long names) that walks folder trees in a fixed order.
#include "ops/backup_tar.h"

#include "ops/text.h"
#include "os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kovra::ops {

namespace {

// Turns folder trees into a tar stream and compresses that stream into one gzip file.
// append_dir_tree recurses through append_tree, which feeds names and metadata to a TarWriter;
// that cuts everything into 512-byte blocks and hands the bytes to its ByteSink. When the sink is
// a GzipFileWriter, its write() updates checksum and length, deflates, and collects the result in
// a small buffer before it reaches the descriptor. Closing has an order: TarWriter::finish()
// first, then GzipFileWriter::finish(), because the end blocks must still pass through the
// compressor.
constexpr std::size_t BLOCK = 512;

// The default argument reads errno at the call, so it suits a system call that has just failed.
// Checks that fail without setting errno pass their own code, as with EINVAL and ELOOP below.
[[noreturn]] void throw_errno(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// write(2) may take fewer bytes than asked, so the loop advances by what was accepted. An
// interrupted call has written nothing and is repeated.
void write_all(int fd, const unsigned char* data, std::size_t size, const fs::path& file) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(file.string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reduces permissions to two cases, so archives do not depend on the umask or owner: a file of
// mode 0600 is stored as 0644, one of 0400 as 0444. A single write bit for anyone is enough to
// count as writable.
unsigned file_mode(const struct stat& info, bool folder) {
  const bool read_only = (info.st_mode & 0222) == 0;
  if (folder) return read_only ? 0555 : 0755;
  return read_only ? 0444 : 0644;
}

}  // namespace

// =============================================================================================
// gzip

GzipFileWriter::GzipFileWriter(const fs::path& file) : file_(file) {
  try {
    pending_ = std::make_unique<platform::os::PendingFile>(file);
  } catch (const fs::filesystem_error& e) {
    // Keeps the error code but reports the target path the caller asked for.
    throw std::system_error(e.code(), file.string());
  }
  // The descriptor belongs to pending_; fd_ is only borrowed, and -1 marks the writer as closed to
  // write().
  fd_ = pending_->fd();
  // Raw deflate (negative window bits): the header and trailer are ours.
  if (deflateInit2(&stream_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fd_ = -1;
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "deflateInit2");
  }
  // Set only after deflateInit2 succeeded, so the destructor never ends a stream that was not set
  // up.
  stream_open_ = true;
  crc_ = crc32(0L, Z_NULL, 0);
  put(GZIP_HEADER, sizeof GZIP_HEADER);
}

GzipFileWriter::~GzipFileWriter() {
  if (stream_open_) deflateEnd(&stream_);
}

// Takes bytes that are already in their final form (header, deflate output, trailer). They must
// not touch crc_ or length_, which describe the uncompressed data.
void GzipFileWriter::put(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t n = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, n);
    buffered_ += n;
    p += n;
    size -= n;
    if (buffered_ == sizeof buffer_) flush_buffer();
  }
}

void GzipFileWriter::flush_buffer() {
  if (buffered_ == 0) return;
  write_all(fd_, buffer_, buffered_, file_);
  buffered_ = 0;
}

// Runs deflate until it has nothing more to hand out for this input. Without Z_FINISH, room left
// in `out` proves that; a completely filled `out` may hide more output, so the loop goes round
// again. If that extra round finds nothing, zlib reports Z_BUF_ERROR, which is harmless here,
// hence only Z_STREAM_ERROR throws. With Z_FINISH only Z_STREAM_END ends the loop.
void GzipFileWriter::deflate_step(int flush) {
  unsigned char out[16384];
  for (;;) {
    stream_.next_out = out;
    stream_.avail_out = sizeof out;
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) throw std::system_error(std::make_error_code(std::errc::io_error), "deflate");
    put(out, sizeof out - stream_.avail_out);
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return;
    } else if (stream_.avail_out != 0) {
      return;
    }
  }
}

void GzipFileWriter::write(const void* data, std::size_t size) {
  if (fd_ < 0) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), file_.string());
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // zlib counts in 32-bit units.
    const uInt n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    // The gzip trailer needs the checksum of the plain bytes, so it is taken before compression.
    crc_ = crc32(crc_, p, n);
    length_ += n;
    stream_.next_in = const_cast<Bytef*>(p);
    stream_.avail_in = n;
    deflate_step(Z_NO_FLUSH);
    p += n;
    size -= n;
  }
}

// Call once, after the last write(). The steps depend on each other: the rest of the deflate
// stream, then the trailer, then the buffer, and only then the commit, or the renamed file would
// lack its end.
void GzipFileWriter::finish() {
  stream_.next_in = Z_NULL;
  stream_.avail_in = 0;
  deflate_step(Z_FINISH);
  deflateEnd(&stream_);
  stream_open_ = false;
  unsigned char trailer[8];
  const std::uint32_t crc = static_cast<std::uint32_t>(crc_);
  // The gzip length field is the size modulo 2^32: 5 GiB of input (5368709120) is stored as
  // 1073741824.
  const std::uint32_t isize = static_cast<std::uint32_t>(length_ & 0xFFFFFFFFu);
  // Both numbers are little-endian: 0x01020304 becomes the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
  }
  put(trailer, sizeof trailer);
  flush_buffer();
  // Cleared before the commit, so a later write() throws even when the commit itself fails.
  fd_ = -1;
  try {
    pending_->commit();
  } catch (const fs::filesystem_error& e) {
    throw std::system_error(e.code(), file_.string());
  }
}

// =============================================================================================
// tar fields

void put_tar_number(char* field, std::size_t width, std::int64_t value) {
  // Octal needs width - 1 digits and a terminating NUL.
  const std::size_t digits = width - 1;
  // Each octal digit holds 3 bits. A 12-byte field has 11 digits and so takes values below 2^33 (8
  // GiB). From 21 digits on every non-negative int64 fits, and testing that first keeps the shift
  // below 64 bits.
  const bool fits =
      value >= 0 && (digits >= 21 || static_cast<std::uint64_t>(value) < (std::uint64_t{1} << (3 * digits)));
  if (fits) {
    std::uint64_t v = static_cast<std::uint64_t>(value);
    // Filled from the right, leaving leading zeros: mode 0644 in 8 bytes becomes "0000644" and a
    // NUL.
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  // Base-256: two's complement over the whole field, the first byte flagged.
  std::uint64_t v = static_cast<std::uint64_t>(value);
  const unsigned char fill = value < 0 ? 0xFF : 0x00;
  // The low 8 bytes come from v, bytes further left from the sign fill. In a 12-byte field 8 GiB
  // gives 80, six 00, 02, four 00; -1 gives twelve FF, whose first byte already carries the flag.
  for (std::size_t i = width; i-- > 0;) {
    if (width - 1 - i < 8) {
      field[i] = static_cast<char>(v & 0xFF);
      v >>= 8;
    } else {
      field[i] = static_cast<char>(fill);
    }
  }
  if (value >= 0) field[0] = static_cast<char>(0x80);
}

std::string pax_path_record(std::string_view name) {
  const std::string rest = "path=" + std::string(name) + "\n";
  // The length counts its own digits, so it is refined until it stops changing. A 91-byte name
  // makes `rest` 97 bytes: the guess 99 leads to 97+1+2=100, that to 97+1+3=101, and 101 confirms
  // itself.
  std::size_t length = rest.size() + 2;
  for (;;) {
    const std::size_t next = rest.size() + 1 + std::to_string(length).size();
    if (next == length) break;
    length = next;
  }
  return std::to_string(length) + " " + rest;
}

std::string_view cut_utf8_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves left: "aé" (61 C3 A9) with limit 2 yields "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string member_part(const fs::path& file_name) { return utf8_lossy(file_name.native()); }

// =============================================================================================
// TarWriter

void TarWriter::raw_header(std::string_view name, unsigned mode, std::int64_t mtime, std::uint64_t size, char type,
                           bool gnu) {
  char h[BLOCK];
  std::memset(h, 0, sizeof h);
  // A name over 100 bytes is only a shortened fallback here; member_header has already written the
  // full one.
  const std::string_view stored = cut_utf8_bytes(name, 100);
  std::memcpy(h, stored.data(), stored.size());
  put_tar_number(h + 100, 8, mode);
  put_tar_number(h + 108, 8, 0);
  put_tar_number(h + 116, 8, 0);
  put_tar_number(h + 124, 12,
                 static_cast<std::int64_t>(size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : size));
  put_tar_number(h + 136, 12, mtime);
  h[156] = type;
  if (gnu) {
    std::memcpy(h + 257, "ustar ", 6);
    std::memcpy(h + 263, " ", 2);  // blank and NUL
  } else {
    std::memcpy(h + 257, "ustar", 6);  // with its NUL
    std::memcpy(h + 263, "00", 2);
  }
  // The tar checksum is defined with its own field read as eight blanks, so these go in before
  // summing and every other field must already be set.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // The sum is at most 512 * 255 = 130560, well within six octal digits.
  put_tar_number(h + 148, 7, sum);  // six digits and a NUL ...
  h[155] = ' ';                     // ... and a blank
  sink_.write(h, sizeof h);
}

// Tar content ends on a block boundary: 1000 bytes leave 488 in the last block and get 24 zeros,
// while 1024 bytes get none.
void TarWriter::pad(std::uint64_t size) {
  static const char zeros[BLOCK] = {};
  const std::size_t rest = static_cast<std::size_t>(size % BLOCK);
  if (rest) sink_.write(zeros, BLOCK - rest);
}

void TarWriter::member_header(std::string_view name, unsigned mode, std::int64_t mtime, std::uint64_t size, char type) {
  if (name.size() > 100) {
    // GNU long name: the full name and a NUL as the content of a "././@LongLink" member.
    const std::uint64_t length = name.size() + 1;
    raw_header("././@LongLink", 0644, 0, length, 'L', true);
    sink_.write(name.data(), name.size());
    const char nul = '\0';
    sink_.write(&nul, 1);
    pad(length);
  }
  // Must directly follow the long-name member, which applies to the next header.
  raw_header(name, mode, mtime, size, type, true);
}

// Call it immediately before the member it names, since a PAX 'x' record applies to the member
// that follows. Pure ASCII names write nothing.
void TarWriter::append_pax_path(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
  if (ascii) return;
  const std::string record = pax_path_record(name);
  raw_header("PaxHeader/kovra", 0644, 0, record.size(), 'x', false);
  sink_.write(record.data(), record.size());
  pad(record.size());
}

void TarWriter::append_folder(std::string_view name, const struct stat& info) {
  member_header(name, file_mode(info, true), static_cast<std::int64_t>(info.st_mtim.tv_sec), 0, '5');
}

void TarWriter::append_file(std::string_view name, const fs::path& source) {
  // O_NONBLOCK: a FIFO put in place of the file must not hang the backup at open.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_errno(source.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Type, size and time come from the open descriptor, so they describe the very file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) throw_errno(source.string());
  if (!S_ISREG(info.st_mode)) throw_errno(source.string(), EINVAL);
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  member_header(name, file_mode(info, false), static_cast<std::int64_t>(info.st_mtim.tv_sec), size, '0');

  std::vector<char> buf(65536);
  // Reading stops at the size in the header; bytes appended to a growing file are left out, so the
  // next header still lands where readers expect it.
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(source.string());
    }
    // The header already promised `size` bytes; a file cut short meanwhile cannot be stored.
    if (n == 0)
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              source.string() + ": file shrank while being archived");
    sink_.write(buf.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  pad(size);
}

void TarWriter::finish() {
  static const char zeros[2 * BLOCK] = {};
  sink_.write(zeros, sizeof zeros);
}

// =============================================================================================
// Folder trees

namespace {

using FolderId = std::pair<dev_t, ino_t>;

struct stat stat_following(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw_errno(path.string());
  return info;
}

// `open_folders` holds only the folders between the root and this one, identified by device and
// inode, so a link back to an ancestor is caught whatever its path looks like.
void append_tree(TarWriter& writer, const std::string& name, const fs::path& folder, const struct stat& info,
                 std::set<FolderId>& open_folders) {
  const FolderId id{info.st_dev, info.st_ino};
  if (!open_folders.insert(id).second) throw_errno(folder.string(), ELOOP);

  writer.append_pax_path(name + "/");
  writer.append_folder(name, info);

  // The listing is gathered before recursing, so no directory handle stays open per level. It is
  // sorted because directory_iterator promises no order; comparing bytes puts "B" before "a".
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder), end; it != end; ++it) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

  for (const auto& entry : entries) {
    const std::string member = name + "/" + member_part(entry.filename());
    // Follows links, so a dangling link throws and ends the whole walk.
    const struct stat entry_info = stat_following(entry);
    if (S_ISDIR(entry_info.st_mode)) {
      append_tree(writer, member, entry, entry_info, open_folders);
    } else if (S_ISREG(entry_info.st_mode)) {
      writer.append_pax_path(member);
      writer.append_file(member, entry);
    }
    // Sockets, FIFOs and devices carry no data of the server; they are left out.
  }
  // Dropped on the way out, so two sibling links to the same folder are both archived in full
  // rather than reported as a loop.
  open_folders.erase(id);
}

}  // namespace

void append_dir_tree(TarWriter& writer, const std::string& name, const fs::path& folder) {
  std::set<FolderId> open_folders;
  append_tree(writer, name, folder, stat_following(folder), open_folders);
}

}  // namespace kovra::ops
