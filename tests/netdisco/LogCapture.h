/*
 * Captures what the shared logger writes to standard output while a LogCapture lives, turning
 * logging on for that time and off when destroyed. Capture stops at the first query. lines(),
 * count() and all() all read the lines collected at that moment, so output written after the first
 * query is not seen.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "logging/KestroLogger.h"

namespace kestro::test {

// Turns logging on and collects the lines written while it lives.
class LogCapture {
public:
  LogCapture() {
    KestroLogger::shared().setEnabled(true);
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (!done_) finish();
    KestroLogger::shared().setEnabled(false);
  }

  const std::vector<std::string>& lines() {
    if (!done_) finish();
    return lines_;
  }
  std::size_t count(const std::string& part) {
    const auto& l = lines();
    return std::count_if(l.begin(), l.end(),
                         [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  std::string all() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

private:
  void finish() {
    // Flushes first, so lines still buffered in stdout reach the capture.
    std::fflush(stdout);
    std::istringstream in(::testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
    done_ = true;
  }
  bool done_ = false;
  std::vector<std::string> lines_;
};

}  // namespace kestro::test
