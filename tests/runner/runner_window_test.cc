// The first launch: what the window looks like, when it appears, and how the view and the plugins
// are set up inside it.

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <regex>
#include <thread>

#include "runner_fixture.h"
#include "x_windows.h"

using namespace std::chrono_literals;

namespace {

struct PluginRow {
  const char* registrar_key;
  const char* plugin;
};

// The order is part of what is tested: plugins must register from top to bottom, and their
// registrars are released from bottom to top. The key used to obtain a registrar differs from the
// plugin name in the trace, hence two columns.
constexpr std::array<PluginRow, 9> kPluginOrder{{
    {"AppLinksPluginLinux", "app_links_linux"},
    {"DynamicColorPlugin", "dynamic_color"},
    {"FileSelectorPlugin", "file_selector_linux"},
    {"FlutterSecureStorageLinuxPlugin", "flutter_secure_storage_linux"},
    {"ScreenRetrieverLinuxPlugin", "screen_retriever_linux"},
    {"TrayPlugin", "tray"},
    {"UrlLauncherPlugin", "url_launcher_linux"},
    {"WifiSsidPlugin", "wifi_ssid"},
    {"WindowPlugin", "window"},
}};

// Adds the quotes without escaping anything, which is enough for the plain texts used here.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TEST_F(RunnerTest, RegistersThePluginsInOrderOnARealizedViewAndReleasesTheirRegistrarsLastFirst) {
  auto runner = launch({});
  wait_until_shown();

  // Keeps the setup events in the order they were written and drops the rest, so unrelated trace
  // lines in between do not matter.
  std::vector<std::string> setup;
  for (const auto& line : trace_.lines()) {
    if (line.starts_with("view-") || line.starts_with("registrar-") ||
        line.starts_with("plugin-registered")) {
      setup.push_back(line);
    }
  }
  // Comes to 29 lines: two for the view, two for each of the nine plugins, and nine releases. A
  // missing, repeated or misplaced event fails the comparison.
  std::vector<std::string> expected{"view-created", "view-realized"};
  for (const auto& row : kPluginOrder) {
    expected.push_back("registrar-obtained " + quoted(row.registrar_key) + " view-realized=1");
    expected.push_back("plugin-registered " + std::string(row.plugin) + " view-realized=1");
  }
  // Walks the table backwards, so the WindowPlugin registrar is expected to go first and the
  // AppLinksPluginLinux one last.
  for (auto row = kPluginOrder.rbegin(); row != kPluginOrder.rend(); ++row) {
    expected.push_back("registrar-released " + quoted(row->registrar_key));
  }
  EXPECT_EQ(setup, expected);
}

TEST_F(RunnerTest, FirstLaunchHandsItsArgumentsToTheProject) {
  // The last two arguments show that a space does not split an argument and that an empty one is
  // not dropped.
  auto runner = launch({"--tab", "servers", "two words", ""});
  wait_until_shown();
  auto arguments = trace_.events("project-arguments");
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(trace_details(arguments[0]), R"(["--tab", "servers", "two words", ""])");
}

TEST_F(RunnerTest, FirstLaunchWithoutArgumentsGivesTheProjectAnEmptyVector) {
  auto runner = launch({});
  wait_until_shown();
  auto arguments = trace_.events("project-arguments");
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(trace_details(arguments[0]), "[]");
}

TEST_F(RunnerTest, ShowsOneTitledWindowWithItsIconAndTheInterfaceInIt) {
  auto runner = launch({"--tab", "servers"});
  std::string shown = wait_until_shown();
  EXPECT_TRUE(titled_with_a_state(trace_field(shown, "title"))) << shown;
  EXPECT_EQ(trace_field(shown, "titlebar"), "plain");
  EXPECT_EQ(trace_field(shown, "default-size"), "680x580");
  // The icon follows the first frame.
  auto icon = trace_.wait_for("window-icon", 20s);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(trace_field(*icon, "size"), "256x256");
  // The view hands the focus to a control of the interface instead of keeping it.
  EXPECT_EQ(trace_field(shown, "focus"), "GtkButton");

  auto windows = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].viewable);
  EXPECT_EQ(windows[0].width, 680);
  EXPECT_EQ(windows[0].height, 580);
  EXPECT_EQ(windows[0].wm_class_name, kApplicationId);

  // Kept beside the test binary so that a person can look at what the runner showed.
  std::filesystem::path screenshot =
      std::filesystem::path(VANTREL_RUNNER_TEST_OUTPUT_DIR) / "runner-window.png";
  take_screenshot(session_.display(), windows[0].id, screenshot);
  // Black background, the icon's gradient and antialiased text: far more than a blank window.
  EXPECT_GT(distinct_colours(screenshot), 50u);
}

