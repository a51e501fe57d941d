// The chunk transfer of the release store: the upload sink that writes a verified chunk into the
// store, and the chunk download with its ranges.
#include "core/body.h"
#include "core/clock.h"
#include "core/header_text.h"
#include "core/ids.h"
#include "core/js.h"
#include "core/response.h"
#include "http/file_stream.h"
#include "releases/chunk_store.h"
#include "releases/chunk_tasks.h"
#include "releases/release_manifest.h"
#include "releases/release_routes.h"
#include "releases/release_store.h"
#include "text/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <openssl/evp.h>

namespace kovra::release_routes {

namespace {

namespace fs = std::filesystem;

ApiError chunk_too_large() { return api_error(413, "CHUNK_TOO_LARGE", "Parça 4 MB sınırını aşıyor."); }

void remove_quietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// SHA-256 as OpenSSL's provider gives it, fetched once (the implicit fetch of EVP_sha256() would
// look it up for every chunk).
const EVP_MD* chunk_digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

// Bytes of a chunk gathered before they are hashed and written: the frames of a body come in
// pieces of a few KiB, and one block makes one write.
constexpr std::size_t CHUNK_BLOCK = 1 << 20;
// A piece at least this large is hashed and written without being gathered first.
constexpr std::size_t CHUNK_DIRECT = std::size_t{64} << 10;

// Takes one chunk's bytes into its own temporary file while counting and hashing them, a block
// at a time; the file enters the store only complete and verified, by a rename.
class ChunkUploadSink : public http::BodySink {
 public:
  ChunkUploadSink(AppState state, std::string hash, std::string release_id, fs::path temp, int fd)
      : state_(std::move(state)),
        hash_(std::move(hash)),
        release_id_(std::move(release_id)),
        temp_(std::move(temp)),
        fd_(fd),
        sha_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(sha_, chunk_digest(), nullptr);
  }
  ~ChunkUploadSink() override {
    close_file();
    EVP_MD_CTX_free(sha_);
    if (!placed_) remove_quietly(temp_);
  }

  bool write(std::string_view bytes) override {
    received_ += bytes.size();
    if (received_ > static_cast<std::uint64_t>(RELEASE_CHUNK_SIZE)) {
      failure_ = Failure::too_large;
      return false;
    }
    // A large piece is hashed and written as it is, after what was gathered before it: the body
    // reader hands over large pieces, and copying them into the block first would only cost time.
    if (bytes.size() >= CHUNK_DIRECT) return (used_ == 0 || flush()) && consume(bytes);
    if (!block_) block_.reset(new char[CHUNK_BLOCK]);  // not zero-filled: every byte is written before it is read
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), CHUNK_BLOCK - used_);
      std::memcpy(block_.get() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
      if (used_ == CHUNK_BLOCK && !flush()) return false;
    }
    return true;
  }

  Response finish(http::BodyState state, const std::string&) override {
    Response answer = guarded([&] { return place(state); });
    if (!placed_) remove_quietly(temp_);  // before the refusal goes out
    return answer;
  }

 private:
  enum class Failure { none, too_large, io };

  bool close_file() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    if (!ok && failure_ == Failure::none) {
      failure_ = Failure::io;
      io_error_ = std::strerror(errno);
    }
    fd_ = -1;
    return ok;
  }

  // Hashes and writes the gathered block; false when the write failed.
  bool flush() {
    const std::string_view gathered(block_.get(), used_);
    used_ = 0;
    return consume(gathered);
  }

  // Hashes and writes the bytes; false when the write failed.
  bool consume(std::string_view left) {
    EVP_DigestUpdate(sha_, left.data(), left.size());
    while (!left.empty()) {
      const ssize_t n = ::write(fd_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = Failure::io;
        io_error_ = std::strerror(errno);
        return false;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Response place(http::BodyState body_state) {
    if (failure_ == Failure::none && body_state == http::BodyState::complete && used_ > 0) flush();
    block_.reset();
    close_file();
    if (failure_ == Failure::too_large || body_state == http::BodyState::too_large) throw chunk_too_large();
    if (failure_ == Failure::io) throw internal_error("chunk upload: " + io_error_);
    if (body_state != http::BodyState::complete) throw api_error(400, "CHUNK_ABORTED", "Yükleme kesildi.");
    if (received_ == 0) throw api_error(400, "CHUNK_EMPTY", "Boş parça gönderilemez.");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha_, digest, &length);
    if (platform::text::hex_lower(digest, length) != hash_) {
      throw api_error(422, "CHUNK_HASH_MISMATCH", "Parça içeriği beklenen özetle uyuşmuyor.");
    }
    std::error_code ec;
    fs::rename(temp_, chunk_path(hash_), ec);
    if (ec) {
      remove_quietly(temp_);
      if (!stat_chunk(hash_)) throw internal_error("CHUNK_WRITE_FAILED");
    }
    placed_ = true;
    schedule_draft_touch(state_.db, release_id_);
    return json_ok(json_object({{"ok", true}, {"hash", hash_}, {"size", static_cast<std::int64_t>(received_)}}));
  }

  AppState state_;
  std::string hash_;
  std::string release_id_;
  fs::path temp_;
  int fd_;
  EVP_MD_CTX* sha_;
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;  // bytes in the block
  std::uint64_t received_ = 0;
  Failure failure_ = Failure::none;
  std::string io_error_;
  bool placed_ = false;
};

constexpr std::int64_t ACCESS_CACHE_MS = 300000;
constexpr std::size_t ACCESS_CACHE_MAX = 50000;

struct AccessCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> expiry;
};

