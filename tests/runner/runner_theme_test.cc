// The window takes its colours from the desktop: light or dark as the person chose, as a whole.
// GNOME keeps the choice in GSettings; here a key file stands in for the desktop's settings.

#include <fstream>
#include <thread>

#include "runner_fixture.h"
#include "x_windows.h"

using namespace std::chrono_literals;

namespace {

// The label becomes the test name's suffix and the screenshot's file name, so it must be unique
// and purely alphanumeric.
struct ThemeCase {
  const char* label;
  const char* colour_scheme;
  bool dark;
};

constexpr ThemeCase kThemeCases[] = {
    {"NoPreference", "default", false},
    {"PreferLight", "prefer-light", false},
    {"PreferDark", "prefer-dark", true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ThemeCase.
void PrintTo(const ThemeCase& c, std::ostream* out) { *out << c.label; }

class ThemeTest : public RunnerTest {
 protected:
  // Can be called again while the app runs: the text goes to a second file, whose temporary stream
  // closes at the end of its statement, and the rename then swaps it in whole. A reader never
  // meets a half-written keyfile.
  void choose(const std::string& colour_scheme) {
    std::filesystem::path directory = config_ / "glib-2.0" / "settings";
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "keyfile.new")
        << "[org/gnome/desktop/interface]\ncolor-scheme='" << colour_scheme << "'\n";
    std::filesystem::rename(directory / "keyfile.new", directory / "keyfile");
  }

  std::unique_ptr<ChildProcess> launch_with_preference() {
    // GLib's keyfile backend reads glib-2.0/settings/keyfile under XDG_CONFIG_HOME, the path
    // choose() writes.
    return launch({}, {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config_.string()}});
  }

  // How light the window looks, once what it shows is drawn.
  double window_luminance(const std::string& name) {
    auto windows = application_windows(session_.display(), kApplicationId);
    if (windows.size() != 1) {
      // ASSERT macros need a void function, so the failure is recorded here; the -1 alone would
      // pass the dark check below 0.35.
      ADD_FAILURE() << windows.size() << " windows";
      return -1;
    }
    std::filesystem::path png = session_.directory() / (name + ".png");
    take_screenshot(session_.display(), windows[0].id, png);
    return mean_luminance(png);
  }

  std::filesystem::path config_ = session_.directory() / "config";
};

class ThemePreferenceTest : public ThemeTest, public ::testing::WithParamInterface<ThemeCase> {};

}  // namespace

TEST_P(ThemePreferenceTest, TheWholeWindowIsLightOrDarkAsTheDesktopPrefers) {
  const ThemeCase& c = GetParam();
  choose(c.colour_scheme);
  auto runner = launch_with_preference();
  wait_until_shown();
  std::this_thread::sleep_for(500ms);
  double luminance = window_luminance(c.label);
  if (c.dark) {
    // The gap between the two limits makes a half-themed window, say with a mean of 0.5, fail
    // either way.
    EXPECT_LT(luminance, 0.35);
  } else {
    EXPECT_GT(luminance, 0.65);
  }
}

INSTANTIATE_TEST_SUITE_P(Preferences, ThemePreferenceTest, ::testing::ValuesIn(kThemeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ThemeTest, FollowsAChangeOfPreferenceWhileOpen) {
  choose("prefer-dark");
  auto runner = launch_with_preference();
  wait_until_shown();
  choose("prefer-light");
  double luminance = 0;
  // Stops at the first light screenshot, or after 20 tries with 250 ms before each, about 5
  // seconds plus the time the screenshots take.
  for (int attempt = 0; attempt < 20 && luminance <= 0.65; ++attempt) {
    std::this_thread::sleep_for(250ms);
    luminance = window_luminance("changed");
  }
  EXPECT_GT(luminance, 0.65);
}
