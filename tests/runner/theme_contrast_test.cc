// The state's colours must stay readable on the window's background, in the light theme and in
// the dark one: the state line is large text (3:1 or more), the detail lines are body text
// (4.5:1 or more).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "desktop_session.h"
#include "theme.hpp"

namespace {

// Undoes the sRGB gamma of one channel in the range 0 to 1, as WCAG defines it: dark values lie on
// a straight segment, the rest on a power curve. For example, 0.5 becomes about 0.214.
double channel(double value) {
  return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored.
double luminance(const GdkRGBA& colour) {
  return 0.2126 * channel(colour.red) + 0.7152 * channel(colour.green) + 0.0722 * channel(colour.blue);
}

// The order of the arguments does not matter. The result runs from 1 for equal luminance to 1.05 /
// 0.05 = 21 for black on white.
double contrast(const GdkRGBA& a, const GdkRGBA& b) {
  double lighter = std::max(luminance(a), luminance(b));
  double darker = std::min(luminance(a), luminance(b));
  return (lighter + 0.05) / (darker + 0.05);
}

struct ColourCase {
  const char* style_class;
  double least;
};

constexpr ColourCase kColourCases[] = {
    {"vantrel-connected", 3.0},
    {"vantrel-connecting", 3.0},
    {"vantrel-problem", 3.0},
    {"vantrel-disconnected", 3.0},
    {"vantrel-detail", 4.5},
};

class ThemeContrastTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs once for both themes. The session's variables must be in the environment before
  // gtk_init_check, which opens the display they name.
  static void SetUpTestSuite() {
    session_ = new DesktopSession;
    for (const auto& [name, value] : session_->variables()) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // The desktop's own settings stay out of it: each case chooses light or dark itself.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    vantrel::interface::install_theme();
  }

  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  static DesktopSession* session_;
};

DesktopSession* ThemeContrastTest::session_ = nullptr;

}  // namespace

TEST_P(ThemeContrastTest, StateColoursReadOnTheWindowsBackground) {
  const bool dark = GetParam();
  // The bool is promoted to int in the variadic call, which matches the gboolean the property
  // expects.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(page), "vantrel-page");
  gtk_container_add(GTK_CONTAINER(window), page);
  GdkRGBA background{};
  ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(page), "theme_bg_color", &background));
  // Without this check, a theme that ignored the setting would have both cases measure the same
  // background.
  EXPECT_EQ(luminance(background) < 0.2, dark) << "the theme did not turn " << (dark ? "dark" : "light");

  for (const ColourCase& c : kColourCases) {
    GtkWidget* label = gtk_label_new("Connected");
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    gtk_style_context_add_class(style, c.style_class);
    // The label joins the page before its colour is read, so rules that depend on its ancestors
    // apply and inherited colours reach it.
    gtk_box_pack_start(GTK_BOX(page), label, FALSE, FALSE, 0);
    GdkRGBA colour{};
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
    EXPECT_GE(contrast(colour, background), c.least)
        << c.style_class << " on the " << (dark ? "dark" : "light") << " background";
  }
  // GTK holds its own reference to a toplevel, so it must be destroyed explicitly; the page and
  // labels go with it.
  gtk_widget_destroy(window);
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeContrastTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });
