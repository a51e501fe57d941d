// The application and its window on GLFW and Dear ImGui: the painter of an element tree, the
// animations and prompts, the component theme, fonts, clipboard and file dialogs, and the run loop
// that sleeps until an event, a posted task or an animation frame is due.
#include "gui/app.h"

#define GLFW_INCLUDE_NONE
#include "gui/dialog.h"
#include "gui/input_queue.h"
#include "gui/layout.h"
#include "os/process.h"
#include "os/system.h"

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <unicode/uchar.h>

namespace platform::gui {

// run() asks for these ids before it draws and deletes them there, because glDeleteTextures needs
// the window's GL context to be current.
std::vector<std::uint32_t> take_dead_textures();

// Colours are copied by index between the theme and ImGui's style, so both tables need the same
// length. The order of the slots is not checked here and has to be kept by hand.
static_assert(static_cast<int>(ThemeSlot::Count) == ImGuiCol_COUNT, "theme slots follow ImGui's colour table");

namespace {

using Clock = std::chrono::steady_clock;

ImU32 to_u32(const Color& c, float opacity = 1) {
  auto q = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  return IM_COL32(q(c.r), q(c.g), q(c.b), q(c.a * opacity));
}

ImVec4 to_vec4(const Color& c) { return ImVec4(c.r, c.g, c.b, c.a); }
Color from_vec4(const ImVec4& v) { return Color{v.x, v.y, v.z, v.w}; }

// The glyphs the page uses: Latin with Turkish letters, punctuation, the euro, check marks.
const ImWchar kGlyphRanges[] = {0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2713, 0x2718, 0xFFFD, 0xFFFD, 0};

// Identifies one built font. The size is held in hundredths of a pixel (13.5 is 1350), so that
// keys compare exactly as integers; the order serves the map and the set below.
struct FontKey {
  std::string family;
  int weight;
  int size_centi;
  bool operator<(const FontKey& o) const {
    return std::tie(family, weight, size_centi) < std::tie(o.family, o.weight, o.size_centi);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct App::Impl {
  App& app;
  GLFWwindow* glfw = nullptr;
  std::shared_ptr<Window> window;
  // Set once both backends are initialised. Until then rebuild_fonts leaves the GL texture alone,
  // and the destructor skips the ImGui shutdown.
  bool imgui_ready = false;

  // Every input event of the window in the order it came. Dear ImGui 1.86 reads the state of keys,
  // buttons and the pointer once a frame, so that a key pressed and released between two frames
  // would never be seen, and a click polled at once would move the focus before the keys typed
  // before it: each frame takes from the queue what it can without changing their meaning
  // (InputQueue::take_frame) and hands it over (feed_input).
  InputQueue input;
  // The pointer and the window as the events handed over so far leave them.
  struct Pointer {
    double x = 0, y = 0;
    bool inside = false, focused = false;
    // As many buttons as ImGui keeps in io.MouseDown; feed_input copies them over one by one and
    // ignores higher button numbers.
    std::array<bool, 5> down{};
  } pointer;
  // A field was focused or left in the last frame: the next one hands over no keys and characters
  // yet (ImGui gives a field that has just been focused no keys).
  bool focus_settling = false;

  // What the key is to the widgets: a modifier, or a key whose press they answer (ImGui's keys:
  // the arrows, BackSpace, Enter, Escape..., and the letters among them only with Ctrl or Super,
  // as shortcuts), or a plain key that only brings its character.
  static KeyRole key_role(int key, int mods) {
    if (key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT) return KeyRole::Shift;
    if (key == GLFW_KEY_LEFT_CONTROL || key == GLFW_KEY_RIGHT_CONTROL || key == GLFW_KEY_LEFT_ALT ||
        key == GLFW_KEY_RIGHT_ALT || key == GLFW_KEY_LEFT_SUPER || key == GLFW_KEY_RIGHT_SUPER) {
      return KeyRole::Modifier;
    }
    // The key map holds the backend's own GLFW codes, so the raw key can be looked up in it
    // directly.
    const ImGuiIO& io = ImGui::GetIO();
    if (!std::any_of(std::begin(io.KeyMap), std::end(io.KeyMap), [key](int k) { return k == key; })) {
      return KeyRole::Plain;
    }
    // Ctrl+A is Answered because it is a shortcut, while a plain A is Plain and matters through
    // the character that follows it.
    const bool letter = key >= GLFW_KEY_A && key <= GLFW_KEY_Z;
    return !letter || (mods & (GLFW_MOD_CONTROL | GLFW_MOD_SUPER)) != 0 ? KeyRole::Answered : KeyRole::Plain;
  }

  // Hands the next frame's events to ImGui, after the backend's own look at the devices (which sees
  // them as they are now, not as the events handed over leave them). Answers whether events wait
  // for later frames.
  bool feed_input(bool focus_settling) {
    ImGuiIO& io = ImGui::GetIO();
    for (const QueuedInput& e : input.take_frame(focus_settling)) {
      switch (e.kind) {
        case QueuedInput::Kind::Key:
          ImGui_ImplGlfw_KeyCallback(glfw, e.code, e.scancode, e.down ? GLFW_PRESS : GLFW_RELEASE, e.mods);
          // A press reads as a press in this frame even when the key's release came in the same
          // frame, just before it: ImGui counts a key as pressed while its time down is zero.
          if (e.down && e.code >= 0 && e.code < IM_ARRAYSIZE(io.KeysDownDuration)) io.KeysDownDuration[e.code] = -1.0f;
          break;
        case QueuedInput::Kind::Char: ImGui_ImplGlfw_CharCallback(glfw, e.ch); break;
        // Moves and buttons are gathered in `pointer` and written to ImGui once after the loop, so
        // the frame sees the last state of the events it took.
        case QueuedInput::Kind::Move:
          pointer.x = e.x;
          pointer.y = e.y;
          break;
        case QueuedInput::Kind::Button:
          if (e.code >= 0 && e.code < static_cast<int>(pointer.down.size())) {
            pointer.down[static_cast<std::size_t>(e.code)] = e.down;
          }
          break;
        case QueuedInput::Kind::Scroll: ImGui_ImplGlfw_ScrollCallback(glfw, e.x, e.y); break;
        case QueuedInput::Kind::Enter: pointer.inside = e.down; break;
        case QueuedInput::Kind::Focus:
          pointer.focused = e.down;
          ImGui_ImplGlfw_WindowFocusCallback(glfw, e.down ? 1 : 0);
          break;
      }
    }
    // The pointer counts where it is over the window or the window has the focus, as the backend
    // has it.
    io.MousePos = pointer.inside || pointer.focused
                      ? ImVec2(static_cast<float>(pointer.x), static_cast<float>(pointer.y))
                      : ImVec2(-FLT_MAX, -FLT_MAX);
    for (std::size_t i = 0; i < pointer.down.size(); ++i) io.MouseDown[i] = pointer.down[i];
    // The run loop marks the window dirty on this answer, so the remaining events get their own
    // frame without waiting for new input.
    return !input.empty();
  }

  // Fonts.
  std::map<std::string, std::map<int, std::string_view>> faces;
  // Maps a name to another name, which may itself be an alias; family_of follows the chain.
  std::map<std::string, std::string> aliases;
  // A view, like the bytes in `faces`: the atlas does not own them and each rebuild reads them
  // again, so they must stay in memory as long as the application.
  std::string_view fallback;
  // The fonts belong to the atlas, so these pointers die when it is cleared. A null entry marks a
  // key for which no font could be added.
  std::map<FontKey, ImFont*> fonts;
  // Grows with each new key and is never emptied, so a rebuild brings back the fonts asked for
  // earlier too.
  std::set<FontKey> wanted;
  bool fonts_dirty = true;

  // KOVRA_TEST_GUI_FRAME_MS: the least time a frame takes (none when unset).
  Clock::duration frame_floor{};

  explicit Impl(App& a) : app(a) {
    // Text that is no number reads as 0 and a negative one is raised to 0; both mean no least
    // time.
    if (const auto ms = platform::os::env("KOVRA_TEST_GUI_FRAME_MS")) {
      frame_floor = std::chrono::milliseconds(std::max(0L, std::strtol(ms->c_str(), nullptr, 10)));
    }
  }
  static Window::State& state(Window& w) { return *w.state_; }

  // Follows at most four alias steps, so that names pointing at each other cannot loop forever. A
  // name without faces falls back to the first registered family in name order; with no faces at
  // all it comes back as it is.
  std::string family_of(std::string_view name) const {
    std::string n(name);
    for (int i = 0; i < 4; ++i) {
      auto it = aliases.find(n);
      if (it == aliases.end()) break;
      n = it->second;
    }
    if (!faces.count(n) && !faces.empty()) return faces.begin()->first;
    return n;
  }

  // Picks the nearest weight. The map runs from light to heavy and only a strictly smaller
  // distance replaces the best, so a tie goes to the lighter face: 500 between 400 and 600 gives
  // 400.
  std::string_view face_bytes(const std::string& family, int weight) const {
    auto it = faces.find(family);
    if (it == faces.end() || it->second.empty()) return {};
    const auto& by_weight = it->second;
    auto best = by_weight.begin();
    for (auto w = by_weight.begin(); w != by_weight.end(); ++w) {
      if (std::abs(w->first - weight) < std::abs(best->first - weight)) best = w;
    }
    return best->second;
  }

  // Resolves the alias first, so that two names of one family share a font, and rounds the size:
  // 13.333 becomes 1333.
  FontKey key_of(std::string_view family, int weight, float size) const {
    return FontKey{family_of(family), weight, static_cast<int>(std::lround(size * 100))};
  }

  // The font for the key; until it is built, the nearest one that is.
  ImFont* font(std::string_view family, int weight, float size) {
    const FontKey key = key_of(family, weight, size);
    if (auto it = fonts.find(key); it != fonts.end() && it->second) return it->second;
    // Only a new key asks for a rebuild. A key whose font could not be built stays in `wanted`,
    // and without this test it would force a rebuild in every frame.
    if (!wanted.count(key)) {
      wanted.insert(key);
      fonts_dirty = true;
    }
    ImFont* best = nullptr;
    int best_score = 1 << 30;
    for (const auto& [k, f] : fonts) {
      if (!f) continue;
      // The lowest score wins, and the family outweighs weight and size. For weight 400 at 14 px,
      // the same family at 400 and 16 px scores 200, at 700 and 14 px 30000, and another family at
      // least 100000.
      const int score = (k.family == key.family ? 0 : 100000) + std::abs(k.weight - weight) * 100 +
                        std::abs(k.size_centi - key.size_centi);
      if (score < best_score) {
        best_score = score;
        best = f;
      }
    }
    return best ? best : ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
  }

  // Rebuilds the atlas with every font asked for so far; between frames only.
  void rebuild_fonts() {
    if (!fonts_dirty) return;
    fonts_dirty = false;
    ImGuiIO& io = ImGui::GetIO();
    // Clearing the atlas frees its fonts, which is why the map of pointers is emptied as well
    // before anything is added. It must not happen between NewFrame and Render, while ImGui still
    // uses them.
    io.Fonts->Clear();
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    io.Fonts->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    fonts.clear();
    // The theme's font first: it is the widgets' default.
    wanted.insert(key_of(app.theme_.font_family, 400, app.theme_.font_size));
    std::vector<FontKey> order(wanted.begin(), wanted.end());
    const FontKey first = key_of(app.theme_.font_family, 400, app.theme_.font_size);
    // Moves the theme's key to the front and keeps the others in order; two keys are equal when
    // neither is less than the other.
    std::stable_partition(order.begin(), order.end(), [&](const FontKey& k) { return !(k < first) && !(first < k); });
    for (const FontKey& key : order) {
      const std::string_view bytes = face_bytes(key.family, key.weight);
      const float px = static_cast<float>(key.size_centi) / 100.0f;
      ImFont* f = nullptr;
      if (!bytes.empty()) {
        ImFontConfig cfg;
        // The bytes come from the caller, so the atlas must not free them.
        cfg.FontDataOwnedByAtlas = false;
        cfg.OversampleH = 1;
        cfg.PixelSnapH = false;
        f = io.Fonts->AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), px, &cfg,
                                           kGlyphRanges);
        // Merge mode adds to the font created last, so the fallback has to follow its main face
        // directly. It fills in glyphs that the main face lacks and replaces none.
        if (f && !fallback.empty()) {
          ImFontConfig merge;
          merge.FontDataOwnedByAtlas = false;
          merge.MergeMode = true;
          io.Fonts->AddFontFromMemoryTTF(const_cast<char*>(fallback.data()), static_cast<int>(fallback.size()), px,
                                         &merge, kGlyphRanges);
        }
      }
      // Stored even when null, so that the key counts as tried; font() then answers with the
      // nearest font instead.
      fonts[key] = f;
    }
    // Keeps at least one font in the atlas, which the default below relies on when it takes the
    // first one.
    if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
    io.Fonts->Build();
    io.FontDefault = fonts.count(first) && fonts[first] ? fonts[first] : io.Fonts->Fonts[0];
    // A rebuilt atlas needs a new GL texture. In the first build, from open_window, the backend
    // has none yet and creates it afterwards with its device objects.
    if (imgui_ready) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
  }
};

// ---------------------------------------------------------------------------------------------

namespace {

// Gives the layout its text widths through the same font lookup that the painter uses, so lines
// break where they are drawn. Measuring can ask for a missing font, which sets fonts_dirty; the
// widths are then those of the nearest font until the next frame.
class ImGuiMeasure final : public TextMeasure {
 public:
  explicit ImGuiMeasure(App::Impl& impl) : impl_(impl) {}
  float width(std::string_view family, int weight, float size, std::string_view text) const override {
    ImFont* f = impl_.font(family, weight, size);
    if (!f || text.empty()) return 0;
    // FLT_MAX and 0 switch off both the width limit and the wrapping; line breaks are the layout's
    // work.
    return f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
  }

