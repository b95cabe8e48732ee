// The hosted interface's keys, typed into the real runner's window.

#include <X11/keysym.h>
#include <sys/wait.h>

#include "runner_fixture.h"
#include "x_windows.h"

using namespace std::chrono_literals;

TEST_F(RunnerTest, CtrlQQuitsTheApplication) {
  auto runner = launch({});
  wait_until_shown();
  auto windows = application_windows(session_.display(), kApplicationId);
  // Stops the test here if the window is missing, since windows[0] would be out of range.
  ASSERT_EQ(windows.size(), 1u);

  press_chord(session_.display(), windows[0].id, {XK_Control_L, XK_q});
  auto status = runner->wait_for_exit(10s);
  // The status may only be dereferenced when there is one, and the exit code only means something
  // after a normal exit, not after death by a signal.
  ASSERT_TRUE(status) << "Ctrl+Q left the runner running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(RunnerTest, PlainQDoesNotQuit) {
  auto runner = launch({});
  wait_until_shown();
  auto windows = application_windows(session_.display(), kApplicationId);
  ASSERT_EQ(windows.size(), 1u);

  press_chord(session_.display(), windows[0].id, {XK_q});
  press_chord(session_.display(), windows[0].id, {XK_Return});
  // Passes only after the full second has gone by with the runner still alive.
  EXPECT_FALSE(runner->wait_for_exit(1s)) << "a key without Ctrl ended the runner";
}
