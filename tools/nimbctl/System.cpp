#include "System.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Failure.h"

namespace nimbctl {
namespace sys {

bool isTerminal(FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

int terminalColumns(FILE* stream) {
  struct winsize ws;
  if (stream != nullptr && ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

std::optional<std::string> promptSecret(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return std::nullopt;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  if (write(fd, prompt.data(), prompt.size()) < 0) {
    // The prompt is a courtesy; reading goes on without it.
  }
  tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string line;
  char c;
  bool complete = false;
  while (true) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) break;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      complete = true;
      break;
    }
    line.push_back(c);
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  if (write(fd, "\n", 1) < 0) {
    // Only the line end after the hidden input.
  }
  close(fd);
  c = 0;
  if (!complete && line.empty()) return std::nullopt;
  return line;
}

std::string selfPath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out(resolved);
  free(resolved);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readableByOthers(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::optional<uint64_t> streamSize(FILE* stream) {
  struct stat st;
  if (stream == nullptr || fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string errnoText(int error) { return std::strerror(error); }

namespace {
volatile sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int) { gInterrupted = 1; }
}  // namespace

void installInterruptHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read of standard input returns, so the loop
  // sees the flag. SA_RESETHAND: a second Ctrl-C ends the program.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe on standard output shows up as a write error instead.
  signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return gInterrupted != 0; }
void clearInterrupt() { gInterrupted = 0; }

AtomicFile::AtomicFile(const std::string& path, bool replace) : path_(path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw UsageError("\"" + path + "\" is a directory");
    if (!replace)
      throw UsageError("\"" + path + "\" exists; give --force to replace it");
  }
  std::string pattern = path + ".nimbctl-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw Failure("create file \"" + path + "\"", 0, errnoText(errno));
  temporary_ = name.data();
  // mkstemp makes the file private; the restored file gets the usual mode.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    // Keeping the private mode is safe.
  }
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    int error = errno;
    close(fd);
    unlink(temporary_.c_str());
    throw Failure("create file \"" + path + "\"", 0, errnoText(error));
  }
}

AtomicFile::~AtomicFile() {
  if (stream_ != nullptr) {
    fclose(stream_);
    unlink(temporary_.c_str());
  }
}

void AtomicFile::commit() {
  FILE* stream = stream_;
  stream_ = nullptr;
  bool ok = fflush(stream) == 0 && fsync(fileno(stream)) == 0;
  int error = errno;
  if (fclose(stream) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok || rename(temporary_.c_str(), path_.c_str()) != 0) {
    if (ok) error = errno;
    unlink(temporary_.c_str());
    throw Failure("write file \"" + path_ + "\"", 0, errnoText(error));
  }
}

}  // namespace sys
}  // namespace nimbctl

namespace nimbctl {
namespace sys {
void wipe(void* data, size_t length) {
  if (data != nullptr && length > 0) explicit_bzero(data, length);
}
void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  text.clear();
}
}  // namespace sys
}  // namespace nimbctl
