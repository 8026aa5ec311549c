// The platform layer on Windows.
#include "common/Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "PlatformInternal.h"

namespace Nimbulon::Common::Platform {

namespace {
const char kHostRegistryKey[] = "SOFTWARE\\Orvessa\\CORVANE\\CurrentVersion";
const char kHostRegistryValue[] = "INSTALLDIR";
constexpr DWORD kPathCapacity = 260;
}  // namespace

namespace detail {

void systemSleepMillis(uint32_t milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace detail

const char* pathSeparator() { return "\\"; }

bool pathExists(const std::string& path) {
  return !path.empty() && ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::string& path) {
  if (path.empty()) return false;
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // first.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The setting is process-wide: it affects later DLL loads and replaces the directory set by an
// earlier call. An empty string, which has a meaning of its own to SetDllDirectoryA, is stopped by
// the directory test.
bool setLibrarySearchDirectory(const std::string& directory) {
  if (!isDirectory(directory)) return false;
  return ::SetDllDirectoryA(directory.c_str()) != 0;
}

// Writes out only on success; a missing key, a value of another type or an empty one leaves it
// untouched.
bool hostInstallDirectory(std::string& out) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHostRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  char buffer[kPathCapacity + 1];
  std::memset(buffer, 0, sizeof(buffer));
  // One byte stays in reserve: a registry string need not be terminated.
  DWORD size = kPathCapacity;
  DWORD type = 0;
  LONG rc = ::RegQueryValueExA(key, kHostRegistryValue, nullptr, &type,
                               reinterpret_cast<LPBYTE>(buffer), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  if (size > kPathCapacity) size = kPathCapacity;
  // size now counts the bytes stored, with the terminator if there was one. A value of 4
  // characters stored with its terminator gives 5, and this write is harmless; stored without it,
  // size is 4 and this write ends the string. A value longer than the capacity has already failed
  // with ERROR_MORE_DATA.
  buffer[size] = '\0';
  if (buffer[0] == '\0') return false;
  out = buffer;
  return true;
}

uint64_t processId() { return static_cast<uint64_t>(::GetCurrentProcessId()); }

uint64_t threadId() { return static_cast<uint64_t>(::GetCurrentThreadId()); }

// Without MOVEFILE_COPY_ALLOWED the move fails across volumes, so the temporary file must be on
// the same volume as path. Write-through delays the return until the move has reached the disk.
bool replaceFile(const std::string& temporaryPath, const std::string& path) {
  return ::MoveFileExA(temporaryPath.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::string temporaryDirectory() {
  char buffer[MAX_PATH + 2];
  DWORD length = ::GetTempPathA(static_cast<DWORD>(sizeof(buffer)), buffer);
  // On success the length excludes the terminator; when the buffer is too small it is the size
  // needed, hence the second test.
  if (length == 0 || length >= sizeof(buffer)) return ".";
  std::string directory(buffer, length);
  while (directory.size() > 3 && detail::isSeparator(directory.back())) directory.pop_back();
  return directory;
}

// Here gmtime_s takes the result first and returns zero on success.
bool utcTime(std::time_t seconds, std::tm& out) { return ::gmtime_s(&out, &seconds) == 0; }

namespace {
// On success the returned stream owns the descriptor, and closing the stream closes both. Binary
// mode keeps line ends as written, and child processes do not inherit the file.
std::FILE* openWith(const std::string& path, int flags, const char* mode) {
  int fd = ::_open(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = ::_fdopen(fd, mode);
  if (file == nullptr) {
    // _close may change errno, and the caller needs the reason _fdopen failed.
    int saved = errno;
    ::_close(fd);
    errno = saved;
  }
  return file;
}
}  // namespace

std::FILE* openForAppend(const std::string& path, std::string* reason) {
  // errno is set last, after any cleanup at the call site, so that closing a file cannot overwrite
  // it.
  auto refuse = [&](int error, const char* why) -> std::FILE* {
    if (reason != nullptr) *reason = why;
    errno = error;
    return nullptr;
  };
  // A missing file yields invalid attributes and passes, since OPEN_ALWAYS below creates it.
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return refuse(EINVAL, "it is a symbolic link");
  // FILE_SHARE_DELETE: the log may be renamed while processes hold it open
  // (rotation); not inheritable, like the other files of the plug-in.
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return refuse(EACCES, "it cannot be opened");
  // Ownership moves from the handle to the descriptor and then to the stream. Each failure below
  // therefore closes only the current owner; closing an inner one as well would close the same
  // file twice.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return refuse(EMFILE, "it cannot be opened");
  }
  std::FILE* file = ::_fdopen(fd, "ab");
  if (file == nullptr) {
    ::_close(fd);
    return refuse(EMFILE, "it cannot be opened");
  }
  struct _stat64 st;
  if (::_fstat64(::_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    std::fclose(file);
    return refuse(EINVAL, "it is not a regular file");
  }
  return file;
}

// out stays empty unless the result is Ok. error is set for Missing and Failed only; NotRegular
// and TooLarge leave it at 0.
ReadResult readRegularFile(const std::string& path, size_t maxBytes, std::string& out,
                           int& error) {
  out.clear();
  error = 0;
  int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  }
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0) {
    error = errno;
    ::_close(fd);
    return ReadResult::Failed;
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return ReadResult::NotRegular;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::_close(fd);
    return ReadResult::TooLarge;
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    int n = ::_read(fd, chunk, static_cast<unsigned>(sizeof(chunk)));
    if (n < 0) {
      error = errno;
      ::_close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
    // The file may grow after its size was checked: with a limit of 100, a file of 90 bytes passes
    // above but is refused here if 120 bytes arrive. A file of exactly maxBytes is accepted.
    if (content.size() > maxBytes) {
      ::_close(fd);
      return ReadResult::TooLarge;
    }
  }
  ::_close(fd);
  out.swap(content);
  return ReadResult::Ok;
}

// _O_EXCL makes the call fail when the name already exists, so an existing file is never
// overwritten.
std::FILE* createNewFile(const std::string& path) {
  return openWith(path, _O_WRONLY | _O_CREAT | _O_EXCL, "wb");
}

bool flushToDisk(std::FILE* file) {
  if (file == nullptr) return false;
  // The stream's buffer must reach the system first; _commit alone would miss bytes still held in
  // it.
  if (std::fflush(file) != 0) return false;
  return ::_commit(::_fileno(file)) == 0;
}

std::string errorText(int errorNumber) {
  char buffer[256];
  if (::strerror_s(buffer, sizeof(buffer), errorNumber) != 0 || buffer[0] == '\0')
    return "error " + std::to_string(errorNumber);
  return buffer;
}

namespace {
// The handle still belongs to the stream, so callers must not close it.
HANDLE handleOf(std::FILE* file) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
}
}  // namespace

bool lockFile(std::FILE* file) {
  // The zeroed structure starts the range at offset 0, and the maximum length covers bytes
  // appended later too. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the lock. While it is
  // held, other handles can neither read nor write the range.
  OVERLAPPED whole{};
  return ::LockFileEx(handleOf(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

void unlockFile(std::FILE* file) {
  // Unlocking must name exactly the range that lockFile locked.
  OVERLAPPED whole{};
  ::UnlockFileEx(handleOf(file), 0, MAXDWORD, MAXDWORD, &whole);
}

// Tells whether path still names the open file. After a rename and the creation of a new file
// under the old name, the indexes differ and the result is false, as it is when path is missing.
bool isSameFile(std::FILE* file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION open;
  if (::GetFileInformationByHandle(handleOf(file), &open) == 0) return false;
  // Access 0 asks for metadata only, and a link at path is examined itself instead of its target.
  HANDLE named = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION other;
  const bool known = ::GetFileInformationByHandle(named, &other) != 0;
  ::CloseHandle(named);
  return known && open.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         open.nFileIndexHigh == other.nFileIndexHigh && open.nFileIndexLow == other.nFileIndexLow;
}

// Returns 0 on failure as well as for an empty file. Bytes still in the stream's buffer are not
// counted.
uint64_t openFileSize(std::FILE* file) {
  LARGE_INTEGER size;
  if (::GetFileSizeEx(handleOf(file), &size) == 0 || size.QuadPart < 0) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

}  // namespace Nimbulon::Common::Platform
