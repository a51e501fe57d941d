// Uploads: the stored files and their metadata in the uploads folder, the sweep of orphans, the
// image check of other modules and the uploads router.
#include "access/route_table.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/response.h"
#include "http/runtime.h"
#include "json/json.h"
#include "log/log.h"
#include "ops/read_file.h"
#include "uploads/upload_download.h"
#include "uploads/uploads.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kovra {

namespace fs = std::filesystem;

namespace {

// Writes all of `data` to `fd`; false with errno set when the file took less.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ::ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes all of `data` to a new or replaced file; throws std::system_error naming the file. A
// file that could not be written whole is removed: a partial file would keep the space it took
// (on a full disk, the space that the next upload needs), and nothing ever offers it.
void write_file(const fs::path& file, std::string_view data) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
  int error = write_all(fd, data) ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(file.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
  }
}

// One upload's body: read as it comes by the intake reader, its decoded bytes written straight
// into a new file of the uploads folder, named by a fresh id alone. The file gets its extension
// (by a rename that replaces nothing) and its metadata only once the whole body is read and
// every check passed; a refused or failed intake removes it.
class UploadSink : public http::BodySink, private IntakeOutput, public std::enable_shared_from_this<UploadSink> {
 public:
  UploadSink(fs::path folder, std::string user_id)
      : user_id_(std::move(user_id)), reader_(*this), folder_(std::move(folder)) {
    std::error_code ec;
    id_ = random_uuid_v4();
    fs::create_directories(folder_, ec);
    if (ec) {
      fail(ec.value(), "cannot create " + folder_.string());
      return;
    }
    const fs::path file = folder_ / id_;
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) fail(errno, "cannot create " + file.string());
  }
  ~UploadSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) remove_file();
  }

  bool write(std::string_view bytes) override {
    reader_.feed(bytes);
    return true;
  }

  http::Response finish(http::BodyState state, const std::string&) override {
    http::Response answer = guarded([&] { return conclude(state); });
    if (!kept_) remove_file();  // before the refusal goes out
    return answer;
  }

 private:
  void restart() override {
    if (fd_ < 0) return;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
      fail(errno, "cannot write " + (folder_ / id_).string());
  }

  void append(std::string_view bytes) override {
    if (fd_ >= 0 && error_ == 0 && !write_all(fd_, bytes)) fail(errno, "cannot write " + (folder_ / id_).string());
  }

  void fail(int error, std::string what) {
    if (error_ != 0) return;
    error_ = error;
    error_what_ = std::move(what);
  }

  void remove_file() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (!id_.empty() && !removed_) ::unlink((folder_ / id_).c_str());
    removed_ = true;
  }

  http::Response conclude(http::BodyState state) {
    if (state != http::BodyState::complete) throw api_error(400, "INVALID_BODY", "Gövde okunamadı.");
    const IntakeVerdict verdict = reader_.finish();
    throw_intake_refusal(verdict);
    if (error_ != 0) throw std::system_error(error_, std::generic_category(), error_what_);
    UploadMeta meta{verdict.name, detect_content_type(verdict.head, verdict.name, verdict.declared), verdict.declared,
                    verdict.size, user_id_};
    // The file is closed, named and described on the blocking pool; a failure there is logged and
    // answered with the internal error, and the file goes.
    kept_ = true;
    auto self = shared_from_this();
    return answer_after_blocking<std::string>([self, meta] { return self->place(meta); },
                                              [meta](std::string stored) {
                                                json::Value answer = json::Value::object();
                                                json::append_member(answer, "name", meta.name);
                                                json::append_member(answer, "type", meta.type);
                                                json::append_member(answer, "size", meta.size);
                                                json::append_member(answer, "url", "/uploads/" + stored);
                                                return json_response(201, answer);
                                              });
  }

  // The stored name of the complete file, once its metadata lies beside it.
  std::string place(const UploadMeta& meta) {
    try {
      const int fd = std::exchange(fd_, -1);
      if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + (folder_ / id_).string());
      std::string stored = id_ + stored_extension(meta.name);
      if (stored != id_ &&
          ::renameat2(AT_FDCWD, (folder_ / id_).c_str(), AT_FDCWD, (folder_ / stored).c_str(), RENAME_NOREPLACE) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + (folder_ / stored).string());
      }
      id_ = stored;
      write_file(folder_ / (stored + ".json"), upload_meta_json(meta));
      return stored;
    } catch (...) {
      // Without its metadata the stored file is never offered: it goes too.
      kept_ = false;
      remove_file();
      throw;
    }
  }

  std::string user_id_;
  UploadIntakeReader reader_;
  fs::path folder_;
  std::string id_;  // the file's name in the folder
  int fd_ = -1;
  int error_ = 0;  // the first failure to create or write the file
  std::string error_what_;
  bool kept_ = false;
  bool removed_ = false;
};

