#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "desktop_session.h"
#include "trace_file.h"

inline constexpr char kApplicationId[] = "network.vantrel.vpn";

// Whether a quoted title from the trace is the product's name followed by a state, as the
// interface titles the window ("Vantrel VPN — Checking the helper…"; the trace writes the dash
// as octal escapes).
inline bool titled_with_a_state(const std::optional<std::string>& quoted_title) {
  const std::string start = "\"Vantrel VPN \\342\\200\\224 ";
  return quoted_title && quoted_title->size() > start.size() + 1 && quoted_title->starts_with(start) &&
         quoted_title->ends_with("\"");
}

// Every runner test gets a desktop of its own and reads what the runner did from the trace.
class RunnerTest : public ::testing::Test {
 protected:
  // Starts the runner found in bin_directory (the build's by default) with arguments.
  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& arguments,
                                       const ChildProcess::Environment& changes = {},
                                       const std::filesystem::path& bin_directory = {});

  // Starts the fake window manager, named name when given, and waits until it is in place.
  std::unique_ptr<ChildProcess> start_window_manager(const std::optional<std::string>& name);

  // The details of the window-shown event, waiting for the interface to show the window.
  std::string wait_until_shown();

  // A copy of the build's runner tree in the scratch directory, for tests that change its files.
  std::filesystem::path copy_of_runner_tree();

  DesktopSession session_;
  TraceFile trace_{session_.directory() / "trace"};
};
