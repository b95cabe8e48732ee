// Claims to be an EWMH window manager by name alone, so that the runner's title bar choice can be
// tested: it sets _NET_SUPPORTING_WM_CHECK on the root window and on a check window, and gives the
// check window the _NET_WM_NAME from argv[1] when there is one. It manages no windows.
// Prints "ready" once the claim is visible to other clients and keeps it until SIGTERM or SIGINT.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "fake_ewmh_wm: cannot open display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  Window check = XCreateSimpleWindow(display, root, -100, -100, 1, 1, 0, 0, 0);
  Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  auto* check_data = reinterpret_cast<unsigned char*>(&check);
  XChangeProperty(display, check, supporting, XA_WINDOW, 32, PropModeReplace, check_data, 1);
  if (argc > 1) {
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    auto* name_data = reinterpret_cast<unsigned char*>(argv[1]);
    XChangeProperty(display, check, name, utf8, 8, PropModeReplace, name_data,
                    static_cast<int>(std::strlen(argv[1])));
  }
  XChangeProperty(display, root, supporting, XA_WINDOW, 32, PropModeReplace, check_data, 1);
  XSync(display, False);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  std::puts("ready");
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);

  // A later client on the same server must not mistake the stale check window for a manager.
  XDeleteProperty(display, root, supporting);
  XDestroyWindow(display, check);
  XCloseDisplay(display);
  return 0;
}