TEST_F(RunnerTest, WindowStaysUnmappedUntilTheInterfaceAsksForIt) {
#ifndef VANTREL_TEST_HOOKS
  GTEST_SKIP() << "the runner is built without its test hooks (VANTREL_TEST_HOOKS)";
#endif
  auto runner = launch({}, {{"VANTREL_INTERFACE_SHOW_DELAY_MS", "1500"}});
  ASSERT_TRUE(trace_.wait_for("interface-first-frame", 20s));

  auto hidden = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_FALSE(hidden[0].viewable);
  EXPECT_TRUE(trace_.events("window-shown").empty());

  wait_until_shown();
  ASSERT_EQ(trace_.events("window-show-requested"),
            std::vector<std::string>{"window-show-requested mapped=0"});
  auto shown = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].viewable);
}

TEST_F(RunnerTest, MissingIconLeavesTheWindowWithoutOneAndEverythingElseInPlace) {
  std::filesystem::path tree = copy_of_runner_tree();
  ASSERT_TRUE(std::filesystem::remove(tree / "data/flutter_assets/assets/images/icon.png"));
  auto runner = launch({}, {}, tree);
  std::string shown = wait_until_shown();
  auto icon = trace_.wait_for("window-icon", 20s);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(trace_field(*icon, "size"), "none");
  EXPECT_TRUE(titled_with_a_state(trace_field(shown, "title"))) << shown;
  EXPECT_EQ(trace_.events("plugin-registered").size(), kPluginOrder.size());
  auto windows = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].viewable);
}

TEST_F(RunnerTest, RunsAsLongAsItsWindowAndExitsZeroWhenItIsClosed) {
  auto runner = launch({"--tab", "servers"});
  wait_until_shown();
  // A time-out leaves the stored status unset, so the same process can be waited for again after
  // its window is closed.
  EXPECT_FALSE(runner->wait_for_exit(300ms)) << "the runner ended with its window still open";

  auto windows = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(windows.size(), 1u);
  close_window(session_.display(), windows[0].id);
  auto status = runner->wait_for_exit(10s);
  ASSERT_TRUE(status) << "the runner outlived its window";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(RunnerTest, KeepsItsSizeOnceTheInterfaceHasFilledItIn) {
  // As root the interface explains at length why the helper will not serve; that must fit.
  auto runner = launch({"--tab", "servers"});
  wait_until_shown();
  // The wait above ends when the window is shown; the pause leaves time for content that arrives
  // later and could push the window beyond its size.
  std::this_thread::sleep_for(2s);
  auto windows = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 680);
  EXPECT_EQ(windows[0].height, 580);
}

// What a benchmark times the app by: with VANTREL_RUNNER_TRACE_TIMES=1 every line ends in the
// monotonic time it was written, a main loop held still is told as a stall of about that long,
// and a new state line is told once painted, after the helper's reply that brought it.
TEST_F(RunnerTest, TraceTellsWhenEachStepHappenedTheMainLoopsStallsAndWhenAStateWasPainted) {
  auto runner = launch({}, {{"VANTREL_RUNNER_TRACE_TIMES", "1"}});
  wait_until_shown();
  // No helper runs here: whatever the look finds, its reply is what the state answers.
  auto painted = trace_.wait_for("state-on-screen", 15s);
  ASSERT_TRUE(painted);
  auto number = [&](const char* key) { return std::stoll(trace_field(*painted, key).value_or("-1")); };
  EXPECT_EQ(trace_field(*painted, "cause"), "helper-check") << *painted;
  EXPECT_GT(number("cause-t"), 0) << *painted;
  EXPECT_LE(number("cause-t"), number("changed-t")) << *painted;
  EXPECT_LE(number("changed-t"), number("painted-t")) << *painted;

  ASSERT_EQ(kill(runner->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(runner->pid(), SIGCONT), 0);
  double longest = 0;
  for (int look = 0; look < 50 && longest < 250; ++look) {
    std::this_thread::sleep_for(100ms);
    for (const auto& line : trace_.events("main-loop-stall")) {
      longest = std::max(longest, std::stod(trace_field(line, "ms").value_or("0")));
    }
  }
  EXPECT_GE(longest, 250) << "the stopped main loop was not told as a stall";
  EXPECT_LT(longest, 5000);

  const std::regex timed(R"(.* t=(\d+)$)");
  long long before = 0;
  for (const auto& line : trace_.lines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, timed)) << line;
    const long long at = std::stoll(match[1]);
    EXPECT_GE(at, before) << line;
    before = at;
  }
}
