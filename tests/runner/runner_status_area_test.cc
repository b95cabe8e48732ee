// The app with and without a status area on its session bus (our stand-ins of a watcher and a
// notification server): a closed window hides and is told of once, or ends the app as before;
// a start at login stays hidden only where the status area can bring it back.

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "runner_fixture.h"
#include "x_windows.h"

using namespace std::chrono_literals;

namespace {

class StatusAreaTest : public RunnerTest {
 protected:
  std::filesystem::path desk() const { return session_.directory() / "desk"; }
  std::filesystem::path config() const { return session_.directory() / "config"; }

  void start_services() {
    std::filesystem::create_directories(desk());
    services_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", VANTREL_DESKTOP_SERVICES, "serve",
                                 desk().string()},
        session_.environment(), 1);
    ASSERT_EQ(services_->read_line(20s), "ready");
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments = {}) {
    // Preferences and the autostart entry stay in the test's own directory.
    return launch(arguments, {{"XDG_CONFIG_HOME", config().string()}});
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<ApplicationWindow> window() const {
    for (const auto& window : application_windows(session_.display(), kApplicationId)) {
      if (window.width > 1) {
        return window;
      }
    }
    return std::nullopt;
  }

  bool wait_viewable(bool viewable) const {
    for (int i = 0; i < 200; ++i) {
      auto found = window();
      if (found && found->viewable == viewable) {
        return true;
      }
      usleep(50'000);
    }
    return false;
  }

  size_t count(const std::string& text, const std::string& piece) const {
    size_t found = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      ++found;
    }
    return found;
  }

  std::unique_ptr<ChildProcess> services_;
};

TEST_F(StatusAreaTest, ClosingTheWindowHidesItKeepsTheAppAndSaysSoOnce) {
  start_services();
  auto runner = start();
  wait_until_shown();
  ASSERT_TRUE(trace_.wait_for("tray-present", 20s));
  ASSERT_TRUE(wait_viewable(true));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    close_window(session_.display(), window()->id);
    ASSERT_TRUE(wait_viewable(false)) << "the window stayed on show";
    EXPECT_FALSE(runner->wait_for_exit(500ms)) << "the app ended with its window";
    // A further launch brings the hidden window back.
    auto again = start();
    ASSERT_TRUE(again->wait_for_exit(15s));
    ASSERT_TRUE(wait_viewable(true)) << "the hidden window did not come back";
  }
  const std::string notifications = read(desk() / "notifications");
  EXPECT_EQ(count(notifications, "\"summary\": \"Vantrel VPN stays on\""), 1u) << notifications;
  EXPECT_NE(notifications.find("status area"), std::string::npos) << notifications;
  EXPECT_NE(read(config() / "vantrel-vpn" / "preferences.conf").find("told-about-status-area=true"),
            std::string::npos);
}

TEST_F(StatusAreaTest, WithoutAStatusAreaClosingTheWindowEndsTheApp) {
  auto runner = start();
  wait_until_shown();
  ASSERT_TRUE(trace_.wait_for("tray-absent", 20s));
  ASSERT_TRUE(wait_viewable(true));
  close_window(session_.display(), window()->id);
  auto status = runner->wait_for_exit(15s);
  ASSERT_TRUE(status) << "the app kept running without a window to show";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(trace_.events("tray-state").size() > 0)
      << "the interface never told the tray its state";
}

TEST_F(StatusAreaTest, AHiddenStartStaysHiddenInAStatusArea) {
  start_services();
  auto runner = start({"--hidden"});
  ASSERT_TRUE(trace_.wait_for("interface-first-frame", 20s));
  ASSERT_TRUE(trace_.wait_for("tray-present", 20s));
  // Longer than a hidden start waits to hear of a status area before it shows the window.
  sleep(4);
  EXPECT_TRUE(trace_.events("window-shown").empty());
  EXPECT_FALSE(runner->wait_for_exit(0ms));
  // Starting it again, as from the applications menu, shows it.
  auto again = start();
  ASSERT_TRUE(again->wait_for_exit(15s));
  EXPECT_TRUE(wait_viewable(true)) << "a further launch did not show the hidden window";
}

TEST_F(StatusAreaTest, AHiddenStartWithoutAStatusAreaShowsTheWindow) {
  auto runner = start({"--hidden"});
  ASSERT_TRUE(trace_.wait_for("tray-absent", 20s));
  wait_until_shown();
}

}  // namespace