 private:
  App::Impl& impl_;
};

}  // namespace

// What outlives a frame. The element tree is built anew each time, so hover, press, scroll and
// animation are remembered here by id or key, never by element pointer.
struct Window::State {
  struct Prompt {
    PromptLevel level;
    std::string message, detail;
    std::vector<std::string> buttons;
    // Receives the index of the chosen button, or none when Escape or a newer prompt closes this
    // one.
    std::function<void(std::optional<std::size_t>)> reply;
  };
  bool dirty = true;
  // Frames still to draw after the dirty one; input raises it, because ImGui may answer an event
  // one frame later.
  int extra_frames = 2;
  bool animating = false;
  bool any_input_focused = false;
  // The caret of the focused input blinks for a while after the last key, click or focus change,
  // then stays lit: a window left alone with a focused input draws nothing.
  Clock::time_point caret_restarted = Clock::now();
  std::optional<Clock::time_point> next_caret_frame;  // when the blinking caret turns on or off
  // The first time each animation key was seen. The run loop forgets keys that are no longer in
  // the tree, so an animation starts over when its element comes back.
  std::unordered_map<std::string, Clock::time_point> animation_starts;
  // Offsets of scroll containers without a scroll object of their own, kept by element id. A frame
  // holds pointers to the values, which an unordered_map keeps in place when it grows.
  std::unordered_map<std::string, float> scroll_offsets;
  // Ids under the pointer at the end of the last frame, ancestors included; the next frame takes
  // its hover styles from them.
  std::unordered_set<std::string> hovered;
  std::string pressed;
  std::optional<Prompt> prompt;
  // Set by GLFW's close callback and answered in the run loop, where the window's close handler
  // may refuse.
  bool close_requested = false;
  std::string drag_scroll;  // id of the scroll container whose bar is being dragged
  // Pointer and offset at the start of the drag; each move is reckoned from these, so rounding and
  // clamping do not add up.
  float drag_start_mouse = 0, drag_start_offset = 0;
};

namespace {

struct Hit {
  Rect rect;
  Element* e;
  // Index of the parent in the same list, -1 for the root. The pointer handling climbs this chain
  // to find ids, click handlers, cursors and scroll containers.
  int parent;
};

// An event held back until the frame is finished. The shared pointer keeps the input alive even if
// an earlier handler drops it.
struct PendingInput {
  std::shared_ptr<TextInput> input;
  InputEvent event;
};

// ImGui's character filter: 0 keeps the character and 1 drops it. A minus sign or a decimal point
// is refused, while digits of other scripts pass.
int numeric_filter(ImGuiInputTextCallbackData* data) {
  // Decimal digits in Unicode's sense only.
  return u_charType(static_cast<UChar32>(data->EventChar)) == U_DECIMAL_DIGIT_NUMBER ? 0 : 1;
}

// Everything one frame draws: the painter over the window's draw list and the record of what
// lies where, for the pointer.
class Frame {
 public:
  Frame(App::Impl& impl, Window::State& state, float width, float height)
      : impl_(impl), st_(state), width_(width), height_(height) {}

