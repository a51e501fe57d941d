#include "files/uploads.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/modules.h"
#include "json/json.h"
#include "lib.h"
#include "os/system.h"

namespace kovra {

namespace fs = std::filesystem;

fs::path upload_dir() {
  if (auto v = platform::os::env_nonempty_text("KOVRA_UPLOAD_DIR")) return fs::path(*v);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path(".kovra-data") / "uploads";
  return cwd / ".kovra-data" / "uploads";
}

std::optional<std::string> read_upload_meta(std::string_view name) {
  try {
    return ops::read_whole_file(upload_dir() / fs::path(std::string(name) + ".json"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void check_image_upload(std::string_view url, std::uint64_t max_bytes) {
  constexpr std::string_view PREFIX = "/uploads/";
  if (url.size() < PREFIX.size() || url.substr(0, PREFIX.size()) != PREFIX) return;
  const std::string_view name = url.substr(PREFIX.size());
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return;
  }
  // A name with a NUL byte cannot name a file.
  if (name.find('\0') != std::string_view::npos) return;

  const fs::path folder = upload_dir();
  const fs::path file = folder / fs::path(std::string(name));
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return;
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(file, ec) : 0;
  if (ec) return;
  if (size > max_bytes) {
    throw api_error(400, "IMAGE_TOO_LARGE",
                    "Görsel " + std::to_string(max_bytes / 1048576) + " MB sınırını aşıyor.");
  }

  auto text = read_upload_meta(name);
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

// Not built yet: no routes.
platform::http::Router uploads_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra
