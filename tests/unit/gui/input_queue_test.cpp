/*
 * Checks how queued window input is split into frames so that no event changes its meaning. Each
 * scenario is a line of words: they are turned into events and pushed in order, then the queue is
 * emptied frame by frame and each frame is written back as words. A case therefore compares
 * readable text, and its expected frames, read one after the other, repeat the input in the same
 * order.
 */
#include "gui/input_queue.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gui = platform::gui;
using Input = gui::QueuedInput;
using Role = gui::KeyRole;

namespace {

// Events written as words: "c:x" the character x; "d:K" and "u:K" a key down and up, where K is
// "a" (a letter), "bs" (BackSpace), "end", "shift", "ctrl" or "ctrl+a" (the letter as a shortcut); "move", "press",
// "release" the pointer and its button; "focus" and "blur" the window's.
Input event(const std::string& word) {
  // Takes a single byte, so only one-byte characters can be written in a scenario. The cast keeps
  // a byte above 127 from turning negative.
  if (word.rfind("c:", 0) == 0) return Input::character(static_cast<unsigned char>(word[2]));
  if (word == "move") return Input::move(10, 20);
  if (word == "press" || word == "release") return Input::button(0, word == "press");
  if (word == "focus" || word == "blur") return Input::focus(word == "focus");
  // Every word left is taken as a key: a leading 'd' means down and any other letter up. The word
  // needs at least two characters, or substr throws; an unknown key name is reported as a failure
  // below.
  const bool down = word[0] == 'd';
  const std::string key = word.substr(2);
  if (key == "a") return Input::key(65, 38, down, 0, Role::Plain);
  // Same key codes as "a"; only the modifier bits and the role differ, and the role makes it an
  // answered key that ends up alone of its kind in a frame.
  if (key == "ctrl+a") return Input::key(65, 38, down, 2, Role::Answered);
  if (key == "bs") return Input::key(259, 22, down, 0, Role::Answered);
  if (key == "end") return Input::key(269, 115, down, 0, Role::Answered);
  if (key == "shift") return Input::key(340, 50, down, 0, Role::Shift);
  if (key == "ctrl") return Input::key(341, 37, down, 0, Role::Modifier);
  ADD_FAILURE() << "unknown event " << word;
  return Input{};
}

// The reverse of event(), so that expected frames can be written in the words of the input.
std::string word(const Input& e) {
  switch (e.kind) {
    case Input::Kind::Char: return std::string("c:") + static_cast<char>(e.ch);
    case Input::Kind::Move: return "move";
    case Input::Kind::Button: return e.down ? "press" : "release";
    case Input::Kind::Focus: return e.down ? "focus" : "blur";
    case Input::Kind::Key: {
      // The order of the tests matters: Shift and Ctrl are told by role before any code is looked
      // at, and "ctrl+a" is told from "a" by its modifiers alone.
      const std::string key = e.role == Role::Shift      ? "shift"
                              : e.role == Role::Modifier ? "ctrl"
                              : e.code == 259            ? "bs"
                              : e.code == 269            ? "end"
                              : e.mods != 0              ? "ctrl+a"
                                                         : "a";
      return std::string(e.down ? "d:" : "u:") + key;
    }
    default: return "?";
  }
}

// The frames that take the events, one line of words each.
std::vector<std::string> frames(const std::string& events, bool settling_first = false) {
  // All events are queued before the first frame is taken, as if they had arrived during one slow
  // frame.
  gui::InputQueue queue;
  std::istringstream in(events);
  for (std::string w; in >> w;) queue.push(event(w));
  std::vector<std::string> out;
  bool settling = settling_first;
  // The limit of 100 frames ends the loop if the queue stops giving up events, so such an error
  // shows as a failed comparison and not as a hang.
  while (!queue.empty() && out.size() < 100) {
    std::string line;
    for (const Input& e : queue.take_frame(settling)) line += (line.empty() ? "" : " ") + word(e);
    out.push_back(line);
    // Only the first frame can be a settling one.
    settling = false;
  }
  return out;
}

using Frames = std::vector<std::string>;

}  // namespace

// Example: in "c:a d:bs u:bs move press release c:b" the BackSpace press closes the first frame.
// Its release, the move and the button press share the second, the button release has the third to
// itself, and c:b comes in the fourth.
TEST(GuiInputQueue, AFrameTakesWhatItCanWithoutChangingWhatTheEventsMean) {
  struct Case {
    const char* what;
    std::string events;
    Frames expected;
  };
  const Case cases[] = {
      {"typed letters and their characters all go in one frame",
       "d:a c:a u:a d:a c:b u:a move c:c",
       {"d:a c:a u:a d:a c:b u:a move c:c"}},
      {"a held BackSpace: a press a frame, each release in the next frame with the next press",
       "d:bs u:bs d:bs u:bs d:bs u:bs",
       {"d:bs", "u:bs d:bs", "u:bs d:bs", "u:bs"}},
      {"characters before an answered key share its frame, those after it wait",
       "c:x c:y d:end u:end c:z",
       {"c:x c:y d:end", "u:end c:z"}},
      {"two different answered keys take a frame each", "d:end d:bs u:bs u:end", {"d:end", "d:bs", "u:bs u:end"}},
      {"a shortcut: Ctrl with the key's press, then the releases",
       "d:ctrl d:ctrl+a u:ctrl+a u:ctrl c:k",
       {"d:ctrl d:ctrl+a", "u:ctrl+a u:ctrl c:k"}},
      {"Ctrl after a character waits for the next frame, Shift does not",
       "c:x d:shift c:Y u:shift d:ctrl u:ctrl",
       {"c:x d:shift c:Y u:shift", "d:ctrl u:ctrl"}},
      {"modifiers after an answered key wait: it is read with those it came with",
       "d:shift d:end u:shift u:end d:ctrl d:ctrl+a u:ctrl",
       {"d:shift d:end", "u:shift u:end d:ctrl d:ctrl+a", "u:ctrl"}},
      {"a click after typed keys: the press in a frame without them, the release in the next",
       "c:a d:bs u:bs move press release c:b",
       {"c:a d:bs", "u:bs move press", "release", "c:b"}},
      {"a drag: the moves after a press wait for the next frame, the release for the one after them",
       "move press move move release move c:x",
       {"move press", "move move", "release", "move c:x"}},
      {"a release may follow typing in its frame", "press c:x release c:y", {"press", "c:x release", "c:y"}},
      {"the window's focus waits for the keys before it and ends its frame",
       "d:a c:a u:a blur c:b d:a",
       {"d:a c:a u:a", "blur", "c:b d:a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(frames(c.events), c.expected) << c.what;
}

TEST(GuiInputQueue, WhileTheFocusSettlesAFrameTakesNoCharactersAndNoAnsweredKeys) {
  // The move passes while the focus settles; the character and the answered key wait and then
  // share the next frame.
  EXPECT_EQ(frames("move c:x d:bs", true), (Frames{"move", "c:x d:bs"}));
  EXPECT_EQ(frames("d:ctrl d:ctrl+a", true), (Frames{"d:ctrl", "d:ctrl+a"}));
  // A settling frame may take nothing, which shows here as an empty line.
  EXPECT_EQ(frames("d:bs", true), (Frames{"", "d:bs"}));
  // Without a settling focus every frame takes at least one event.
  EXPECT_EQ(frames("press release press release"), (Frames{"press", "release", "press", "release"}));
}
