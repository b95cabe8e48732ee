/*
 * Sets up a scratch directory, then an X server, then a session bus, and hands their addresses to
 * programs as environment variables. Each server writes its address to descriptor 3, and the
 * constructor waits up to 20 seconds for that line, so both have reported by the time it returns.
 */
#include "desktop_session.h"

#include <stdlib.h>

#include <stdexcept>

using namespace std::chrono_literals;

DesktopSession::DesktopSession() {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-runner-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  directory_ = pattern;
  std::filesystem::create_directory(directory_ / "runtime");
  // The XDG rules want the runtime directory open to its owner alone, mode 0700.
  std::filesystem::permissions(directory_ / "runtime", std::filesystem::perms::owner_all);

  x_server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"},
      environment_with({}), 3);
  auto number = x_server_->read_line(20s);
  if (!number) {
    throw std::runtime_error("Xvfb did not report its display");
  }
  // A reported "7" becomes the display name ":7".
  display_ = ":" + *number;

  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=3"},
      environment_with({}), 3);
  auto address = bus_->read_line(20s);
  if (!address) {
    throw std::runtime_error("dbus-daemon did not report its address");
  }
  bus_address_ = *address;
}

DesktopSession::~DesktopSession() {
  // Both servers are stopped before the directory is deleted, and the error_code overload keeps a
  // failed removal from throwing out of the destructor.
  bus_.reset();
  x_server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

ChildProcess::Environment DesktopSession::variables() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"XDG_RUNTIME_DIR", (directory_ / "runtime").string()},
      {"GDK_BACKEND", "x11"},
      {"WAYLAND_DISPLAY", ""},
      // No accessibility bus runs here; without this GTK warns on every start.
      {"NO_AT_BRIDGE", "1"},
  };
}

ChildProcess::Environment DesktopSession::environment(
    const ChildProcess::Environment& changes) const {
  // Given changes win over the desktop's own values; entries left empty, such as WAYLAND_DISPLAY,
  // are removed by environment_with.
  ChildProcess::Environment base = variables();
  for (const auto& [name, value] : changes) {
    base[name] = value;
  }
  return environment_with(base);
}
