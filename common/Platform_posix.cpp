// The platform layer on POSIX systems.
#include "common/Platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#  include <sys/syscall.h>
#endif

#include "PlatformInternal.h"

namespace Quillon { namespace Plugin { namespace Common { namespace Platform {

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

std::FILE* openForAppend(const std::string& path) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
#if defined(O_NOFOLLOW)
  flags |= O_NOFOLLOW;
#endif
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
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

}}}}  // namespace Quillon::Plugin::Common::Platform
