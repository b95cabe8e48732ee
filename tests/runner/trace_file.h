#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The events the stand-in embedder and plugins append, one per line, to VANTREL_RUNNER_TRACE.
class TraceFile {
 public:
  explicit TraceFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  std::vector<std::string> lines() const;

  // The lines that start with the event name, in order.
  std::vector<std::string> events(const std::string& event) const;

  // The first line of the event once it has been written, or nullopt after the time-out.
  std::optional<std::string> wait_for(const std::string& event,
                                      std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path path_;
};

// The value of key=value in a trace line, with a quoted value kept in its quotes.
std::optional<std::string> trace_field(const std::string& line, const std::string& key);

// The line without its event name.
std::string trace_details(const std::string& line);