  // In paint order, a parent before its children, so a later entry lies on top and the search for
  // the pointer starts from the end.
  std::vector<Hit> hits;
  std::vector<PendingInput> input_events;
  bool focus_requested = false;  // an input asked for the keyboard focus
  struct ScrollBox {
    Element* e;
    Rect rect;
    // Points into the element's scroll object or into the window's scroll_offsets, so that
    // dragging and the wheel change the offset the next frame reads.
    float* offset;
    float max;
  };
  std::vector<ScrollBox> scrolls;

  void paint_tree(Element& root) {
    paint(root, 0, 0, 1.0f, -1);
    // Deferred elements: over everything, in the order met.
    for (std::size_t i = 0; i < deferred_.size(); ++i) {
      // A copy, because painting may meet further deferred elements and grow the vector, which
      // would leave a reference dangling. The index loop picks up those additions too.
      auto d = deferred_[i];
      // Without intersecting the current clip: a deferred element may reach beyond the clipped or
      // scrolled box it was declared in.
      ImGui::PushClipRect(ImVec2(0, 0), ImVec2(width_, height_), false);
      paint(*d.e, d.ox, d.oy, d.opacity, d.parent, true);
      ImGui::PopClipRect();
    }
  }

 private:
  struct Deferred {
    Element* e;
    float ox, oy, opacity;
    int parent;
  };

  void rounded_fill(ImDrawList* dl, float x, float y, float w, float h, float r, ImU32 col) {
    if (w <= 0 || h <= 0) return;
    // The radius is held to half the shorter side: a box of 40 by 20 with radius 16 is drawn with
    // 10.
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), col, std::min(r, std::min(w, h) / 2));
  }

  // Fills the shape in white first and then recolours the vertices that were just added, each by
  // its place along the gradient's axis. The vertex count taken beforehand limits this to the new
  // shape.
  void gradient_fill(ImDrawList* dl, float x, float y, float w, float h, float r, const Gradient& g, float op) {
    if (w <= 0 || h <= 0 || g.stops.empty()) return;
    const int start = dl->VtxBuffer.Size;
    dl->PathRect(ImVec2(x, y), ImVec2(x + w, y + h), std::min(r, std::min(w, h) / 2));
    dl->PathFillConvex(IM_COL32_WHITE);
    // Angle 0 points up and 90 to the right; the cosine is negated because y grows downwards.
    const float rad = g.angle * static_cast<float>(M_PI) / 180.0f;
    const float dx = std::sin(rad), dy = -std::cos(rad);
    // The box's extent along the axis, which makes t run from 0 to 1 across it. For 100 by 50 at
    // 90 degrees it is 100, so the left edge gives -50 / 100 + 0.5 = 0 and the right edge 1.
    const float len = std::abs(w * dx) + std::abs(h * dy);
    const float cx = x + w / 2, cy = y + h / 2;
    for (int i = start; i < dl->VtxBuffer.Size; ++i) {
      ImDrawVert& v = dl->VtxBuffer[i];
      float t = len > 0 ? ((v.pos.x - cx) * dx + (v.pos.y - cy) * dy) / len + 0.5f : 0;
      t = std::clamp(t, 0.0f, 1.0f);
      Color c = g.stops.front().color;
      // Before the first stop its colour holds, and after the last stop the last one does. Two
      // stops at the same position make a hard edge, and the test below avoids dividing by zero
      // there.
      for (std::size_t s = 0; s + 1 < g.stops.size(); ++s) {
        const auto& a = g.stops[s];
        const auto& b = g.stops[s + 1];
        if (t >= a.position && t <= b.position) {
          const float f = b.position > a.position ? (t - a.position) / (b.position - a.position) : 0;
          c = Color{a.color.r + (b.color.r - a.color.r) * f, a.color.g + (b.color.g - a.color.g) * f,
                    a.color.b + (b.color.b - a.color.b) * f, a.color.a + (b.color.a - a.color.a) * f};
          break;
        }
        if (t > b.position) c = b.color;
      }
      // ImGui softens edges with an outer ring of transparent vertices. Carrying over each
      // vertex's alpha keeps that ring; a plain overwrite would make the edge solid.
      const float fringe = static_cast<float>((v.col >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
      v.col = to_u32(c, op * fringe);
    }
  }

  // Drawn from last to first, so the first shadow in the list ends on top. The painter calls it
  // twice, for outer shadows before the background and for inset ones after it.
  void paint_shadows(ImDrawList* dl, const Rect& r, const Style& s, float op, bool inset) {
    for (auto it = s.shadows.rbegin(); it != s.shadows.rend(); ++it) {
      const Shadow& sh = *it;
      if (sh.inset != inset) continue;
      if (inset) {
        // A light edge inside the box: the band the offset uncovers.
        const float inner = s.radius * 0.6f;
        // A positive y lights a strip of that height below the top border, a negative one above
        // the bottom border. Blur, spread and x play no part for inset shadows.
        if (sh.y > 0) {
          rounded_fill(dl, r.x + inner, r.y + s.border_width, r.w - 2 * inner, sh.y, 0, to_u32(sh.color, op));
        } else if (sh.y < 0) {
          rounded_fill(dl, r.x + inner, r.y + r.h - s.border_width + sh.y, r.w - 2 * inner, -sh.y, 0,
                       to_u32(sh.color, op));
        }
        continue;
      }
      const float x = r.x + sh.x - sh.spread, y = r.y + sh.y - sh.spread;
      const float w = r.w + 2 * sh.spread, h = r.h + 2 * sh.spread;
      if (sh.blur <= 0) {
        rounded_fill(dl, x, y, w, h, s.radius + sh.spread, to_u32(sh.color, op));
        continue;
      }
      // A blur is built from 3 to 10 stacked rectangles: blur 44 would give 14 and is held to 10.
      // The lower limit also keeps steps - 1 below from being zero.
      const int steps = std::clamp(static_cast<int>(sh.blur / 3), 3, 10);
      for (int i = 0; i < steps; ++i) {
        // Runs from half the blur outside the box to half inside it: blur 12 gives 4 steps with e
        // = 6, 2, -2 and -6. Each layer is faint, and their overlap darkens towards the middle.
        const float e = sh.blur * 0.5f * (1.0f - 2.0f * static_cast<float>(i) / static_cast<float>(steps - 1));
        rounded_fill(dl, x - e, y - e, w + 2 * e, h + 2 * e, std::max(0.0f, s.radius + sh.spread + e),
                     to_u32(sh.color, op / static_cast<float>(steps) * 1.6f));
      }
    }
  }

  // Draws the lines and pieces that layout_tree left in the element, so it has to run after the
  // layout. Each piece names its run, whose own family and colour take precedence over the
  // element's resolved ones.
  void paint_text(ImDrawList* dl, Element& e, float ox, float oy, float op) {
    const Style& s = e.style;
    const ResolvedText& rt = e.resolved;
    const float x0 = e.box.x + ox + s.padding.left + s.border_width;
    float y = e.box.y + oy + s.padding.top + s.border_width;
    for (const auto& line : e.lines) {
      for (const auto& piece : line.pieces) {
        const TextRun& run = e.runs[piece.run];
        const std::string_view fam = run.family.value_or(rt.family);
        if (run.background) {
          dl->AddRectFilled(ImVec2(x0 + piece.x, y), ImVec2(x0 + piece.x + piece.width, y + rt.line_height),
                            to_u32(*run.background, op), 3.0f);
        }
        ImFont* f = impl_.font(fam, rt.weight, rt.size);
        if (!f) continue;
        // Centres the text in its line: size 14 in a line of 20 starts 3 px lower. The position is
        // then rounded to whole pixels to keep the glyphs sharp.
        const float ty = y + (rt.line_height - rt.size) / 2;
        dl->AddText(f, rt.size, ImVec2(std::round(x0 + piece.x), std::round(ty)),
                    to_u32(run.color.value_or(rt.color), op), piece.text.data(), piece.text.data() + piece.text.size());
      }
      y += rt.line_height;
    }
  }

  void paint_image(ImDrawList* dl, const Rect& r, const Element& e, float op) {
    const Image& img = *e.image;
    // The pixels are uploaded when the image is first painted, while the GL context is current,
    // and the texture id stays with the image for later frames.
    if (img.texture == 0) {
      GLuint tex = 0;
      glGenTextures(1, &tex);
      glBindTexture(GL_TEXTURE_2D, tex);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      // Unpack settings belong to the whole GL context. The pixels are passed as tightly packed
      // rows, so a row length left over from another upload would skew the image.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(img.width()), static_cast<GLsizei>(img.height()), 0,
                   img.format() == Image::Format::Bgra ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, img.pixels().data());
      img.texture = tex;
    }
    dl->AddImageRounded(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(img.texture)), ImVec2(r.x, r.y),
                        ImVec2(r.x + r.w, r.y + r.h), ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 255 * op),
                        e.style.radius);
  }

