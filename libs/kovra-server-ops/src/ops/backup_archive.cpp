// Reading a backup archive: the gzip decoder fed to libarchive's tar reader, the checks of every
// entry (its name, type and place, the members the archive must hold) before anything is written,
// and the unpacking.
#include "ops/backup_archive.h"

#include "ops/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kovra::ops {

namespace {

[[noreturn]] void throw_archive_errno(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// libarchive converts PAX path records (UTF-8) into the current locale's character set; in the C
// locale non-ASCII names would be lost. The reader's thread uses a UTF-8 character type while an
// archive is open; the process's own locale is not touched.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
    static const locale_t utf8 = [] {
      locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
      return l;
    }();
    if (utf8 != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8);
  }
  ~Utf8ThreadLocale() {
    if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace

// =============================================================================================
// Reader

struct BackupArchiveReader::Impl {
  Utf8ThreadLocale locale;
  fs::path file;
  int fd = -1;
  z_stream stream{};
  bool inflating = false;
  bool stream_end = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(65536);
  std::vector<unsigned char> out = std::vector<unsigned char>(65536);
  std::string error;  // the decoder's failure, for the reader's message
  struct archive* ar = nullptr;

  ~Impl() {
    if (ar) archive_read_free(ar);
    if (inflating) inflateEnd(&stream);
    if (fd >= 0) ::close(fd);
  }

  // The next piece of decoded bytes; empty at the end of the gzip member. Throws on failure.
  std::size_t decode_some() {
    if (stream_end) return 0;
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    while (stream.avail_out == out.size()) {
      if (stream.avail_in == 0) {
        ssize_t n;
        do {
          n = ::read(fd, in.data(), in.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw_archive_errno(file.string());
        if (n == 0) throw std::runtime_error("gzip: unexpected end of file");
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(n);
      }
      const int rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw std::runtime_error(std::string("gzip: ") + (stream.msg ? stream.msg : "invalid compressed data"));
      }
    }
    return out.size() - stream.avail_out;
  }

  static la_ssize_t read_callback(struct archive* a, void* client, const void** buffer) {
    auto* self = static_cast<Impl*>(client);
    try {
      const std::size_t n = self->decode_some();
      *buffer = self->out.data();
      return static_cast<la_ssize_t>(n);
    } catch (const std::exception& e) {
      self->error = e.what();
      archive_set_error(a, EIO, "%s", e.what());
      return -1;
    }
  }

  [[noreturn]] void fail() {
    std::string message = !error.empty() ? error : (archive_error_string(ar) ? archive_error_string(ar) : "");
    if (message.empty()) message = "tar: unreadable archive";
    throw std::runtime_error(message);
  }
};

BackupArchiveReader::BackupArchiveReader(const fs::path& file) : impl_(std::make_unique<Impl>()) {
  impl_->file = file;
  impl_->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl_->fd < 0) throw_archive_errno(file.string());
  // 16 + 15: a gzip wrapper, checked by zlib, and the largest window.
  if (inflateInit2(&impl_->stream, 16 + 15) != Z_OK) throw std::runtime_error("gzip: cannot start the decoder");
  impl_->inflating = true;
  impl_->ar = archive_read_new();
  if (!impl_->ar) throw std::runtime_error("tar: cannot start the reader");
  archive_read_support_format_tar(impl_->ar);
  if (archive_read_open(impl_->ar, impl_.get(), nullptr, &Impl::read_callback, nullptr) != ARCHIVE_OK) impl_->fail();
}

BackupArchiveReader::~BackupArchiveReader() = default;

bool BackupArchiveReader::next(ArchiveMember& member) {
  struct archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(impl_->ar, &entry);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) impl_->fail();

  const char* raw = archive_entry_pathname(entry);
  if (!raw) raw = archive_entry_pathname_utf8(entry);
  member.name = std::string(trim_unicode_ws(utf8_lossy(raw ? raw : "")));
  const auto type = archive_entry_filetype(entry);
  member.directory = type == AE_IFDIR;
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr || type == AE_IFLNK) {
    member.kind = MemberKind::link;
  } else if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
    member.kind = MemberKind::special;
  } else {
    member.kind = MemberKind::ordinary;
  }
  member.mtime = archive_entry_mtime_is_set(entry) ? static_cast<std::int64_t>(archive_entry_mtime(entry)) : 0;
  const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  member.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return true;
}

std::size_t BackupArchiveReader::read(void* buffer, std::size_t size) {
  const la_ssize_t n = archive_read_data(impl_->ar, buffer, size);
  if (n < 0) impl_->fail();
  return static_cast<std::size_t>(n);
}

void BackupArchiveReader::finish() {
  while (impl_->decode_some() > 0) {
  }
}

std::unique_ptr<BackupArchiveReader> open_backup_archive(const fs::path& file) {
  return std::make_unique<BackupArchiveReader>(file);
}

// =============================================================================================
// Names

std::string slash_form(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool unsafe_member_name(std::string_view name) {
  if (!name.empty() && name.front() == '/') return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool allowed_member_name(std::string_view name) {
  return name == "manifest.json" || name == "database.dump" || name == "uploads" || name == "releases" ||
         name.starts_with("uploads/") || name.starts_with("releases/");
}

namespace {

bool below_folders(std::string_view slash_name) {
  return slash_name.starts_with("uploads/") || slash_name.starts_with("releases/");
}

// "uploads" or "releases" itself, trailing slashes aside.
bool is_folder_name(std::string_view slash_name) {
  while (!slash_name.empty() && slash_name.back() == '/') slash_name.remove_suffix(1);
  return slash_name == "uploads" || slash_name == "releases";
}

// The fixed refusal for one recorded member, or none.
std::optional<std::string> refusal(const std::string& name, MemberKind kind, bool directory) {
  const std::string slashed = slash_form(name);
  if (unsafe_member_name(slashed)) return std::string(MSG_ARCHIVE_UNSAFE_PATH);
  // The two folders replace the live ones: anything else in their place would replace a folder
  // with a file.
  if (!allowed_member_name(slashed) || kind == MemberKind::special || (is_folder_name(slashed) && !directory)) {
    return std::string(MSG_ARCHIVE_UNEXPECTED) + slashed;
  }
  return std::nullopt;
}

}  // namespace

// =============================================================================================
// Validation

std::vector<std::string> validate_backup_archive(const fs::path& file, const UnpackSpace& space) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) throw_archive_errno(file.string());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (!S_ISREG(info.st_mode) || size < ARCHIVE_MIN_BYTES || size > ARCHIVE_MAX_BYTES) {
    throw std::runtime_error(std::string(MSG_ARCHIVE_SIZE));
  }

  auto reader = open_backup_archive(file);
  std::vector<std::string> names;
  std::vector<std::pair<MemberKind, bool>> kinds;
  bool link = false;
  ArchiveMember member;
  bool complete = true;
  std::uint64_t total = 0, folders = 0;
  while (reader->next(member)) {
    // Declared sizes are counted before the content is read, so a header that announces more
    // than fits is refused without reading (or inflating) what follows it.
    total += std::min(member.size, UINT64_MAX - total);
    if (below_folders(slash_form(member.name))) folders += std::min(member.size, UINT64_MAX - folders);
    if (total > space.total || folders > space.folders) throw std::runtime_error(std::string(MSG_ARCHIVE_NO_SPACE));
    if (member.kind == MemberKind::link) link = true;
    if (member.name.empty()) continue;
    names.push_back(member.name);
    kinds.emplace_back(member.kind, member.directory);
    if (names.size() > ARCHIVE_MAX_MEMBERS) {
      complete = false;
      break;
    }
  }
  // The rest of the gzip stream carries its checksum; a damaged or cut archive fails here.
  if (complete) reader->finish();

  if (names.empty() || names.size() > ARCHIVE_MAX_MEMBERS) throw std::runtime_error(std::string(MSG_ARCHIVE_COUNT));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (auto message = refusal(names[i], kinds[i].first, kinds[i].second)) throw std::runtime_error(*message);
  }
  if (link) throw std::runtime_error(std::string(MSG_ARCHIVE_LINK));
  bool manifest = false, dump = false;
  for (const auto& name : names) {
    manifest = manifest || name == "manifest.json";
    dump = dump || name == "database.dump";
  }
  if (!manifest || !dump) throw std::runtime_error(std::string(MSG_ARCHIVE_MISSING));
  return names;
}

// =============================================================================================
// Unpacking

void unpack_backup_archive(const fs::path& file, const fs::path& folder) {
  auto reader = open_backup_archive(file);
  ArchiveMember member;
  std::vector<char> buf(65536);
  while (reader->next(member)) {
    if (member.name.empty()) continue;
    if (member.kind == MemberKind::link) throw std::runtime_error(std::string(MSG_ARCHIVE_LINK));
    if (auto message = refusal(member.name, member.kind, member.directory)) throw std::runtime_error(*message);
    const fs::path target = folder / fs::path(slash_form(member.name)).relative_path();
    if (member.directory) {
      fs::create_directories(target);
      continue;
    }
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    // Nothing below the fresh folder is a link (links are refused), so O_NOFOLLOW only guards.
    // Every file is the owner's alone: the dump (password hashes and all), the manifest, and the
    // folders' files, which become the live uploads and releases as the server makes its own.
    const mode_t mode = 0600;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throw_archive_errno(target.string());
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    for (;;) {
      const std::size_t n = reader->read(buf.data(), buf.size());
      if (n == 0) break;
      std::size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(fd, buf.data() + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw_archive_errno(target.string());
        }
        done += static_cast<std::size_t>(w);
      }
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(member.mtime), 0}};
    (void)::futimens(fd, times);
    closer.fd = -1;
    if (::close(fd) != 0) throw_archive_errno(target.string());
  }
  reader->finish();
}

}  // namespace kovra::ops
