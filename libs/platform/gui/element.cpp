// Images that leave their texture for the window to free when they go, and the text inputs' text
// and listeners.
#include "gui/element.h"

#include <algorithm>
#include <mutex>

namespace platform::gui {

namespace {
std::mutex g_textures_mutex;
std::vector<std::uint32_t> g_dead_textures;
}  // namespace

std::vector<std::uint32_t> take_dead_textures() {
  std::lock_guard lock(g_textures_mutex);
  return std::exchange(g_dead_textures, {});
}

Image::Image(std::uint32_t width, std::uint32_t height, Format format, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), format_(format), pixels_(std::move(pixels)) {}

Image::~Image() {
  // Textures belong to the GUI thread; the window deletes them at its next frame.
  if (texture != 0) {
    std::lock_guard lock(g_textures_mutex);
    g_dead_textures.push_back(texture);
  }
}

void TextInput::set_text(std::string text) {
  text_ = std::move(text);
  reset_requested_ = true;
}

TextInput::Subscription TextInput::subscribe(Listener listener) {
  auto sub = std::make_shared<Listener>(std::move(listener));
  listeners_.push_back(sub);
  return sub;
}

void TextInput::emit(const InputEvent& event) {
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(), [](const auto& w) { return w.expired(); }),
                   listeners_.end());
  auto copy = listeners_;
  for (const auto& w : copy) {
    if (auto l = w.lock()) (*l)(event);
  }
}

}  // namespace platform::gui
