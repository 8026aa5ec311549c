// The platform layer on POSIX systems.
#include "common/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#  include <sys/syscall.h>
#endif

#include "PlatformInternal.h"

namespace Nimbulon::Common::Platform {

namespace detail {

void systemSleepMillis(uint32_t milliseconds) {
  struct timespec wait;
  wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
  wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal cuts nanosleep short; the remainder is slept again so that the
  // caller always waits the whole time.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

bool isSeparator(char c) { return c == '/'; }

}  // namespace detail

const char* pathSeparator() { return "/"; }

bool pathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool setLibrarySearchDirectory(const std::string& directory) {
  // The loader finds the plug-in's own libraries through RUNPATH.
  return isDirectory(directory);
}

bool hostInstallDirectory(std::string& out) {
  const char* value = std::getenv("NIMBULON_HOST_INSTALLDIR");
  if (value == nullptr || *value == '\0') return false;
  out = value;
  return true;
}

uint64_t processId() { return static_cast<uint64_t>(::getpid()); }

uint64_t threadId() {
#if defined(__linux__)
  return static_cast<uint64_t>(::syscall(SYS_gettid));
#else
  return reinterpret_cast<uint64_t>(reinterpret_cast<void*>(::pthread_self()));
#endif
}

namespace {
// Makes a completed rename survive a crash as well; failures only cost
// durability, never correctness, so they are not reported.
void syncDirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC
#if defined(O_DIRECTORY)
                                         | O_DIRECTORY
#endif
  );
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
}  // namespace

bool replaceFile(const std::string& temporaryPath, const std::string& path) {
  // Keep the permissions that an administrator gave the file being replaced.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) (void)::chmod(temporaryPath.c_str(), st.st_mode & 07777);
  if (::rename(temporaryPath.c_str(), path.c_str()) != 0) return false;
  syncDirectoryOf(path);
  return true;
}

std::string temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  std::string directory = (value != nullptr && *value != '\0') ? value : "/tmp";
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

bool utcTime(std::time_t seconds, std::tm& out) { return ::gmtime_r(&seconds, &out) != nullptr; }

std::FILE* openForAppend(const std::string& path, std::string* reason) {
  auto refuse = [&](int fd, int error, const char* why) -> std::FILE* {
    if (fd >= 0) ::close(fd);
    if (reason != nullptr) *reason = why;
    errno = error;
    return nullptr;
  };
  // O_NONBLOCK: opening a FIFO must not wait for a reader (and one without
  // a reader fails at once with ENXIO); it is cleared again below.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
#if defined(O_NOFOLLOW)
  flags |= O_NOFOLLOW;
#endif
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) return refuse(-1, error, "it is a symbolic link");
    if (error == ENXIO || error == EISDIR) return refuse(-1, error, "it is not a regular file");
    return refuse(-1, error, "it cannot be opened");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(fd, errno, "it cannot be examined");
  if (!S_ISREG(st.st_mode)) return refuse(fd, EINVAL, "it is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse(fd, EPERM, "it belongs to another user");
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    return refuse(fd, errno, "it cannot be opened");
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) return refuse(fd, errno, "it cannot be opened");
  return file;
}

ReadResult readRegularFile(const std::string& path, size_t maxBytes, std::string& out,
                           int& error) {
  out.clear();
  error = 0;
  // Symbolic links are followed (administrators link configuration files);
  // O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return ReadResult::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::NotRegular;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return ReadResult::TooLarge;
  }
  // The file may grow while it is read: one byte more than allowed is asked
  // for, and getting it means the file is too large.
  std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > maxBytes) {
        ::close(fd);
        return ReadResult::TooLarge;
      }
      content.resize(std::min(maxBytes + 1, content.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd, &content[filled], content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (filled > maxBytes) return ReadResult::TooLarge;
  content.resize(filled);
  out.swap(content);
  return ReadResult::Ok;
}

std::FILE* createNewFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

bool flushToDisk(std::FILE* file) {
  if (file == nullptr) return false;
  if (std::fflush(file) != 0) return false;
  return ::fsync(::fileno(file)) == 0;
}

namespace {
// strerror_r comes in two shapes (XSI returns int, GNU returns the text).
inline const char* strerrorResult(int, const char* buffer) { return buffer; }
inline const char* strerrorResult(const char* text, const char*) { return text; }
}  // namespace

std::string errorText(int errorNumber) {
  char buffer[256];
  buffer[0] = '\0';
  const char* text = strerrorResult(::strerror_r(errorNumber, buffer, sizeof(buffer)), buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(errorNumber);
  return text;
}

bool lockFile(std::FILE* file) {
  int rc;
  do {
    rc = ::flock(::fileno(file), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void unlockFile(std::FILE* file) { ::flock(::fileno(file), LOCK_UN); }

bool isSameFile(std::FILE* file, const std::string& path) {
  struct stat open;
  struct stat named;
  if (::fstat(::fileno(file), &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

uint64_t openFileSize(std::FILE* file) {
  struct stat st;
  if (::fstat(::fileno(file), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace Nimbulon::Common::Platform
