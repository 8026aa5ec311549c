// Test doubles for the plug-in's log and its waits. Both hook into the one
// libplugin-common.so that the test process and the plug-in share.
#ifndef NIMBULON_TESTS_CAPTURE_H
#define NIMBULON_TESTS_CAPTURE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nimbtest {

struct LogLine {
  int severity;
  std::string text;
};

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  // Lines that contain `text` (with the given severity, or any when -1).
  size_t count(const std::string& text, int severity = -1) const;
  bool contains(const std::string& text, int severity = -1) const {
    return count(text, severity) > 0;
  }
  // The whole log as one text (for "never contains the key" checks).
  std::string all() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Records waits instead of sleeping while it lives.
class SleepRecorder {
 public:
  SleepRecorder();
  ~SleepRecorder();
  std::vector<uint32_t> waits() const;
  void clear();
};

}  // namespace nimbtest

#endif
