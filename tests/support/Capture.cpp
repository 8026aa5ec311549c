/*
 * Diverts log lines into an object and waits into one file-wide list, for as long as the capturing
 * object lives. Constructors install the hooks and destructors take them out. A mutex guards each
 * list and readers get copies, so a test may look while other threads still write.
 */
#include "tests/support/Capture.h"

#include "common/Log.h"
#include "common/Platform.h"

namespace nimbtest {

using Nimbulon::Common::Log;
namespace Platform = Nimbulon::Common::Platform;

LogCapture::LogCapture() {
  // The sink holds a bare pointer to this object, so the destructor has to replace it.
  Log::setSink([this](int severity, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({severity, message});
  });
}

LogCapture::~LogCapture() { Log::setSink(Log::Sink()); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t LogCapture::count(const std::string& text, int severity) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& line : lines_) {
    if ((severity < 0 || line.severity == severity) && line.text.find(text) != std::string::npos)
      ++n;
  }
  return n;
}

std::string LogCapture::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& line : lines_) out += line.text + "\n";
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

namespace {
std::mutex gWaitMutex;
std::vector<uint32_t> gWaits;
void recordWait(uint32_t ms) {
  std::lock_guard<std::mutex> lock(gWaitMutex);
  gWaits.push_back(ms);
}
}  // namespace

SleepRecorder::SleepRecorder() {
  // Recorders share one list, so waits left by an earlier one are dropped before the hook goes in.
  clear();
  Platform::setSleepFunction(&recordWait);
}

SleepRecorder::~SleepRecorder() { Platform::setSleepFunction(nullptr); }

std::vector<uint32_t> SleepRecorder::waits() const {
  std::lock_guard<std::mutex> lock(gWaitMutex);
  return gWaits;
}

void SleepRecorder::clear() {
  std::lock_guard<std::mutex> lock(gWaitMutex);
  gWaits.clear();
}

}  // namespace nimbtest
