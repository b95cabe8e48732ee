// The title bar follows the window manager: a header bar under GNOME Shell only, a plain title
// under any other X11 window manager and with none at all.

#include "runner_fixture.h"

namespace {

struct TitleBarCase {
  const char* label;
  bool window_manager;
  const char* window_manager_name;  // nullptr: a manager that gives no name
  bool header_bar;
};

constexpr TitleBarCase kTitleBarCases[] = {
    {"NoWindowManager", false, nullptr, false},
    {"GnomeShell", true, "GNOME Shell", true},
    {"OtherWindowManager", true, "Xfwm4", false},
    {"UnnamedWindowManager", true, nullptr, false},
    {"NameDiffersInCase", true, "gnome shell", false},
    {"NameWithTrailingSpace", true, "GNOME Shell ", false},
};

void PrintTo(const TitleBarCase& c, std::ostream* out) { *out << c.label; }

class TitleBarTest : public RunnerTest, public ::testing::WithParamInterface<TitleBarCase> {};

}  // namespace

TEST_P(TitleBarTest, FollowsTheWindowManager) {
  const TitleBarCase& c = GetParam();
  std::unique_ptr<ChildProcess> manager;
  if (c.window_manager) {
    manager = start_window_manager(c.window_manager_name != nullptr
                                       ? std::optional<std::string>(c.window_manager_name)
                                       : std::nullopt);
  }
  auto runner = launch({});
  std::string shown = wait_until_shown();
  if (c.header_bar) {
    EXPECT_EQ(trace_field(shown, "titlebar"), "header-bar");
    EXPECT_TRUE(titled_with_a_state(trace_field(shown, "header-title"))) << shown;
    EXPECT_EQ(trace_field(shown, "close-button"), "1");
    EXPECT_EQ(trace_field(shown, "header-visible"), "1");
  } else {
    EXPECT_EQ(trace_field(shown, "titlebar"), "plain");
  }
  // The window manager's title, in either case, names the state too.
  EXPECT_TRUE(titled_with_a_state(trace_field(shown, "title"))) << shown;
  EXPECT_EQ(trace_field(shown, "default-size"), "680x580");
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, TitleBarTest, ::testing::ValuesIn(kTitleBarCases),
                         [](const auto& info) { return std::string(info.param.label); });
