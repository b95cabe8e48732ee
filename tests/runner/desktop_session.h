#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"

// A private desktop for one test: its own Xvfb on a display the server picks itself (so parallel
// tests never collide), its own session bus, and a scratch directory; all gone with the value.
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }
  const std::filesystem::path& directory() const { return directory_; }

  // The variables that place a program on this desktop.
  ChildProcess::Environment variables() const;

  // The environment a program of this desktop runs with, plus the given changes.
  ChildProcess::Environment environment(const ChildProcess::Environment& changes = {}) const;

 private:
  std::filesystem::path directory_;
  std::unique_ptr<ChildProcess> x_server_;
  std::unique_ptr<ChildProcess> bus_;
  std::string display_;
  std::string bus_address_;
};
