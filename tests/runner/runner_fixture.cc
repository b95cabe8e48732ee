/*
 * Starts programs on the fixture's private desktop and learns what they did. The runner is
 * followed through the trace file: launch returns without waiting, and wait_until_shown blocks
 * until the event turns up there. The fake window manager is followed through its standard output
 * instead.
 */
#include "runner_fixture.h"

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> RunnerTest::launch(const std::vector<std::string>& arguments,
                                                 const ChildProcess::Environment& changes,
                                                 const std::filesystem::path& bin_directory) {
  std::filesystem::path directory =
      bin_directory.empty() ? std::filesystem::path(VANTREL_RUNNER_BIN_DIR) : bin_directory;
  std::vector<std::string> argv{(directory / "desktop-runner").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess::Environment environment = changes;
  // Set after the caller's changes are copied, so the runner writes to the file that trace_ reads
  // whatever they contain.
  environment["VANTREL_RUNNER_TRACE"] = trace_.path().string();
  return std::make_unique<ChildProcess>(argv, session_.environment(environment));
}

std::unique_ptr<ChildProcess> RunnerTest::start_window_manager(
    const std::optional<std::string>& name) {
  std::vector<std::string> argv{VANTREL_FAKE_WM};
  if (name) {
    argv.push_back(*name);
  }
  // Descriptor 1 is standard output, where the fake manager prints its "ready" line.
  auto manager = std::make_unique<ChildProcess>(argv, session_.environment(), 1);
  EXPECT_EQ(manager->read_line(10s), "ready");
  return manager;
}

std::string RunnerTest::wait_until_shown() {
  auto shown = trace_.wait_for("window-shown", 20s);
  if (!shown) {
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded and the caller carries on with an empty string.
    ADD_FAILURE() << "the window was never shown";
    return {};
  }
  return " " + trace_details(*shown);
}

std::filesystem::path RunnerTest::copy_of_runner_tree() {
  std::filesystem::path source = VANTREL_RUNNER_BIN_DIR;
  std::filesystem::path copy = session_.directory() / "bin";
  std::filesystem::create_directory(copy);
  for (const char* entry : {"desktop-runner", "lib", "data"}) {
    std::filesystem::copy(source / entry, copy / entry, std::filesystem::copy_options::recursive);
  }
  return copy;
}
