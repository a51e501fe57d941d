// x11_close PID: asks the window of process PID to close, as a window manager's close button
// does (a WM_DELETE_WINDOW client message). Exit code 0 when the message was sent.
#include "wincap/x11_window.h"

#include <cstdlib>

#include <X11/Xlib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 3;
  const ::Window w = kovra::x11::find_window_by_pid(d, std::strtoul(argv[1], nullptr, 10));
  if (!w) return 3;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
