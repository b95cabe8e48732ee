/*
 * Finds, drives and photographs an application's windows from outside its process, and measures
 * the pictures. Each X function opens its own connection to the named display, throws if that
 * fails and closes it before returning, so window ids are all that passes between calls. The ids
 * come from application_windows and go to close_window, press_chord or take_screenshot. The last
 * of these writes a PNG through a child process, and the two measuring functions read such a file
 * back through load_png.
 */
#include "x_windows.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <stdexcept>

#include "child_process.h"

using namespace std::chrono_literals;

namespace {

// Returns an empty string for a missing property as well as a failed call. The length 1024 counts
// 32-bit units, so up to 4096 bytes are read.
std::string string_property(Display* display, Window window, const char* name) {
  Atom property = XInternAtom(display, name, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  // In format 8 the count is a number of bytes; data of 16-bit or 32-bit items is treated as no
  // text.
  std::string value(reinterpret_cast<char*>(data), format == 8 ? count : 0);
  XFree(data);
  return value;
}

std::string wm_class_name(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) {
    return {};
  }
  std::string name = hint.res_name != nullptr ? hint.res_name : "";
  XFree(hint.res_name);
  XFree(hint.res_class);
  return name;
}

}  // namespace

// Looks at direct children of the root, so a window that a window manager has put inside a frame
// is not found. Matches come in stacking order, bottom first, and unmapped ones are included with
// viewable false.
std::vector<ApplicationWindow> application_windows(const std::string& display_name,
                                                   const std::string& application_id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    throw std::runtime_error("cannot open display " + display_name);
  }
  Window root = DefaultRootWindow(display);
  Window root_return = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<ApplicationWindow> found;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      if (string_property(display, children[i], "_GTK_APPLICATION_ID") != application_id) {
        continue;
      }
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, children[i], &attributes);
      found.push_back({children[i], attributes.map_state == IsViewable, attributes.width,
                       attributes.height, wm_class_name(display, children[i])});
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

// Returns once the server has processed the message, not once the window is gone: the application
// decides what to do with it, so callers must wait for the effect themselves.
void close_window(const std::string& display_name, unsigned long id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    throw std::runtime_error("cannot open display " + display_name);
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, id, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
}

void press_chord(const std::string& display_name, unsigned long id,
                 const std::vector<unsigned long>& keysyms) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    throw std::runtime_error("cannot open display " + display_name);
  }
  // XTest keys go to whatever has the focus, so this comes first. The window must be viewable, or
  // the server answers with a BadMatch error.
  XSetInputFocus(display, id, RevertToParent, CurrentTime);
  XSync(display, False);
  for (unsigned long keysym : keysyms) {
    // XTest takes keycodes, so a keysym names a physical key and brings no modifier with it; Shift
    // or Ctrl must be listed before the key it modifies.
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), True, CurrentTime);
  }
  for (auto keysym = keysyms.rbegin(); keysym != keysyms.rend(); ++keysym) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, *keysym), False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
}

void take_screenshot(const std::string& display, unsigned long id,
                     const std::filesystem::path& png) {
  char window[32];
  std::snprintf(window, sizeof window, "0x%lx", id);
  ChildProcess import({"import", "-window", window, png.string()},
                      environment_with({{"DISPLAY", display}}));
  // No status within 20 seconds, death by a signal and a non-zero exit code all count as failure.
  auto status = import.wait_for_exit(20s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw std::runtime_error("import could not take a screenshot of " + std::string(window));
  }
}

namespace {

// The caller owns the returned image and must unref it. Never returns null: a file that cannot be
// loaded throws with the library's message, copied before the error that holds it is freed.
GdkPixbuf* load_png(const std::filesystem::path& png) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (image == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
  return image;
}

}  // namespace

// Weighs the stored 8-bit values without undoing their gamma, so a uniform grey of 128 gives 128 /
// 255, about 0.50. Alpha is ignored.
double mean_luminance(const std::filesystem::path& png) {
  GdkPixbuf* image = load_png(png);
  int channels = gdk_pixbuf_get_n_channels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  double sum = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      // Rows may be padded, so they are stepped by the stride: 5 RGB pixels fill 15 bytes, but the
      // next row may start at byte 16.
      const guchar* pixel = pixels + y * stride + x * channels;
      sum += (0.2126 * pixel[0] + 0.7152 * pixel[1] + 0.0722 * pixel[2]) / 255.0;
    }
  }
  double mean = sum / (gdk_pixbuf_get_width(image) * gdk_pixbuf_get_height(image));
  g_object_unref(image);
  return mean;
}

size_t distinct_colours(const std::filesystem::path& png) {
  GdkPixbuf* image = load_png(png);
  int channels = gdk_pixbuf_get_n_channels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  std::set<unsigned> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* pixel = pixels + y * stride + x * channels;
      // Packs the channels into 24 bits so equal colours collapse in the set: 255, 128, 0 becomes
      // 0xFF8000. Pixels that differ in alpha alone count as one colour.
      colours.insert(static_cast<unsigned>(pixel[0] << 16 | pixel[1] << 8 | pixel[2]));
    }
  }
  g_object_unref(image);
  return colours.size();
}
