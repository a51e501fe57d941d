// Finding a program's top-level window on the X display by the process id the window carries
// in _NET_WM_PID.
#pragma once

#include <X11/Xlib.h>

namespace kovra::x11 {

// The largest viewable window whose _NET_WM_PID is `pid`; 0 when there is none.
::Window find_window_by_pid(Display* display, unsigned long pid);

}  // namespace kovra::x11
