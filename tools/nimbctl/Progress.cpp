/*
 * Counts the bytes of a transfer and shows them as a redrawn terminal line, as text or JSON lines
 * at an interval, or not at all. Calls to add and setStatus change the shared state under one
 * mutex and pass through drawLocked, which decides whether it is time to write; the text itself
 * comes from the static functions render and renderJson, which touch no state. The first call of
 * finish or abandon sets ended_, after which nothing more is written. Helpers with Locked in their
 * name expect the caller to hold the mutex, which is not recursive.
 */
#include "Progress.h"

#include <algorithm>
#include <cmath>

#include <atomic>

#include "Output.h"
#include "System.h"

namespace nimbctl {

// Divides by 1024 until the value is below it or PiB, the last unit, is reached. Decimals shrink
// as the number grows, which keeps the text short: 1536 gives "1.50 KiB", 25 times 1024 times 1024
// gives "25.0 MiB".
std::string humanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), value < 10.0 ? "%.2f %s" : value < 100.0 ? "%.1f %s" : "%.0f %s",
                value, kUnits[unit]);
  return text;
}

std::string humanDuration(double seconds) {
  // Written as a negated comparison so that NaN lands here too. 359999 seconds is 99:59:59, the
  // longest time that fits the column; render passes -1 for an unknown time left.
  if (!(seconds >= 0.0) || seconds > 359999.0) return "--:--";
  uint64_t s = static_cast<uint64_t>(std::llround(seconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(text, sizeof(text), "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  return text;
}

namespace {

// Atomic, as transfers may read the time in one thread while another sets the clock.
std::atomic<Progress::Clock> gClock{nullptr};

ProgressStyle barOrNothing(bool enabled) {
  ProgressStyle style;
  style.mode = enabled ? ProgressStyle::Mode::Bar : ProgressStyle::Mode::None;
  return style;
}

// `text` right-aligned in `width` columns (never cut).
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// In the first 0.05 seconds the quotient would be wild, so the rate is 0, which render shows as
// "-- B/s" with an open time left.
double rateOf(uint64_t done, double seconds) {
  return seconds > 0.05 ? static_cast<double>(done) / seconds : 0.0;
}

}  // namespace

void Progress::setClock(Clock clock) { gClock.store(clock); }

std::chrono::steady_clock::time_point Progress::now() {
  // Loaded once, so that the pointer tested is also the pointer called.
  Clock clock = gClock.load();
  return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

Progress::Progress(FILE* stream, const ProgressStyle& style, std::string label, uint64_t total)
    : stream_(stream),
      style_(style),
      enabled_(style.mode != ProgressStyle::Mode::None && stream != nullptr),
      label_(std::move(label)),
      total_(total),
      start_(now()),
      lastDraw_(start_) {}

Progress::Progress(FILE* stream, bool enabled, std::string label, uint64_t total)
    : Progress(stream, barOrNothing(enabled), std::move(label), total) {}

// Without a finish before it, as when an exception unwinds, the line is erased; after finish this
// does nothing.
Progress::~Progress() { abandon(); }

// Takes no lock, since it is called with the mutex already held; start_ does not change after
// construction.
double Progress::seconds() const {
  return std::chrono::duration<double>(now() - start_).count();
}

void Progress::add(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ += bytes;
  drawLocked(false);
}

void Progress::setStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unchanged status is no news. Without this, each repeated report would force a line past the
  // interval.
  if (status == status_) return;
  status_ = status;
  drawLocked(true);
}

void Progress::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps a second call from ending the line twice.
  if (ended_) return;
  status_.clear();
  if (style_.mode == ProgressStyle::Mode::Lines || style_.mode == ProgressStyle::Mode::JsonLines) {
    if (enabled_) writeLineLocked(true);
    ended_ = true;
    return;
  }
  // Must come before ended_ is set, because drawLocked writes nothing afterwards. It is forced, so
  // the last bytes show even within the 100 ms pause.
  drawLocked(true);
  if (enabled_ && drawn_) std::fputc('\n', stream_);
  if (enabled_) std::fflush(stream_);
  ended_ = true;
}

void Progress::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  // Lines already written in the other modes stay; only the bar leaves an unfinished line to
  // erase.
  if (enabled_ && drawn_ && style_.mode == ProgressStyle::Mode::Bar) {
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
  }
  ended_ = true;
}

std::string Progress::render(const std::string& label, uint64_t done, uint64_t total,
                             double seconds, int columns, const std::string& status) {
  // Widths: a size takes at most 8 columns ("1023 KiB"), a rate 10, a time
  // with its word 12 ("ETA 99:59:59").
  const double rate = rateOf(done, seconds);
  std::string amount = padded(humanBytes(done), 8);
  if (total > 0) amount += " / " + padded(humanBytes(total), 8);
  std::string speed =
      padded(rate > 0.0 ? humanBytes(static_cast<uint64_t>(rate)) + "/s" : "-- B/s", 10);
  std::string tail;
  if (total > 0) {
    double left = rate > 0.0 && done <= total ? static_cast<double>(total - done) / rate : -1.0;
    tail = done >= total ? humanDuration(seconds) : "ETA " + humanDuration(left);
  } else {
    tail = humanDuration(seconds);
  }
  // Its width is measured before a status replaces rate and time, so the bar keeps its size when a
  // retry begins or ends.
  std::string right = "  " + amount + "  " + speed + "  " + padded(tail, 12);
  const size_t rightWidth = right.size();
  // While a request is retried the rate means nothing; the cause does.
  if (!status.empty()) right = "  " + amount + "  " + status;
  if (total == 0) return label + right;

  int percent = static_cast<int>(std::min<uint64_t>(100, done * 100 / total));
  char pct[8];
  std::snprintf(pct, sizeof(pct), "%3d%%", percent);
  // With the label "upload" and a known total, 6 + 47 + 9 gives 62 fixed columns. A terminal of 80
  // then leaves 17 for the bar, and one below 68 leaves less than 5 and gets none.
  int fixed = static_cast<int>(label.size() + rightWidth) + 4 + 5;
  int width = std::max(0, std::min(40, columns - 1 - fixed));
  std::string bar;
  if (width >= 5) {
    int full = static_cast<int>(static_cast<uint64_t>(width) * std::min(done, total) / total);
    bar = " [" + std::string(full, '#') + std::string(width - full, '-') + "]";
  }
  return label + bar + " " + pct + right;
}

std::string Progress::renderJson(const std::string& label, uint64_t done, uint64_t total,
                                 double seconds, const std::string& status, bool final) {
  Json line = Json::object()
                  .set("operation", label)
                  .set("done", done)
                  .set("total", total)
                  .set("rate", static_cast<uint64_t>(rateOf(done, seconds)))
                  .set("elapsed", std::round(seconds * 1000.0) / 1000.0);
  if (!status.empty()) line.set("status", status);
  if (final) line.set("final", true);
  return line.dump(0);
}

void Progress::writeLineLocked(bool final) {
  const double elapsed = seconds();
  std::string line = style_.mode == ProgressStyle::Mode::JsonLines
                         ? renderJson(label_, done_, total_, elapsed, status_, final)
                         : render(label_ + ":", done_, total_, elapsed, 0, status_);
  line += '\n';
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
  // Restarts the interval, also after a line forced by a status.
  lastDraw_ = now();
  drawn_ = true;
}

void Progress::draw(bool force) {
  std::lock_guard<std::mutex> lock(mutex_);
  drawLocked(force);
}

void Progress::drawLocked(bool force) {
  if (!enabled_ || ended_) return;
  auto now = Progress::now();
  if (style_.mode != ProgressStyle::Mode::Bar) {
    // A line per interval; a change of status (a retry) is told at once.
    if (force || now - lastDraw_ >= std::chrono::duration<double>(style_.interval))
      writeLineLocked(false);
    return;
  }
  // The first drawing is not held back, since drawn_ is still false; after that unforced ones come
  // at least 100 ms apart.
  if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  int columns = sys::terminalColumns(stream_);
  std::string line = render(label_, done_, total_, seconds(), columns, status_);
  // Stays one column short of the edge: a wrapped line could not be erased, because "\r" returns
  // only to the start of the last row.
  if (static_cast<int>(line.size()) >= columns) line.resize(std::max(0, columns - 1));
  std::fputs("\r\033[K", stream_);
  std::fputs(line.c_str(), stream_);
  std::fflush(stream_);
  drawn_ = true;
}

}  // namespace nimbctl
