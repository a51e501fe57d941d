// The window's input events (keys, characters, the pointer, the window's focus) in the order they
// came, and how many of them the next frame can hand to the widgets without changing their meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace platform::gui {

// What a key is to the widgets.
enum class KeyRole : std::uint8_t {
  Plain,     // it brings only its character (a letter, a digit)
  Answered,  // a widget answers its press (BackSpace, an arrow, Enter, Ctrl+A...)
  Shift,     // Shift, which changes no character
  Modifier,  // Ctrl, Alt or Super, which decide whether a field takes the characters of a frame
};

struct QueuedInput {
  enum class Kind : std::uint8_t { Key, Char, Move, Button, Scroll, Enter, Focus };
  Kind kind = Kind::Key;
  // Key and Button: pressed (else released). Enter: the pointer came in (else it left). Focus: the
  // window got the keyboard focus (else it lost it).
  bool down = false;
  KeyRole role = KeyRole::Plain;
  // Key: the key, its scan code and the modifiers held. Button: the button.
  int code = 0, scancode = 0, mods = 0;
  // Char: the code point.
  unsigned int ch = 0;
  // Move: the pointer's place. Scroll: the wheel's offsets.
  double x = 0, y = 0;

  static QueuedInput key(int code, int scancode, bool down, int mods, KeyRole role) {
    return {.kind = Kind::Key, .down = down, .role = role, .code = code, .scancode = scancode, .mods = mods};
  }
  static QueuedInput character(unsigned int ch) { return {.kind = Kind::Char, .ch = ch}; }
  static QueuedInput move(double x, double y) { return {.kind = Kind::Move, .x = x, .y = y}; }
  static QueuedInput button(int button, bool down) { return {.kind = Kind::Button, .down = down, .code = button}; }
  static QueuedInput scroll(double x, double y) { return {.kind = Kind::Scroll, .x = x, .y = y}; }
  static QueuedInput enter(bool entered) { return {.kind = Kind::Enter, .down = entered}; }
  static QueuedInput focus(bool focused) { return {.kind = Kind::Focus, .down = focused}; }
};

// The widget library (Dear ImGui 1.86) reads the state of keys, buttons and the pointer once a
// frame, a text field all characters of a frame before its keys and at most one key press, and no
// key at all in the frame that focuses it. A frame therefore takes, in order: pointer moves, wheel
// turns, plain keys and the releases of other keys anywhere; every waiting character, and Shift,
// until an answered key press; the other modifiers until a character or an answered key press; one
// answered key press (its release waits for the next frame); a button press where no character
// and no answered key came before it, a button release where the pointer did not move before it
// (so that a drag is seen with the button down), each the frame's last; a change of the window's
// focus (which releases every key) where no key came before it, the frame's last too. While the
// focus settles (a field was focused or left in the frame before), a frame takes no characters and
// no answered keys.
class InputQueue {
 public:
  void push(const QueuedInput& event) { events_.push_back(event); }
  bool empty() const { return events_.empty(); }

  // The events of the next frame, taken from the queue (at least one while it is not empty, but
  // for the characters and keys held back while the focus settles).
  std::vector<QueuedInput> take_frame(bool focus_settling = false);

 private:
  std::deque<QueuedInput> events_;
};

}  // namespace platform::gui
