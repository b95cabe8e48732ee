/*
 * Queries a trace file and picks fields out of its lines. Nothing is cached: events() and
 * wait_for() go through lines(), which reads the file afresh, so lines appended between two polls
 * are seen. A file that cannot be opened yields no lines.
 */
#include "trace_file.h"

#include <fstream>
#include <thread>

std::vector<std::string> TraceFile::lines() const {
  std::vector<std::string> result;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    result.push_back(line);
  }
  return result;
}

static bool is_event(const std::string& line, const std::string& event) {
  // The added space keeps "start" from matching a line that begins with "started".
  return line == event || line.starts_with(event + " ");
}

std::vector<std::string> TraceFile::events(const std::string& event) const {
  std::vector<std::string> result;
  for (auto& line : lines()) {
    if (is_event(line, event)) {
      result.push_back(std::move(line));
    }
  }
  return result;
}

std::optional<std::string> TraceFile::wait_for(const std::string& event,
                                               std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto found = events(event);
    if (!found.empty()) {
      return found.front();
    }
    // Checked after the read, so even a zero time-out looks once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> trace_field(const std::string& line, const std::string& key) {
  // The leading space keeps key "id" from matching inside "pid=7".
  std::string marker = " " + key + "=";
  auto start = line.find(marker);
  if (start == std::string::npos) {
    return std::nullopt;
  }
  start += marker.size();
  size_t end = start;
  if (end < line.size() && line[end] == '"') {
    for (++end; end < line.size() && line[end] != '"'; ++end) {
      // Skips the escaped character, so \" does not end the value. An unterminated quote can push
      // end past the line; substr then stops at the line's end.
      if (line[end] == '\\') {
        ++end;
      }
    }
    ++end;
  } else {
    end = line.find(' ', start);
  }
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string trace_details(const std::string& line) {
  auto space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}
