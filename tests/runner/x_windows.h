#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A top-level window of a GTK application, as the X server sees it.
struct ApplicationWindow {
  unsigned long id;
  bool viewable;
  int width;
  int height;
  std::string wm_class_name;
};

// The top-level windows that GTK marks as windows of the application application_id.
std::vector<ApplicationWindow> application_windows(const std::string& display,
                                                   const std::string& application_id);

// Asks the window to close, as a window manager's close button does.
void close_window(const std::string& display, unsigned long id);

// Gives window id the keyboard focus and types keysyms as one chord through XTest: all pressed
// in order, then released in reverse, as a person's Ctrl+Q is.
void press_chord(const std::string& display, unsigned long id,
                 const std::vector<unsigned long>& keysyms);

// Saves window id of display as a PNG with ImageMagick's import, as a person would.
void take_screenshot(const std::string& display, unsigned long id,
                     const std::filesystem::path& png);

// How many different colours the image has; a blank window has one.
size_t distinct_colours(const std::filesystem::path& png);

// The image's mean luminance, from 0 (black) to 1 (white).
double mean_luminance(const std::filesystem::path& png);
