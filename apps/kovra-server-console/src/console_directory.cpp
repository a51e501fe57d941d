// The console's server browser settings: the form read into kovra-server.ini's settings, their
// save, and the server icon picked and copied into the data folder.
#include "console.h"
#include "ops/text.h"

#include <system_error>

namespace kovra::console {

namespace fs = std::filesystem;

// Turns the server browser form into ini settings, saves them, and brings a picked icon into the
// data folder. The form is first checked as a whole, giving either complete settings or a refusal
// text, and only complete settings reach the disk. Picking an icon copies the file, writes its
// name into the Icon input and then goes through the same save. Outcomes are shown through
// directory_message, followed by a redraw.
std::variant<ops::IniSettings, std::string> directory_settings_from_form(const ops::IniSettings& current,
                                                                         const InputList& inputs, bool listed,
                                                                         bool private_server) {
  // Starting from the current settings keeps the values this form has no input for.
  ops::IniSettings next = current;
  const std::string name = input_text(inputs, FormField::ServerName);
  next.name = name.empty() ? "Kovra Server" : name;
  next.description = input_text(inputs, FormField::Description);
  next.icon = input_text(inputs, FormField::Icon);
  std::string url = input_text(inputs, FormField::PublicUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  next.public_url = url;
  next.access = private_server ? ops::ServerAccess::private_access : ops::ServerAccess::public_access;
  next.access_code = input_text(inputs, FormField::AccessCode);
  next.directory_list = listed;
  next.turn_urls.clear();
  const std::string turn = get_input_value(inputs, FormField::TurnUrls);
  std::size_t start = 0;
  // Splits at commas and drops pieces that are blank after trimming: "a, ,b," gives "a" and "b".
  for (;;) {
    const std::size_t comma = turn.find(',', start);
    std::string piece = std::string(platform::text::trim_unicode_ws(
        turn.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!piece.empty()) next.turn_urls.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  next.turn_secret = input_text(inputs, FormField::TurnSecret);
  // The join code is checked before the address, so a form that lacks both is refused for the code
  // first.
  if (private_server && next.access_code.empty()) return std::string("Özel sunucu için katılım kodu yaz.");
  // rfind with position 0 is a prefix test. It is case-sensitive, so an upper-case scheme is
  // refused.
  if (listed && !(next.public_url.rfind("https://", 0) == 0 || next.public_url.rfind("http://", 0) == 0)) {
    return std::string("Sunucu tarayıcısında görünmek için genel adresi yaz (ör. https://kovra.ornek.com).");
  }
  return next;
}

void Console::save_directory_settings(gui::Window& window) {
  auto next = directory_settings_from_form(settings, inputs, listed, private_server);
  if (auto* refused = std::get_if<std::string>(&next)) {
    directory_message = *refused;
  } else {
    try {
      // Written before settings is replaced, so a save that throws leaves the settings in memory
      // as they were.
      ops::save_settings(std::get<ops::IniSettings>(next), ops->data_dir);
      settings = std::move(std::get<ops::IniSettings>(next));
      console_log_line("sunucu tarayıcısı ayarları kaydedildi (kovra-server.ini)");
      directory_message = "Kaydedildi. Çalışan sunucu değişikliği birkaç saniye içinde uygular.";
    } catch (const fs::filesystem_error& e) {
      // filesystem_error derives from std::exception, so its handler must stay ahead of the
      // general one to give the system's own text.
      directory_message = "Kaydedilemedi: " + e.code().message();
    } catch (const std::exception& e) {
      directory_message = std::string("Kaydedilemedi: ") + e.what();
    }
  }
  window.notify();
}

void Console::on_icon_pick_clicked(gui::Window& window) {
  std::weak_ptr<Console> view = shared_from_this();
  std::weak_ptr<gui::Window> win = window.shared_from_this();
  window.app().open_file_dialog("Sunucu simgesi (png, jpg, webp)", [view, win](std::vector<fs::path> chosen) {
    auto c = view.lock();
    auto w = win.lock();
    // Closing the dialog without a choice changes nothing, not even the message.
    if (!c || !w || !w->alive() || chosen.empty()) return;
    c->on_icon_chosen(chosen.front(), *w);
  });
}

std::optional<std::string> icon_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension: ".png" is refused, while "Logo.PNG"
  // gives "png".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (ext.empty() || !ops::valid_utf8(ext)) return std::nullopt;
  std::string lower = ops::ascii_lower(ext);
  if (lower != "png" && lower != "jpg" && lower != "jpeg" && lower != "webp") return std::nullopt;
  return lower;
}

void Console::on_icon_chosen(const fs::path& path, gui::Window& window) {
  const auto ext = icon_extension(path);
  if (!ext) {
    directory_message = "Simge png, jpg ya da webp olmalı.";
    window.notify();
    return;
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The limit is 256 * 1024 bytes, and a file of exactly that size passes. If the size cannot be
  // read, the copy below is left to report the error.
  if (!ec && size > 262144) {
    directory_message = "Simge en çok 256 KB olmalı (kare, 256–512 px önerilir).";
    window.notify();
    return;
  }
  const std::string target_name = "server-icon." + *ext;
  // A failure to create the folder is dropped here, since the copy then fails and reports it.
  ec.clear();
  fs::create_directories(ops->data_dir, ec);
  ec.clear();
  fs::copy_file(path, ops->data_dir / target_name, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    directory_message = "Simge kopyalanamadı: " + ec.message();
    window.notify();
    return;
  }
  set_input_value(inputs, FormField::Icon, target_name);
  // Saves the whole form, including other edits not yet saved. If the form is refused, the icon is
  // already copied but the setting is not stored.
  save_directory_settings(window);
}

}  // namespace kovra::console
