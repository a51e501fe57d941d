// The reading half of the backup archive: opening it (our gzip decoder under libarchive's tar
// reader), the checks that refuse unsafe or foreign archives before anything is written, and
// unpacking into a restore's temporary folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct archive;
struct archive_entry;

namespace kovra::ops {

inline constexpr std::string_view MSG_ARCHIVE_SIZE = "Yedek dosyası geçersiz veya desteklenen boyut sınırını aşıyor.";
inline constexpr std::string_view MSG_ARCHIVE_COUNT = "Yedek içeriği geçersiz veya çok fazla dosya içeriyor.";
inline constexpr std::string_view MSG_ARCHIVE_UNSAFE_PATH = "Yedek güvenli olmayan bir dosya yolu içeriyor.";
inline constexpr std::string_view MSG_ARCHIVE_UNEXPECTED = "Yedekte beklenmeyen içerik var: ";
inline constexpr std::string_view MSG_ARCHIVE_LINK = "Sembolik bağlantı içeren yedekler güvenlik nedeniyle yüklenemez.";
inline constexpr std::string_view MSG_ARCHIVE_MISSING = "Yedekte manifest veya veritabanı dökümü eksik.";
inline constexpr std::string_view MSG_ARCHIVE_NO_SPACE = "Yedeğin içeriği hedef diskteki boş alana sığmıyor.";

inline constexpr std::uint64_t ARCHIVE_MIN_BYTES = 64;
inline constexpr std::uint64_t ARCHIVE_MAX_BYTES = 268'435'456'000ull;  // 250 GiB
inline constexpr std::size_t ARCHIVE_MAX_MEMBERS = 2'000'000;

// What a member is, as far as the checks care.
enum class MemberKind { ordinary, link, special };

// One member as the tar reader reports it (long names and PAX records applied).
struct ArchiveMember {
  std::string name;  // the stored name as text (ill-formed UTF-8 replaced), trimmed of white space
  MemberKind kind = MemberKind::ordinary;
  bool directory = false;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;  // the content size the header declares
};

// Room for an archive's content where the restore puts it: `total` for every member (the
// temporary folder), `folders` for the members below uploads and releases (the data directory,
// when it lies on another file system and the folders are copied there).
struct UnpackSpace {
  std::uint64_t total = UINT64_MAX;
  std::uint64_t folders = UINT64_MAX;
};

// An open archive: the file read through a buffer, decoded as one gzip member (CRC and length
// checked), read as a tar stream. Members can be read once, from the start. Errors of the file,
// the gzip stream or the tar stream throw std::runtime_error / std::system_error.
class BackupArchiveReader {
 public:
  explicit BackupArchiveReader(const std::filesystem::path& file);
  ~BackupArchiveReader();
  BackupArchiveReader(const BackupArchiveReader&) = delete;
  BackupArchiveReader& operator=(const BackupArchiveReader&) = delete;

  // The next member; false at the end of the tar stream.
  bool next(ArchiveMember& member);
  // Content of the current member; 0 at its end.
  std::size_t read(void* buffer, std::size_t size);
  // Reads the gzip stream to its end, which checks its CRC and length.
  void finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<BackupArchiveReader> open_backup_archive(const std::filesystem::path& file);

// A member name with every backslash turned into a slash.
std::string slash_form(std::string_view name);
// Absolute, drive-lettered, or with a ".." part.
bool unsafe_member_name(std::string_view slash_name);
// manifest.json, database.dump, uploads, releases, or below uploads/ or releases/.
bool allowed_member_name(std::string_view slash_name);

// Checks the whole archive without writing anything; returns the recorded member names in
// archive order. Throws with the fixed messages above, or the I/O error of the file or reader.
// Beyond links, members that are devices, FIFOs or sockets are refused as unexpected content, and
// so are "uploads" and "releases" when they are not folders. As soon as the sizes the headers
// declare pass `space`, the scan stops with MSG_ARCHIVE_NO_SPACE, before any of that content is
// read.
std::vector<std::string> validate_backup_archive(const std::filesystem::path& file, const UnpackSpace& space = {});

// Writes every member of a validated archive beneath `folder` (which must exist), at the
// member's checked name with slashes. Each member is checked again on the way, so an archive that
// changed since its validation still cannot place links or files outside `folder`.
void unpack_backup_archive(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace kovra::ops
