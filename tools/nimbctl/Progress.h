// Progress of a transfer: on a terminal a one-line display (bytes done, of
// the total when known, a bar, the rate and the time left; drawn at most ten
// times a second), for work without a terminal whole lines at an interval
// (text or JSON, one object per line) and a last one at the end; or
// nothing (--quiet, or no terminal and no lines asked for).
#ifndef NIMBCTL_PROGRESS_H
#define NIMBCTL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace nimbctl {

// "12.3 MiB", "512 B".
std::string humanBytes(uint64_t bytes);
// "0:07", "1:02:03".
std::string humanDuration(double seconds);

// How progress is shown.
struct ProgressStyle {
  enum class Mode { None, Bar, Lines, JsonLines };
  Mode mode = Mode::None;
  double interval = 10.0;  // seconds between lines
};

class Progress {
 public:
  // The time progress is measured in; tests replace it (nullptr restores
  // the steady clock).
  using Clock = std::chrono::steady_clock::time_point (*)();
  static void setClock(Clock clock);
  static std::chrono::steady_clock::time_point now();

  // total 0 means unknown (a pipe).
  Progress(FILE* stream, const ProgressStyle& style, std::string label, uint64_t total);
  // A bar when enabled, else nothing.
  Progress(FILE* stream, bool enabled, std::string label, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void add(uint64_t bytes);
  bool enabled() const { return enabled_; }
  // A note shown at the end of the line ("retrying: ..."); "" removes it.
  // May be called from another thread.
  void setStatus(const std::string& status);
  // Draws the final state and ends the line.
  void finish();
  // Removes the line (on an error, before the message).
  void abandon();

  uint64_t done() const { return done_; }
  double seconds() const;

  // The text of the line for a given state (also what tests look at). The
  // fields have fixed widths, so the bar neither moves nor changes its
  // width as the numbers change; columns 0: no bar.
  static std::string render(const std::string& label, uint64_t done, uint64_t total,
                            double seconds, int columns, const std::string& status = "");
  // One JSON object: operation, done, total (0: unknown), rate (bytes per
  // second), elapsed (seconds), and the status when there is one.
  static std::string renderJson(const std::string& label, uint64_t done, uint64_t total,
                                double seconds, const std::string& status, bool final);

 private:
  void draw(bool force);

  void drawLocked(bool force);

  void writeLineLocked(bool final);

  std::mutex mutex_;
  std::string status_;
  FILE* stream_;
  ProgressStyle style_;
  bool enabled_;
  bool drawn_ = false;
  bool ended_ = false;
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace nimbctl

#endif
