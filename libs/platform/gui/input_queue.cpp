// How many of the waiting input events the next frame takes (see input_queue.h).
#include "gui/input_queue.h"

#include <optional>

namespace platform::gui {

std::vector<QueuedInput> InputQueue::take_frame(bool focus_settling) {
  using Kind = QueuedInput::Kind;
  std::vector<QueuedInput> frame;
  bool text = false;           // a character or an answered key press taken
  bool keys = false;           // a key taken
  std::optional<int> pressed;  // the answered key pressed in this frame
  bool moved = false;          // the pointer moved in this frame
  while (!events_.empty()) {
    const QueuedInput& e = events_.front();
    bool take = true, last = false;
    switch (e.kind) {
      case Kind::Move:
      case Kind::Scroll:
      case Kind::Enter: break;
      case Kind::Char: take = !focus_settling && !pressed; break;
      case Kind::Key:
        if (e.role == KeyRole::Shift) {
          take = !pressed;
        } else if (e.role == KeyRole::Modifier) {
          take = !text;
        } else if (!e.down) {
          take = !(pressed && *pressed == e.code);
        } else if (e.role == KeyRole::Answered) {
          take = !focus_settling && !pressed;
        }
        break;
      case Kind::Button:
        take = e.down ? !text : !moved;
        last = true;
        break;
      case Kind::Focus:
        take = !keys;
        last = true;
        break;
    }
    if (!take) break;
    if (e.kind == Kind::Char) text = true;
    if (e.kind == Kind::Move) moved = true;
    if (e.kind == Kind::Key) {
      keys = true;
      if (e.down && e.role == KeyRole::Answered) {
        pressed = e.code;
        text = true;
      }
    }
    frame.push_back(e);
    events_.pop_front();
    if (last) break;
  }
  return frame;
}

}  // namespace platform::gui