  void paint_input(Element& e, const Rect& r, float op) {
    TextInput& in = *e.input;
    const ResolvedText& rt = e.resolved;
    // The input object's address makes the ImGui id. It stays the same while the element tree is
    // rebuilt around it, so focus and caret survive from frame to frame.
    ImGui::PushID(&in);
    const ImGuiID id = ImGui::GetID("##in");
    // An active field works on ImGui's own copy of the text and would write it back over a buffer
    // changed from outside. The request is taken first, so it is used up even when the field is
    // not active.
    if (in.take_reset_request() && ImGui::GetActiveID() == id) ImGui::ClearActiveID();
    if (in.take_focus_request()) {
      // Offset 0 means the next widget, so this has to come before InputText.
      ImGui::SetKeyboardFocusHere(0);
      focus_requested = true;
      st_.caret_restarted = Clock::now();
    }
    ImGui::SetCursorScreenPos(ImVec2(r.x, r.y));
    ImGui::SetNextItemWidth(r.w);
    ImFont* f = impl_.font(rt.family, rt.weight, rt.size);
    if (f) ImGui::PushFont(f);
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, op);
    // Centres the text and makes the field as high as its box: 36 px with size 14 gives 11 above
    // and below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (r.h - rt.size) / 2)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    // The box's own background has been painted already, so ImGui's frame stays transparent.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, to_u32(rt.color));
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (in.masked()) flags |= ImGuiInputTextFlags_Password;
    if (in.numeric()) flags |= ImGuiInputTextFlags_CallbackCharFilter;
    // With EnterReturnsTrue the widget's answer means Enter and not an edit, so changes are found
    // by comparing with this copy.
    const std::string before = in.text();
    const bool was_focused = in.focused();
    const bool enter = ImGui::InputText("##in", &in.buffer(), flags, in.numeric() ? numeric_filter : nullptr, nullptr);
    // Refers to the widget drawn last, so nothing may be drawn between it and InputText.
    const bool focused = ImGui::IsItemActive();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(3);
    if (f) ImGui::PopFont();
    ImGui::PopID();
    in.set_focused(focused);
    if (focused) st_.any_input_focused = true;
    auto self = std::shared_ptr<TextInput>(e.input);
    // The order is focus, change, Enter, blur, so that an Enter handler already finds the new text
    // reported. Nothing is called here, since a handler could change what is still being painted.
    if (focused && !was_focused) input_events.push_back({self, {InputEventKind::Focus, false}});
    if (in.text() != before) input_events.push_back({self, {InputEventKind::Change, false}});
    if (enter) input_events.push_back({self, {InputEventKind::Enter, ImGui::GetIO().KeyCtrl}});
    if (!focused && was_focused) input_events.push_back({self, {InputEventKind::Blur, false}});
  }

  void paint(Element& e, float ox, float oy, float opacity, int parent, bool deferred_pass = false) {
    if (e.deferred && !deferred_pass) {
      // Put aside before any hit is recorded. When it is painted later, its hit also comes later,
      // so it lies on top for the pointer as well as for the eye.
      deferred_.push_back(Deferred{&e, ox, oy, opacity, parent});
      return;
    }
    // A copy, so that the hover changes last for this pass and leave the element's own style
    // alone.
    Style style = e.style;
    if (e.hover && !e.id.empty() && st_.hovered.count(e.id)) e.hover(style);
    // A relative shift moves the element and its children at paint time; the layout around them is
    // unaffected.
    if (style.position == Position::Relative) {
      ox += style.left.value_or(0);
      oy += style.top.value_or(0);
    }
    const float op = opacity * style.opacity;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Where this element's vertices begin; the transform at the end moves everything drawn since.
    const int vtx_start = dl->VtxBuffer.Size;
    const Rect r{e.box.x + ox, e.box.y + oy, e.box.w, e.box.h};

    // The hit area is cut to the current clip, so a part scrolled out of sight does not react to
    // the pointer.
    const ImVec2 clip_min = dl->GetClipRectMin(), clip_max = dl->GetClipRectMax();
    Rect visible{std::max(r.x, clip_min.x), std::max(r.y, clip_min.y), 0, 0};
    visible.w = std::max(0.0f, std::min(r.x + r.w, clip_max.x) - visible.x);
    visible.h = std::max(0.0f, std::min(r.y + r.h, clip_max.y) - visible.y);
    const int index = static_cast<int>(hits.size());
    hits.push_back(Hit{visible, &e, parent});

    if (op > 0.001f) {
      paint_shadows(dl, r, style, op, false);
      if (style.gradient) {
        gradient_fill(dl, r.x, r.y, r.w, r.h, style.radius, *style.gradient, op);
      } else if (style.background) {
        rounded_fill(dl, r.x, r.y, r.w, r.h, style.radius, to_u32(*style.background, op));
      }
      paint_shadows(dl, r, style, op, true);
      if (style.border_width > 0 && style.border_color.a > 0) {
        // AddRect centres its stroke on the path, so the path lies half a border inside to keep
        // the line within the box.
        const float half = style.border_width / 2;
        dl->AddRect(ImVec2(r.x + half, r.y + half), ImVec2(r.x + r.w - half, r.y + r.h - half),
                    to_u32(style.border_color, op), std::max(0.0f, style.radius - half), 0, style.border_width);
      }
    }
    switch (e.kind) {
      case Element::Kind::Text: {
        // Carries a hover style's text colour into the colour that paint_text reads.
        if (style.text.color) e.resolved.color = *style.text.color;
        paint_text(dl, e, ox, oy, op);
        break;
      }
      case Element::Kind::Image:
        if (e.image && op > 0.001f) paint_image(dl, r, e, op);
        break;
      case Element::Kind::Input:
        if (e.input) paint_input(e, r, op);
        break;
      case Element::Kind::Box: break;
    }
    if (!e.children.empty()) {
      float child_oy = oy;
      float* offset = nullptr;
      float max_offset = 0;
      if (style.scroll_y) {
        offset = e.scroll ? &e.scroll->offset : &st_.scroll_offsets[e.id];
        const float inner_h =
            std::max(0.0f, e.box.h - style.padding.top - style.padding.bottom - 2 * style.border_width);
        // How far the content can move: 500 px of content in an inner height of 300 gives 200, and
        // content that fits gives 0.
        max_offset = std::max(0.0f, e.content_height - inner_h);
        // A request to jump to the end can be met only here, once the layout has given the
        // content's height.
        if (e.scroll && e.scroll->take_end_request()) *offset = max_offset;
        *offset = std::clamp(*offset, 0.0f, max_offset);
        child_oy -= *offset;
        // Recorded even when there is nothing to scroll; the pointer and wheel code test `max`
        // themselves.
        scrolls.push_back(ScrollBox{&e, r, offset, max_offset});
      }
      if (style.clip) ImGui::PushClipRect(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), true);
      // Text colour changes on hover reach the children through their inherited colour.
      if (style.text.color && !(e.style.text.color && *e.style.text.color == *style.text.color)) {
        recolor(e, *style.text.color, e.style.text.color);
      }
      for (auto& c : e.children) paint(c, ox, child_oy, op, index);
      if (style.clip) ImGui::PopClipRect();
      if (style.scroll_y && max_offset > 0) {
        const float track = r.h - 8;
        const float inner_h = r.h;
        // The thumb's share of the track is the visible share of the content, but at least 24 px.
        // With a height of 200 and a maximum of 200 the track is 192 and the thumb 96; at half the
        // offset it sits 48 px down the track.
        const float thumb = std::max(24.0f, track * inner_h / (inner_h + max_offset));
        const float ty = r.y + 4 + (track - thumb) * (*offset / max_offset);
        dl->AddRectFilled(ImVec2(r.x + r.w - 8, ty), ImVec2(r.x + r.w - 3, ty + thumb),
                          to_u32(from_vec4(ImGui::GetStyle().Colors[ImGuiCol_ScrollbarGrab]), op), 3.0f);
      }
    }
    // Scales and rotates about the origin point, then shifts, by rewriting the finished vertices.
    // Children are included because they were drawn since vtx_start; deferred ones are painted
    // later and are not.
    if (style.transform) {
      const Transform& t = *style.transform;
      const float px = r.x + r.w * t.origin_x, py = r.y + r.h * t.origin_y;
      const float a = t.rotation * static_cast<float>(M_PI) / 180.0f;
      const float cs = std::cos(a) * t.scale, sn = std::sin(a) * t.scale;
      for (int i = vtx_start; i < dl->VtxBuffer.Size; ++i) {
        ImVec2& p = dl->VtxBuffer[i].pos;
        const float x = p.x - px, y = p.y - py;
        p = ImVec2(px + x * cs - y * sn + t.tx, py + x * sn + y * cs + t.ty);
      }
    }
  }

  // Children that inherit the text colour take the hover colour too.
  static void recolor(Element& e, const Color& c, const std::optional<Color>& old) {
    for (auto& child : e.children) {
      // A child with a colour of its own keeps it, and so does everything below it, since that
      // inherits from the child.
      if (child.style.text.color) continue;
      if (!old || child.resolved.color == *old) child.resolved.color = c;
      recolor(child, c, old);
    }
  }

  App::Impl& impl_;
  Window::State& st_;
  float width_, height_;
  std::vector<Deferred> deferred_;
};

