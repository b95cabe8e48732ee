// Further launches while the first instance runs: they are forwarded to it, end at once with
// status 0, and only bring the existing window forward.

#include <sys/wait.h>

#include <thread>

#include "runner_fixture.h"
#include "x_windows.h"

using namespace std::chrono_literals;

namespace {

void expect_exits_zero_promptly(ChildProcess& launch) {
  auto status = launch.wait_for_exit(15s);
  ASSERT_TRUE(status) << "the later launch kept running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace

TEST_F(RunnerTest, LaterLaunchesAreForwardedAndOnlyRaiseTheWindow) {
  auto first = launch({"--tab", "servers"});
  wait_until_shown();
  EXPECT_TRUE(trace_.events("window-plugin-activate").empty())
      << "the first launch found no window, so there was nothing to raise";

  auto second = launch({"--tab", "settings", "--verbose"});
  expect_exits_zero_promptly(*second);
  ASSERT_TRUE(trace_.wait_for("window-plugin-activate", 10s));

  auto third = launch({});
  expect_exits_zero_promptly(*third);
  // The forwarded command line is handled before the later process is told its status, but give
  // a stray extra window or activation a moment to show up.
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(trace_.events("window-plugin-activate").size(), 2u);
  EXPECT_EQ(trace_.events("view-created").size(), 1u);
  EXPECT_EQ(trace_.events("project-arguments"),
            std::vector<std::string>{R"(project-arguments ["--tab", "servers"])"});
  auto windows = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].viewable);
  EXPECT_FALSE(first->wait_for_exit(0ms)) << "the first instance ended";
}

TEST_F(RunnerTest, LaterLaunchCausesExactlyOneActivation) {
  auto first = launch({});
  wait_until_shown();
  auto second = launch({"--tab", "settings"});
  expect_exits_zero_promptly(*second);
  ASSERT_TRUE(trace_.wait_for("window-plugin-activate", 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trace_.events("window-plugin-activate").size(), 1u);
  EXPECT_EQ(trace_.events("project-arguments"), std::vector<std::string>{"project-arguments []"});
}
