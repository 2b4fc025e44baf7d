#include "support/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace orv::test {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

long property_cardinal(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &after, &data) == Success &&
      data && items == 1 && format == 32) {
    value = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return value;
}

std::string property_text(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, XInternAtom(d, "UTF8_STRING", False),
                         &type, &format, &items, &after, &data) == Success &&
      data && format == 8) {
    value.assign(reinterpret_cast<char*>(data), items);
  }
  if (data) XFree(data);
  return value;
}

// A window can go between listing it and reading its properties: such a
// request fails with BadWindow, which Xlib's default handler answers by ending
// the process. Failed requests here just read as "no such property".
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XWindows::XWindows() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_errors); }

XWindows::~XWindows() {
  if (display_) XCloseDisplay(dpy(display_));
}

unsigned long XWindows::find(pid_t pid, std::string_view title) {
  if (!display_) return 0;
  Display* d = dpy(display_);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      if (property_cardinal(d, children[i], "_NET_WM_PID") == static_cast<long>(pid) &&
          property_text(d, children[i], "_NET_WM_NAME") == title) {
        found = children[i];
      }
    }
    if (children) XFree(children);
  }
  return found;
}

void XWindows::request_close(unsigned long window) {
  if (!display_ || window == 0) return;
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace orv::test