// Runs every animation of the tree at its current progress; true while one still plays.
bool run_animations(Element& e, Window::State& st, Clock::time_point now, std::unordered_set<std::string>& seen) {
  bool playing = false;
  if (e.animation) {
    const Animation& a = *e.animation;
    // Inserts the start time only for a new key; a running animation keeps its first one.
    auto [it, fresh] = st.animation_starts.try_emplace(a.key, now);
    (void)fresh;
    seen.insert(a.key);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second).count();
    // A duration of zero counts as finished at once, which also avoids dividing by zero.
    const float t = a.duration_ns > 0
                        ? std::clamp(static_cast<float>(elapsed) / static_cast<float>(a.duration_ns), 0.0f, 1.0f)
                        : 1.0f;
    if (a.frame) a.frame(e.style, t);
    if (t < 1.0f) playing = true;
  }
  // The recursive call stands first on purpose: the other way round, `||` would skip the remaining
  // children as soon as one was playing, and their styles would not be set.
  for (auto& c : e.children) playing = run_animations(c, st, now, seen) || playing;
  return playing;
}

Element prompt_element(Window::State::Prompt& p, const ComponentTheme& th, Window::State& st) {
  const Color ink = th[ThemeSlot::Text];
  Element buttons = div().row().gap(8).justify(Justify::End).mt(16);
  for (std::size_t i = 0; i < p.buttons.size(); ++i) {
    const std::string id = "prompt-button-" + std::to_string(i);
    const bool primary = i == 0;
    Element b = div()
                    .with_id(id)
                    .pad(Edges::xy(14, 8))
                    .rounded(th.radius)
                    .border(1, th[ThemeSlot::Border])
                    .bg(primary ? th[ThemeSlot::Button] : th[ThemeSlot::FrameBg])
                    .cursor(Cursor::Hand)
                    .child(text(p.buttons[i]));
    b.on_hover_style([c = th[ThemeSlot::ButtonHovered]](Style& s) { s.background = c; });
    b.on_click_do([&st, i] {
      // The handler runs after the frame, when the prompt may already be gone, for instance
      // through Escape.
      if (!st.prompt) return;
      // The reply is moved out and the prompt cleared before the call, so that the reply may open
      // a new prompt without having it wiped afterwards.
      auto reply = std::move(st.prompt->reply);
      st.prompt.reset();
      st.dirty = true;
      if (reply) reply(i);
    });
    buttons.child(std::move(b));
  }
  const Color accent = p.level == PromptLevel::Critical  ? Color{1, 0.36f, 0.42f, 1}
                       : p.level == PromptLevel::Warning ? Color{1, 0.71f, 0.27f, 1}
                                                         : th[ThemeSlot::CheckMark];
  Element panel =
      div()
          .w(Length::px(440))
          .pad(Edges::all(22))
          .rounded(th.radius_lg)
          .border(1, th[ThemeSlot::Border])
          .bg(th[ThemeSlot::PopupBg])
          .shadow({Shadow{0, 18, 44, 0, Color{0, 0, 0, 0.55f}, false}})
          .text_color(ink)
          .child(div()
                     .row()
                     .gap(10)
                     .items(Align::Center)
                     .child(div().size_px(18, 18).rounded(9).bg(accent))
                     .child(text(p.message).weight(700).text_size(15).line_height(21)))
          .child(text(p.detail).mt(10).text_size(13).line_height(19).text_color(th[ThemeSlot::TextDisabled]))
          .child(std::move(buttons));
  // A dimming layer over the full window with the panel in its middle. It is painted last, so page
  // elements behind it are not found as click targets.
  return div()
      .absolute(0, 0)
      .full()
      .bg(th[ThemeSlot::ModalWindowDimBg])
      .items(Align::Center)
      .justify(Justify::Center)
      .child(std::move(panel));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Theme

void ComponentTheme::set_mode(bool dark_mode) {
  // Changes the theme's table alone; ImGui's live style follows when apply_theme copies it. The
  // local style object serves as scratch space and needs no ImGui context.
  dark = dark_mode;
  ImGuiStyle style;
  if (dark_mode) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  for (int i = 0; i < ImGuiCol_COUNT; ++i) colors[static_cast<std::size_t>(i)] = from_vec4(style.Colors[i]);
}

// ---------------------------------------------------------------------------------------------
// App

App::App() : impl_(std::make_unique<Impl>(*this)), pool_(std::make_unique<BackgroundPool>(3)) {
  // Fills the theme with the dark colours at once, so that it can be read before a window or an
  // ImGui context exists.
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  for (int i = 0; i < ImGuiCol_COUNT; ++i) theme_.colors[static_cast<std::size_t>(i)] = from_vec4(style.Colors[i]);
}

App::~App() {
  // The waker calls GLFW, so it is removed before GLFW shuts down below.
  main_.set_waker(nullptr);
  if (impl_->window) {
    impl_->window->alive_ = false;
    // The view goes first, while the GL context and ImGui still exist. After it come the backends,
    // the ImGui context they use, the window with its GL context and at last GLFW itself.
    impl_->window->view_.reset();
  }
  if (impl_->imgui_ready) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  if (impl_->glfw) glfwDestroyWindow(impl_->glfw);
  glfwTerminate();
}

void App::quit() {
  quitting_ = true;
  // The loop may be asleep waiting for events; the empty event makes it look at the flag.
  glfwPostEmptyEvent();
}

void App::after(std::chrono::nanoseconds delay, std::function<void()> done) {
  // The pool only waits out the delay. The callback itself is posted to the main queue and so runs
  // in the loop's thread.
  pool_->after(delay, [this, done = std::move(done)]() mutable { main_.post(std::move(done)); });
}

// Zero by zero when there is no monitor or video mode; open_window then leaves the window where
// the system puts it.
std::pair<float, float> App::display_size() const {
  GLFWmonitor* m = glfwGetPrimaryMonitor();
  if (!m) return {0, 0};
  const GLFWvidmode* mode = glfwGetVideoMode(m);
  if (!mode) return {0, 0};
  return {static_cast<float>(mode->width), static_cast<float>(mode->height)};
}

void App::add_font_face(std::string family, int weight, std::string_view bytes) {
  // The view is stored and not the bytes, and a second face of the same family and weight replaces
  // the first. The rebuild happens at the next frame, not here.
  impl_->faces[std::move(family)][weight] = bytes;
  impl_->fonts_dirty = true;
}

// Asks for no rebuild: font() resolves names on each call and requests the resulting key itself.
void App::alias_font(std::string name, std::string family) { impl_->aliases[std::move(name)] = std::move(family); }

void App::add_fallback_face(std::string_view bytes) {
  impl_->fallback = bytes;
  impl_->fonts_dirty = true;
}

void App::apply_theme() {
  // The theme's font or size may have changed, and rebuild_fonts takes the widgets' default from
  // the theme.
  impl_->fonts_dirty = true;
  // May be called before the window exists. The colours and radii then wait in theme_, and
  // open_window calls this again once there is a context.
  if (ImGui::GetCurrentContext()) {
    ImGuiStyle& style = ImGui::GetStyle();
    for (int i = 0; i < ImGuiCol_COUNT; ++i) style.Colors[i] = to_vec4(theme_.colors[static_cast<std::size_t>(i)]);
    style.FrameRounding = theme_.radius;
    style.GrabRounding = theme_.radius;
    style.PopupRounding = theme_.radius;
    style.WindowRounding = theme_.radius_lg;
    style.ChildRounding = theme_.radius_lg;
  }
  if (impl_->window) impl_->window->notify();
}

void App::set_clipboard(const std::string& text) {
  if (impl_->glfw) glfwSetClipboardString(impl_->glfw, text.c_str());
}

void App::save_file_dialog(const std::filesystem::path& folder, const std::string& suggested_name,
                           std::function<void(std::optional<std::filesystem::path>)> reply) {
  std::string start = folder.empty() ? suggested_name : (folder / suggested_name).string();
  // The dialog runs on its own thread, because waiting for its answer here would stop the drawing.
  // The reply returns through the main queue, with none when the dialog gave no path.
  std::thread([this, start, log = dialog_log_, reply = std::move(reply)]() mutable {
    auto out = run_dialog({"--file-selection", "--save", "--confirm-overwrite", "--filename=" + start}, log);
    std::optional<std::filesystem::path> path;
    if (out) path = std::filesystem::path(*out);
    main_.post([reply = std::move(reply), path] { reply(path); });
  }).detach();
}

void App::open_file_dialog(const std::string& title, std::function<void(std::vector<std::filesystem::path>)> reply) {
  std::thread([this, title, log = dialog_log_, reply = std::move(reply)]() mutable {
    auto out = run_dialog({"--file-selection", "--title=" + title}, log);
    std::vector<std::filesystem::path> paths;
    // One path at most; no answer gives an empty list.
    if (out) paths.emplace_back(*out);
    main_.post([reply = std::move(reply), paths] { reply(paths); });
  }).detach();
}

namespace {

// GLFW's callbacks are plain functions without captured data, so they reach the application
// through this pointer. run() sets it before on_launch, which is where the window and its
// callbacks are expected to be made.
App* g_app = nullptr;

// Input needs a few frames: ImGui sees an event in one frame and answers it in the next.
void mark_input(GLFWwindow*);
// An input event into the window's queue.
void queue_input(const QueuedInput& event);
// A key, a character or a click: the caret shows and blinks again.
void restart_caret();

// How long the caret of a focused input blinks after the last key, click or focus change.
constexpr auto kCaretBlink = std::chrono::seconds(5);

}  // namespace

bool App::run(const std::function<void(App&)>& on_launch, std::string* error) {
  if (!glfwInit()) {
    // GLFW's own description says why (no display, a refused connection, ...).
    const char* desc = nullptr;
    glfwGetError(&desc);
    if (error) *error = std::string("GLFW başlatılamadı") + (desc && *desc ? std::string(": ") + desc : std::string());
    return false;
  }
  g_app = this;
  // A task posted while the loop sleeps would otherwise wait for the next input; GLFW allows this
  // call from any thread.
  main_.set_waker([] { glfwPostEmptyEvent(); });
  on_launch(*this);
  if (!impl_->window && !quitting_) {
    // A text already put there, such as the reason from open_window, is kept.
    if (error && error->empty()) *error = "pencere yok";
  }
  auto next_animation_frame = Clock::now();
  while (!quitting_ && impl_->window) {
    Window& w = *impl_->window;
    auto& st = *w.state_;
    ImGuiIO& io = ImGui::GetIO();
    // With something to draw, the loop only polls; it goes to sleep when all three are settled.
    const bool want_frame = st.dirty || st.extra_frames > 0 || !impl_->input.empty();
    // Without a change to draw, the loop sleeps until an event, a posted task, the next animation
    // frame or the blinking caret's next turn (or the end of its blinking).
    std::optional<Clock::time_point> due;
    if (st.animating) due = next_animation_frame;
    if (st.any_input_focused && io.ConfigInputTextCursorBlink) {
      // Wakes at the caret's next turn or at the end of the blinking period, whichever comes
      // first.
      Clock::time_point caret = st.caret_restarted + kCaretBlink;
      if (st.next_caret_frame) caret = std::min(caret, *st.next_caret_frame);
      due = due ? std::min(*due, caret) : caret;
    }
    if (want_frame) {
      glfwPollEvents();
    } else if (due) {
      // The moment may have passed already, and GLFW refuses a negative timeout.
      const double wait = std::chrono::duration<double>(*due - Clock::now()).count();
      if (wait > 0)
        glfwWaitEventsTimeout(wait);
      else
        glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    // Posted tasks run after the events and before the drawing, so their changes show in this very
    // frame.
    main_.drain();
    if (quitting_) break;
    if (st.close_requested) {
      st.close_requested = false;
      const bool allow = !w.close_handler_ || w.close_handler_();
      // GLFW has already raised the window's close flag by itself; a refusal takes it back.
      if (!allow) glfwSetWindowShouldClose(impl_->glfw, GLFW_FALSE);
      if (allow) quitting_ = true;
      if (quitting_) break;
    }
    const auto now = Clock::now();
    if (st.any_input_focused) {
      const bool blink = now < st.caret_restarted + kCaretBlink;
      if (blink != io.ConfigInputTextCursorBlink) {
        io.ConfigInputTextCursorBlink = blink;  // off: the caret is drawn lit from now on
        st.dirty = true;
      } else if (blink && st.next_caret_frame && now >= *st.next_caret_frame) {
        st.dirty = true;
      }
    }
    // Asked again, because events, tasks or the caret may have changed the answer since the wait.
    // A wake-up that changed nothing draws nothing.
    if (st.dirty || st.extra_frames > 0 || !impl_->input.empty() || (st.animating && now >= next_animation_frame)) {
      if (st.extra_frames > 0) --st.extra_frames;
      // Cleared before the view renders, so that a change made during the frame asks for the next
      // one instead of being lost.
      st.dirty = false;
      const auto frame_started = Clock::now();
      next_animation_frame = now + std::chrono::milliseconds(16);
      // The atlas may not change once ImGui's frame has begun, so fonts requested in the last
      // frame are built here.
      impl_->rebuild_fonts();
      for (std::uint32_t tex : take_dead_textures()) {
        GLuint t = tex;
        glDeleteTextures(1, &t);
      }
      // Frame
      ImGui_ImplOpenGL3_NewFrame();
      // The order matters: the backend reads the devices, feed_input replaces that with the queued
      // events, and ImGui::NewFrame then works from the result.
      ImGui_ImplGlfw_NewFrame();
      const bool more_input = impl_->feed_input(impl_->focus_settling);
      ImGui::NewFrame();
      // Compared after painting to tell whether a field gained or lost the focus in this frame.
      const ImGuiID active_before = ImGui::GetActiveID();
      int ww = 0, wh = 0;
      glfwGetWindowSize(impl_->glfw, &ww, &wh);
      const float fw = static_cast<float>(ww), fh = static_cast<float>(wh);

      Element root = w.view_ ? w.view_->render(w) : div();
      // The page and the prompt become children of one wrapper. The page is stretched to its full
      // size, and the prompt is deferred so that it is painted last.
      if (st.prompt) {
        Element wrapper = div().full();
        wrapper.child(std::move(root));
        wrapper.children.back().style.width = Length::pct(100);
        wrapper.children.back().style.height = Length::pct(100);
        wrapper.child(prompt_element(*st.prompt, theme_, st).paint_deferred());
        root = std::move(wrapper);
      }
      std::unordered_set<std::string> seen;
      // Before the layout, because an animation step may change any part of a style, sizes
      // included.
      st.animating = run_animations(root, st, now, seen);
      for (auto it = st.animation_starts.begin(); it != st.animation_starts.end();) {
        it = seen.count(it->first) ? std::next(it) : st.animation_starts.erase(it);
      }
      ImGuiMeasure measure(*impl_);
      ResolvedText base;
      base.family = theme_.font_family;
      base.size = theme_.font_size;
      // 1.45 times the font size, rounded to hundredths: 14 px gives 20.3.
      base.line_height = std::round(theme_.font_size * 1.45f * 100) / 100;
      base.color = theme_[ThemeSlot::Text];
      layout_tree(root, Rect{0, 0, fw, fh}, base, measure);

      // One undecorated ImGui window covers the whole surface. It supplies the draw list and hosts
      // the text inputs; the rest is painted by Frame.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(fw, fh));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
      ImGui::Begin("##root", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                       ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav);
      // Recomputed in each drawn frame: paint_input sets it again when a field is focused.
      st.any_input_focused = false;
      Frame frame(*impl_, st, fw, fh);
      frame.paint_tree(root);
      ImGui::End();
      ImGui::PopStyleVar(2);

      // The pointer: what lies topmost under it.
      const ImVec2 mouse = io.MousePos;
      int top = -1;
      // From the end, because a later hit was painted on top.
      for (int i = static_cast<int>(frame.hits.size()) - 1; i >= 0; --i) {
        if (frame.hits[static_cast<std::size_t>(i)].rect.contains(mouse.x, mouse.y)) {
          top = i;
          break;
        }
      }
      std::unordered_set<std::string> hovered;
      Element* clickable = nullptr;
      Cursor cursor = Cursor::Inherit;
      bool over_input = false;
      // From the topmost element up to the root: each id on the way counts as hovered, while the
      // innermost click handler and the innermost cursor setting win.
      for (int i = top; i >= 0; i = frame.hits[static_cast<std::size_t>(i)].parent) {
        Element* e = frame.hits[static_cast<std::size_t>(i)].e;
        if (!e->id.empty()) hovered.insert(e->id);
        if (!clickable && e->on_click) clickable = e;
        if (cursor == Cursor::Inherit) cursor = e->style.cursor;
        if (e->kind == Element::Kind::Input) over_input = true;
      }
      if (hovered != st.hovered) {
        st.hovered = std::move(hovered);
        // This frame was painted with the old hover set, so a change needs one more frame to show.
        st.dirty = true;
      }
      // A text field chooses its own cursor, so it is left alone over an input or while one is
      // active.
      if (!over_input && !ImGui::IsAnyItemActive()) {
        ImGui::SetMouseCursor(cursor == Cursor::Hand         ? ImGuiMouseCursor_Hand
                              : cursor == Cursor::NotAllowed ? ImGuiMouseCursor_NotAllowed
                                                             : ImGuiMouseCursor_Arrow);
      }
      // Kept as a copy and called at the end of the frame, since the handler may change the state
      // the tree was built from.
      std::function<void()> click;
      if (io.MouseClicked[0]) {
        st.pressed = clickable ? (clickable->id.empty() ? std::string("\x01") : clickable->id) : std::string();
        // A press on a scroll bar starts dragging it.
        for (auto it = frame.scrolls.rbegin(); it != frame.scrolls.rend(); ++it) {
          // Boxes painted later are tried first, so a nested one wins. The strip that reacts is 12
          // px wide, more than the 5 px bar drawn in it, which makes it easier to catch.
          const Rect& r = it->rect;
          if (it->max > 0 && mouse.x >= r.x + r.w - 12 && mouse.x < r.x + r.w && mouse.y >= r.y &&
              mouse.y < r.y + r.h) {
            st.drag_scroll = it->e->id;
            st.drag_start_mouse = mouse.y;
            st.drag_start_offset = *it->offset;
            break;
          }
        }
      }
      if (io.MouseReleased[0]) {
        // A click needs press and release over the same element. They are compared by id, because
        // the tree has been rebuilt between the two.
        if (clickable && !st.pressed.empty() && st.pressed == clickable->id) click = clickable->on_click;
        st.pressed.clear();
        st.drag_scroll.clear();
      }
      if (!st.drag_scroll.empty() && io.MouseDown[0]) {
        for (auto& sb : frame.scrolls) {
          if (sb.e->id != st.drag_scroll) continue;
          // Content height over visible height: with 200 visible and a maximum of 200 it is 2, so
          // dragging by 10 px moves the content by 20.
          const float ratio = (sb.rect.h + sb.max) / std::max(1.0f, sb.rect.h);
          *sb.offset = std::clamp(st.drag_start_offset + (mouse.y - st.drag_start_mouse) * ratio, 0.0f, sb.max);
          st.dirty = true;
        }
      }
      if (io.MouseWheel != 0 && top >= 0) {
        for (int i = top; i >= 0; i = frame.hits[static_cast<std::size_t>(i)].parent) {
          Element* e = frame.hits[static_cast<std::size_t>(i)].e;
          auto sb = std::find_if(frame.scrolls.begin(), frame.scrolls.end(), [e](const auto& s) { return s.e == e; });
          // Starts at the innermost element and climbs. A box that cannot scroll, or that is
          // already at its end in this direction, passes the wheel on to the next one outside it.
          if (sb == frame.scrolls.end() || sb->max <= 0) continue;
          // One unit of the wheel moves the content by 48 px; turning up is positive and so lowers
          // the offset.
          const float next = std::clamp(*sb->offset - io.MouseWheel * 48.0f, 0.0f, sb->max);
          if (next == *sb->offset) continue;
          *sb->offset = next;
          st.dirty = true;
          break;
        }
      }
      if (st.prompt && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
        auto reply = std::move(st.prompt->reply);
        st.prompt.reset();
        st.dirty = true;
        // Posted instead of called, so that the reply runs from the queue outside the frame. The
        // prompt is already cleared by then, and the reply may open another.
        if (reply) main_.post([reply = std::move(reply)] { reply(std::nullopt); });
      }

      ImGui::Render();
      int fbw = 0, fbh = 0;
      // The framebuffer is measured in pixels and can be larger than the window's size on a scaled
      // display; the viewport needs the pixels.
      glfwGetFramebufferSize(impl_->glfw, &fbw, &fbh);
      glViewport(0, 0, fbw, fbh);
      // The root window draws no background of its own, so the cleared colour is the page's
      // backdrop.
      const Color clear = theme_[ThemeSlot::WindowBg];
      glClearColor(clear.r, clear.g, clear.b, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(impl_->glfw);
      // A test hook that production never sets: every frame takes at least this long, as on a
      // slow software renderer (input keeps arriving meanwhile).
      if (impl_->frame_floor > Clock::duration::zero())
        std::this_thread::sleep_until(frame_started + impl_->frame_floor);

      // The next turn of the focused input's blinking caret (lit from -0.3 s to 0.8 s of its
      // timer, then dark until 1.2 s, and so on).
      st.next_caret_frame.reset();
      const ImGuiInputTextState& text_state = ImGui::GetCurrentContext()->InputTextState;
      // ImGui keeps the state of the field edited last, so its id must match the active one before
      // its timer counts.
      if (st.any_input_focused && io.ConfigInputTextCursorBlink && text_state.ID != 0 &&
          text_state.ID == ImGui::GetActiveID()) {
        const float anim = text_state.CursorAnim;
        float until = 0.8f - anim;
        if (anim > 0) {
          const float phase = std::fmod(anim, 1.2f);
          // A timer at 0.5 leaves 0.3 s of light. At 2.1 the phase is 0.9, in the dark part, and
          // 0.3 s remain until the caret returns.
          until = phase <= 0.8f ? 0.8f - phase : 1.2f - phase;
        }
        // The 5 ms put the wake-up just after the turn; a frame drawn slightly too early would
        // still show the old caret.
        st.next_caret_frame = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(until)) +
                              std::chrono::milliseconds(5);
      }

      // Tells the next frame's feed_input to hold back keys and characters until the newly focused
      // field can take them.
      impl_->focus_settling = frame.focus_requested || ImGui::GetActiveID() != active_before;

      // Handlers run once the frame is done with the tree they came from.
      for (auto& ev : frame.input_events) ev.input->emit(ev.event);
      // After the input events, so that a click handler finds typed text already reported.
      if (click) click();
      // Fonts requested during this frame are built before the next one, and queued events that
      // had to wait need a frame of their own.
      if (impl_->fonts_dirty || more_input) st.dirty = true;
    }
  }
  return true;
}

std::shared_ptr<Window> App::open_window(const WindowOptions& options,
                                         const std::function<std::shared_ptr<View>(Window&)>& build,
                                         std::string* error) {
  glfwDefaultWindowHints();
  // GL 3.0 goes with the shader version 130 that the ImGui backend is given below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // The window stays hidden until it is centred and its view is built, so that no empty or jumping
  // window is seen.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
  if (!options.class_name.empty()) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.class_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.class_name.c_str());
  }
  // GLFW needs a size above zero, so a width or height that rounds to 0 becomes 1.
  const int w = std::max(1, static_cast<int>(std::lround(options.width)));
  const int h = std::max(1, static_cast<int>(std::lround(options.height)));
  GLFWwindow* win = glfwCreateWindow(w, h, options.title.c_str(), nullptr, nullptr);
  if (!win) {
    const char* desc = nullptr;
    glfwGetError(&desc);
    if (error) *error = desc ? desc : "glfwCreateWindow";
    return nullptr;
  }
  impl_->glfw = win;
  if (options.min_width > 0 || options.min_height > 0) {
    glfwSetWindowSizeLimits(win, static_cast<int>(options.min_width), static_cast<int>(options.min_height),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
  }
  const auto [dw, dh] = display_size();
  if (dw > 0 && dh > 0) {
    // Centred on the primary display: 1000 px on a width of 1920 starts at 460.
    glfwSetWindowPos(win, static_cast<int>((dw - static_cast<float>(w)) / 2),
                     static_cast<int>((dh - static_cast<float>(h)) / 2));
  }
  // The GL backend and the font texture below need this context to be current on the calling
  // thread.
  glfwMakeContextCurrent(win);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from writing its settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // `false` keeps the backend from installing its own callbacks; the ones below put the events
  // into the queue first.
  ImGui_ImplGlfw_InitForOpenGL(win, false);
  ImGui_ImplOpenGL3_Init("#version 130");
  // Needs the ImGui context made above. It also marks the fonts as dirty, so that the rebuild on
  // the next line really builds the atlas before the GL objects are created from it.
  apply_theme();
  impl_->rebuild_fonts();
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  impl_->imgui_ready = true;

  // Input waits in the queue for its frame (App::Impl::feed_input); every event also asks for
  // frames. A key's repeats change nothing of its state (ImGui repeats a held key itself); they only
  // wake the loop.
  Impl::Pointer& pointer = impl_->pointer;
  // No event has come yet, so the pointer's place and the window's focus are read once as the
  // starting point for the queued changes.
  glfwGetCursorPos(win, &pointer.x, &pointer.y);
  pointer.inside = glfwGetWindowAttrib(win, GLFW_HOVERED) != 0;
  pointer.focused = glfwGetWindowAttrib(win, GLFW_FOCUSED) != 0;
  glfwSetWindowFocusCallback(win, [](GLFWwindow* w2, int f) {
    queue_input(QueuedInput::focus(f != 0));
    mark_input(w2);
  });
  glfwSetCursorEnterCallback(win, [](GLFWwindow* w2, int e) {
    queue_input(QueuedInput::enter(e != 0));
    mark_input(w2);
  });
  glfwSetMouseButtonCallback(win, [](GLFWwindow* w2, int b, int a, int) {
    queue_input(QueuedInput::button(b, a == GLFW_PRESS));
    restart_caret();
    mark_input(w2);
  });
  glfwSetScrollCallback(win, [](GLFWwindow* w2, double x, double y) {
    queue_input(QueuedInput::scroll(x, y));
    mark_input(w2);
  });
  glfwSetKeyCallback(win, [](GLFWwindow* w2, int k, int s, int a, int m) {
    if (a != GLFW_REPEAT) {
      // The role is decided now, with the modifiers held at the time of the key, and travels with
      // the event to its frame.
      queue_input(QueuedInput::key(k, s, a == GLFW_PRESS, m, Impl::key_role(k, m)));
    }
    restart_caret();
    mark_input(w2);
  });
  glfwSetCharCallback(win, [](GLFWwindow* w2, unsigned c) {
    queue_input(QueuedInput::character(c));
    restart_caret();
    mark_input(w2);
  });
  glfwSetCursorPosCallback(win, [](GLFWwindow* w2, double x, double y) {
    queue_input(QueuedInput::move(x, y));
    mark_input(w2);
  });
  // Neither a new size nor a damaged window adds anything to the queue; both only need a redraw,
  // which reads the size anew.
  glfwSetWindowSizeCallback(win, [](GLFWwindow* w2, int, int) { mark_input(w2); });
  glfwSetWindowRefreshCallback(win, [](GLFWwindow* w2) { mark_input(w2); });
  glfwSetWindowCloseCallback(win, [](GLFWwindow*) {
    if (g_app && g_app->impl().window) App::Impl::state(*g_app->impl().window).close_requested = true;
  });

  auto window = std::shared_ptr<Window>(new Window(*this));
  // Stored before the view is built, so that the builder can already reach the window through the
  // application.
  impl_->window = window;
  window->view_ = build(*window);
  glfwShowWindow(win);
  window->notify();
  return window;
}

namespace {
void queue_input(const QueuedInput& event) {
  if (g_app) g_app->impl().input.push(event);
}
void mark_input(GLFWwindow*) {
  // Events can arrive while open_window is still setting up, before there is a window state to
  // mark.
  if (!g_app || !g_app->impl().window) return;
  auto& st = App::Impl::state(*g_app->impl().window);
  st.dirty = true;
  // Raised to two and not increased by two, so a burst of events does not pile up frames.
  st.extra_frames = std::max(st.extra_frames, 2);
}
void restart_caret() {
  if (!g_app || !g_app->impl().window) return;
  App::Impl::state(*g_app->impl().window).caret_restarted = Clock::now();
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Window

Window::Window(App& app) : app_(app), state_(std::make_unique<State>()) {}
Window::~Window() = default;

void Window::notify() {
  // The flag alone would not interrupt a loop asleep in GLFW, hence the empty event after it.
  state_->dirty = true;
  glfwPostEmptyEvent();
}

bool Window::redraw_pending() const { return state_->dirty || state_->animating; }

void Window::activate() {
  GLFWwindow* w = app_.impl_->glfw;
  if (!w) return;
  // An iconified window has to be restored first, before it is shown and given the focus.
  if (glfwGetWindowAttrib(w, GLFW_ICONIFIED)) glfwRestoreWindow(w);
  glfwShowWindow(w);
  glfwFocusWindow(w);
  notify();
}

// In GLFW's screen coordinates, the same measure the layout uses, and 0 while there is no window.
float Window::content_width() const {
  int w = 0, h = 0;
  if (app_.impl_->glfw) glfwGetWindowSize(app_.impl_->glfw, &w, &h);
  return static_cast<float>(w);
}

void Window::prompt(PromptLevel level, std::string message, std::string detail, std::vector<std::string> buttons,
                    std::function<void(std::optional<std::size_t>)> reply) {
  // There is one prompt at a time. The one being replaced is answered with none through the queue,
  // so its handler runs when the new prompt is already in place.
  if (state_->prompt && state_->prompt->reply) {
    auto old = std::move(state_->prompt->reply);
    app_.main_queue().post([old = std::move(old)] { old(std::nullopt); });
  }
  state_->prompt = State::Prompt{level, std::move(message), std::move(detail), std::move(buttons), std::move(reply)};
  notify();
}

}  // namespace platform::gui
