// A one-line progress display on a terminal: bytes done (of the total when
// known), a bar, the rate and the time left. Drawn at most ten times a
// second; silent when disabled (stderr not a terminal, or --quiet).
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

class Progress {
 public:
  // total 0 means unknown (a pipe).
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

  // The text of the line for a given state (also what tests look at).
  static std::string render(const std::string& label, uint64_t done, uint64_t total,
                            double seconds, int columns, const std::string& status = "");

 private:
  void draw(bool force);

  void drawLocked(bool force);

  std::mutex mutex_;
  std::string status_;
  FILE* stream_;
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