AccessCache& chunk_access_cache() {
  static AccessCache cache;
  return cache;
}

// A chunk that is not there for the caller, whatever the reason (no chunk hash, no release the
// caller may see needs it, its file is gone): 404 CHUNK_NOT_FOUND, one answer for all of them.
ApiError chunk_not_found() { return api_error(404, "CHUNK_NOT_FOUND", "Parça bulunamadı."); }

}  // namespace

http::StreamStart upload_release_chunk(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  const std::string hash = f.param("hash");
  ensure_release_store(state);
  if (!is_chunk_hash(hash)) throw api_error(400, "CHUNK_HASH", "Parça özeti geçersiz.");
  const auto type = f.request().headers.get("content-type");
  if (!type || !is_visible_ascii_or_tab(*type) || type->substr(0, 24) != "application/octet-stream") {
    throw api_error(400, "CHUNK_CONTENT_TYPE", "Parça ham ikili veri olarak gönderilmeli.");
  }
  if (const auto length = f.request().headers.get("content-length"); length && is_visible_ascii_or_tab(*length)) {
    const std::optional<double> declared = parse_js_number(*length);
    if (declared && std::isfinite(*declared) && *declared > static_cast<double>(RELEASE_CHUNK_SIZE)) {
      throw chunk_too_large();
    }
  }
  require_publisher(state, path);
  const std::optional<ReleaseChunkSlot> slot = find_release_chunk_slot(state, path.project_id, path.release_id, hash);
  if (!slot) throw release_not_found();
  if (slot->status != "DRAFT") throw api_error(409, "RELEASE_NOT_DRAFT", "Yayınlanmış sürüme parça eklenemez.");
  if (!slot->listed) {
    throw api_error(404, "CHUNK_NOT_IN_MANIFEST", "Bu parça sürümün manifestinde yok.");
  }
  http::StreamStart start;
  if (stat_chunk(hash)) {
    schedule_draft_touch(state.db, path.release_id);
    start.answer = json_ok(json_object({{"ok", true}, {"hash", hash}, {"existed", true}}));
    return start;
  }
  const fs::path final_path = chunk_path(hash);
  const fs::path temp_dir = release_dir() / "tmp";
  std::error_code ec;
  fs::create_directories(final_path.parent_path(), ec);
  if (!ec) fs::create_directories(temp_dir, ec);
  if (ec) throw internal_error("chunk upload: " + ec.message());
  const fs::path temp = temp_dir / (hash + "." + random_uuid_v4() + ".part");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw internal_error("chunk upload: " + std::string(std::strerror(errno)));
  start.sink = std::make_shared<ChunkUploadSink>(state, hash, path.release_id, temp, fd);
  return start;
}

Response download_release_chunk(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  const std::string& project_id = path.project_id;
  const std::string hash = f.param("hash");
  ensure_release_store(state);
  if (!is_chunk_hash(hash)) throw chunk_not_found();
  const std::string key = project_id + "|" + path.user_id + "|" + hash;
  AccessCache& cache = chunk_access_cache();
  bool hit = false;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.expiry.find(key);
    hit = it != cache.expiry.end() && it->second >= now_millis();
  }
  if (!hit) {
    find_release_project(state, path.organization_id, project_id, path.user_id);
    if (!may_read(release_access(state, project_id, path.user_id))) {
      throw api_error(403, "PERMISSION_DENIED", "Sürüm indirme yetkin yok.");
    }
    if (!chunk_readable_by(state, hash, project_id, path.user_id)) throw chunk_not_found();
    std::lock_guard lock(cache.mutex);
    if (cache.expiry.size() > ACCESS_CACHE_MAX) cache.expiry.clear();
    cache.expiry[key] = now_millis() + ACCESS_CACHE_MS;
  }
  const fs::path file = chunk_path(hash);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw chunk_not_found();
  Response response;
  http::insert_header(response.headers, "accept-ranges", "bytes");
  http::insert_header(response.headers, "content-type", "application/octet-stream");
  http::insert_header(response.headers, "x-content-type-options", "nosniff");
  http::insert_header(response.headers, "cache-control", "private, max-age=31536000, immutable");
  const ByteRange range = select_byte_range(f.request().headers.get("range"), size);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    response.status = 416;
    http::insert_header(response.headers, "content-range", "bytes */" + std::to_string(size));
    return response;
  }
  std::uint64_t start = 0;
  std::uint64_t length = size;
  if (range.kind == ByteRange::Kind::part) {
    response.status = 206;
    start = range.start;
    length = range.end - range.start + 1;
    http::insert_header(response.headers, "content-range",
                        "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
                            std::to_string(size));
  }
  http::insert_header(response.headers, "content-length", std::to_string(length));
  try {
    response.file = http::open_file_range_stream(file.string(), start, length, 65536);
  } catch (const std::system_error& e) {
    throw internal_error(e);
  }
  return response;
}

}  // namespace kovra::release_routes
