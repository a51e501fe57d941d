// The search of the X display's window tree, a few levels deep, for the largest viewable window
// whose _NET_WM_PID names the process.
#include "wincap/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace kovra::x11 {

namespace {

// Walks the window tree from the root, asking each window for its process id through window_pid
// and keeping the largest viewable match. search carries the best window and its area by reference
// through the recursion.
bool window_pid(Display* d, ::Window w, Atom pid_atom, unsigned long& pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success) {
    return false;
  }
  const bool ok = data && type == XA_CARDINAL && format == 32 && count == 1;
  // Xlib hands over 32-bit properties as an array of long, even where long has 64 bits.
  if (ok) pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return ok;
}

void search(Display* d, ::Window w, Atom pid_atom, unsigned long pid, ::Window& best, long& best_area, int depth) {
  unsigned long p = 0;
  if (window_pid(d, w, pid_atom, p) && p == pid) {
    XWindowAttributes attr;
    if (XGetWindowAttributes(d, w, &attr) && attr.map_state == IsViewable) {
      const long area = static_cast<long>(attr.width) * attr.height;
      if (area > best_area) {
        best = w;
        best_area = area;
      }
    }
  }
  // The root has depth 0, so windows down to depth 4 are tested but those at depth 4 are not
  // opened further.
  if (depth > 3) return;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) search(d, children[i], pid_atom, pid, best, best_area, depth + 1);
  if (children) XFree(children);
}

}  // namespace

::Window find_window_by_pid(Display* display, unsigned long pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  // With only-if-exists set, no atom means that no window can carry the property.
  if (pid_atom == None) return 0;
  ::Window best = 0;
  // Below any real area, so the first match is taken.
  long best_area = -1;
  search(display, DefaultRootWindow(display), pid_atom, pid, best, best_area, 0);
  return best;
}

}  // namespace kovra::x11