http::StreamStart create_upload(Frame& f, const AppState& state) {
  http::StreamStart start;
  start.sink = std::make_shared<UploadSink>(upload_dir(state), f.caller.sub);
  return start;
}

}  // namespace

fs::path upload_dir(const AppState& state) { return fs::path(state.config->upload_dir); }

std::size_t remove_upload_orphans(const fs::path& folder, fs::file_time_type written_before) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> orphans;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    const std::string name = file.filename().string();
    if (!is_stored_upload_name(name)) continue;
    std::error_code probe;
    if (!fs::is_regular_file(it->symlink_status(probe)) || probe) continue;
    // "<id>.json" is also the metadata of a stored file named "<id>" alone.
    if (name.ends_with(".json") && fs::exists(folder / name.substr(0, name.size() - 5), probe)) continue;
    if (fs::exists(folder / (name + ".json"), probe) || probe) continue;
    const auto written = fs::last_write_time(file, probe);
    if (probe || written >= written_before) continue;
    orphans.push_back(file);
  }
  std::size_t removed = 0;
  for (const auto& file : orphans) {
    std::error_code gone;
    if (fs::remove(file, gone)) ++removed;
  }
  return removed;
}

void sweep_upload_orphans(const AppState& state) {
  const auto written_before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  runtime().spawn_blocking([folder = upload_dir(state), written_before] {
    const std::size_t removed = remove_upload_orphans(folder, written_before);
    if (removed > 0) {
      platform::log::info("kovra_server::uploads",
                          "yüklemeler: üst verisi olmayan " + std::to_string(removed) + " dosya silindi");
    }
  });
}

std::optional<std::string> read_upload_meta(const AppState& state, std::string_view name) {
  try {
    return ops::read_whole_file(upload_dir(state) / fs::path(std::string(name) + ".json"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string upload_meta_json(const UploadMeta& meta) {
  json::Value object = json::Value::object();
  json::append_member(object, "name", meta.name);
  json::append_member(object, "type", meta.type);
  json::append_member(object, "declaredType", meta.declared_type);
  json::append_member(object, "size", meta.size);
  json::append_member(object, "userId", meta.user_id);
  return json::write(object);
}

void check_image_upload(const AppState& state, std::string_view url, std::uint64_t max_bytes) {
  constexpr std::string_view PREFIX = "/uploads/";
  if (url.size() < PREFIX.size() || url.substr(0, PREFIX.size()) != PREFIX) return;
  const std::string_view name = url.substr(PREFIX.size());
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return;
  }
  // A name with a NUL byte cannot name a file.
  if (name.find('\0') != std::string_view::npos) return;

  const fs::path folder = upload_dir(state);
  const fs::path file = folder / fs::path(std::string(name));
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return;
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(file, ec) : 0;
  if (ec) return;
  if (size > max_bytes) {
    throw api_error(400, "IMAGE_TOO_LARGE", "Görsel " + std::to_string(max_bytes / 1048576) + " MB sınırını aşıyor.");
  }

  auto text = read_upload_meta(state, name);
  if (!text) return;
  auto meta = platform::json::parse(*text);
  if (!meta || !meta->is_object()) return;
  auto it = meta->find("type");
  if (it == meta->end() || !it->is_string()) return;
  const std::string& type = it->get_ref<const std::string&>();
  if (type.size() < 6 || type.compare(0, 6, "image/") != 0) {
    throw api_error(400, "IMAGE_INVALID", "Yalnız görsel dosyaları kullanılabilir.");
  }
}

platform::http::Router uploads_router(const AppState& state) {
  RouteTable routes(state);
  routes.streamed("POST", "/uploads", "create_upload", create_upload).bearer();
  routes
      .get("/uploads/{id}", "get_upload",
           [](Frame& f, const AppState& app) { return serve_upload(app, f.param("id"), f.request().headers, false); })
      .public_route();
  routes
      .head("/uploads/{id}", "head_upload",
            [](Frame& f, const AppState& app) { return serve_upload(app, f.param("id"), f.request().headers, true); })
      .public_route();
  return routes.build();
}

}  // namespace kovra
