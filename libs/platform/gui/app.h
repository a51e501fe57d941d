// The application and its one window: a GLFW window drawn with Dear ImGui, the run loop that
// sleeps until an event, a posted task or an animation frame is due, the theme of the ready-made
// widgets, fonts, the clipboard, file dialogs (zenity) and prompts drawn in the window.
#pragma once

#include "gui/dialog.h"
#include "gui/element.h"
#include "gui/executor.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::gui {

class Window;

// Colour slots of the ready-made widgets (text inputs, scroll bars, prompts), in the order of
// Dear ImGui's own colour table.
enum class ThemeSlot : int {
  Text,
  TextDisabled,
  WindowBg,
  ChildBg,
  PopupBg,
  Border,
  BorderShadow,
  FrameBg,
  FrameBgHovered,
  FrameBgActive,
  TitleBg,
  TitleBgActive,
  TitleBgCollapsed,
  MenuBarBg,
  ScrollbarBg,
  ScrollbarGrab,
  ScrollbarGrabHovered,
  ScrollbarGrabActive,
  CheckMark,
  SliderGrab,
  SliderGrabActive,
  Button,
  ButtonHovered,
  ButtonActive,
  Header,
  HeaderHovered,
  HeaderActive,
  Separator,
  SeparatorHovered,
  SeparatorActive,
  ResizeGrip,
  ResizeGripHovered,
  ResizeGripActive,
  Tab,
  TabHovered,
  TabActive,
  TabUnfocused,
  TabUnfocusedActive,
  PlotLines,
  PlotLinesHovered,
  PlotHistogram,
  PlotHistogramHovered,
  TableHeaderBg,
  TableBorderStrong,
  TableBorderLight,
  TableRowBg,
  TableRowBgAlt,
  TextSelectedBg,
  DragDropTarget,
  NavHighlight,
  NavWindowingHighlight,
  NavWindowingDimBg,
  ModalWindowDimBg,
  Count
};

struct ComponentTheme {
  bool dark = true;
  std::string font_family = "sans";
  float font_size = 14;
  float radius = 6, radius_lg = 10;
  std::array<Color, static_cast<std::size_t>(ThemeSlot::Count)> colors{};
  Color& operator[](ThemeSlot s) { return colors[static_cast<std::size_t>(s)]; }
  const Color& operator[](ThemeSlot s) const { return colors[static_cast<std::size_t>(s)]; }
  // The widget library's own colours for the mode (dark or light).
  void set_mode(bool dark_mode);
};

struct WindowOptions {
  std::string title;
  float width = 800, height = 600;
  float min_width = 0, min_height = 0;
  std::string class_name;  // X11 WM_CLASS (instance and class)
};

enum class PromptLevel : std::uint8_t { Info, Warning, Critical };

class View {
 public:
  virtual ~View() = default;
  virtual Element render(Window& window) = 0;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs `on_launch` once the platform is ready, then the loop until quit(). Answers false
  // (with the reason in `error`) when the platform could not be started.
  bool run(const std::function<void(App&)>& on_launch, std::string* error = nullptr);
  void quit();
  bool quitting() const { return quitting_; }

  MainQueue& main_queue() { return main_; }
  BackgroundPool& background() { return *pool_; }

  // Runs `work` on a background worker and hands its value to `done` on the GUI thread.
  template <class Work, class Done>
  void spawn(Work work, Done done) {
    using R = std::invoke_result_t<Work&>;
    pool_->post([this, work = std::move(work), done = std::move(done)]() mutable {
      auto value = std::make_shared<R>(work());
      main_.post([done = std::move(done), value]() mutable { done(std::move(*value)); });
    });
  }
  // Calls `done` on the GUI thread once `delay` has passed.
  void after(std::chrono::nanoseconds delay, std::function<void()> done);

  // Opens the window and builds its view; answers the window, or none with `error` set.
  std::shared_ptr<Window> open_window(const WindowOptions& options,
                                      const std::function<std::shared_ptr<View>(Window&)>& build,
                                      std::string* error = nullptr);
  // The primary display's size in pixels (zero when unknown).
  std::pair<float, float> display_size() const;

  // Fonts: a face of a family at a weight, and aliases of family names.
  void add_font_face(std::string family, int weight, std::string_view bytes);
  void alias_font(std::string name, std::string family);
  // A face whose glyphs fill in what the others lack.
  void add_fallback_face(std::string_view bytes);

  ComponentTheme& theme() { return theme_; }
  // Applies the theme to the widgets and redraws the window.
  void apply_theme();

  void set_clipboard(const std::string& text);

  // Dialogs of the desktop (zenity); the reply comes on the GUI thread, none when cancelled.
  // The dialog program's own messages go to the log set here (call it before the first dialog;
  // by default standard error), never into the reply.
  void set_dialog_log(DialogLog log) { dialog_log_ = std::move(log); }
  void save_file_dialog(const std::filesystem::path& folder, const std::string& suggested_name,
                        std::function<void(std::optional<std::filesystem::path>)> reply);
  void open_file_dialog(const std::string& title, std::function<void(std::vector<std::filesystem::path>)> reply);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Window;
  std::unique_ptr<Impl> impl_;
  MainQueue main_;
  std::unique_ptr<BackgroundPool> pool_;
  ComponentTheme theme_;
  DialogLog dialog_log_ = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  bool quitting_ = false;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  ~Window();
  App& app() { return app_; }
  std::shared_ptr<View> view() const { return view_; }
  bool alive() const { return alive_; }

  // Draws the window again soon.
  void notify();
  // Whether more frames are due: a change asked for with `notify` (or by input) not drawn yet, or
  // an animation still playing.
  bool redraw_pending() const;
  // Raises the window and gives it the keyboard focus.
  void activate();
  // Called when the window is asked to close; answering true lets it close.
  void on_close_request(std::function<bool()> handler) { close_handler_ = std::move(handler); }
  // The width of the window's content in logical pixels.
  float content_width() const;

  // A prompt drawn over the window: the index of the pressed button, or none when it was
  // dismissed (Escape).
  void prompt(PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
              std::function<void(std::optional<std::size_t>)> reply);

  struct State;

 private:
  friend class App;
  friend struct App::Impl;
  explicit Window(App& app);
  App& app_;
  std::shared_ptr<View> view_;
  std::function<bool()> close_handler_;
  std::unique_ptr<State> state_;
  bool alive_ = true;
};

}  // namespace platform::gui
