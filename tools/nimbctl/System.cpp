/*
 * Gives the program one set of system functions, with Windows or POSIX bodies picked at compile
 * time, for loading the plug-in library, terminals, paths and files, signals and wiping secrets.
 * Failures come back as null, empty, false or nullopt, in places with a text or an errno value
 * beside them, while AtomicFile throws. For a new or regular target, AtomicFile collects the data
 * in a temporary file next to it, and the target name changes only in commit(). The interrupt flag
 * is the one piece of state the functions share: the signal handler sets it and a working loop
 * polls it through interrupted().
 */
#include "System.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "Failure.h"

namespace nimbctl {
namespace sys {

// ------------------------------------------------------------ library loader

#ifdef _WIN32
const char* const kPluginFileName = "libnimbulon.dll";
const uint32_t kLoadLibraryError = 2060053u;  // "LoadLibrary"
const uint32_t kFindSymbolError = 2060054u;   // "obtain the address of an exported function"

namespace {
std::string lastErrorText() {
  // Read first, since a later system call may overwrite the thread's last error.
  DWORD code = GetLastError();
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer and the LocalFree() below. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, as no arguments are passed for them.
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // A code without a system message still gives something to print: code 126 would read "error
  // 126".
  std::string out = text ? text : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
}  // namespace

void* loadLibrary(const std::string& path, std::string& error) {
  // The altered search path makes Windows look for the library's own dependencies in the library's
  // directory rather than the program's. This needs an absolute path.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) error = lastErrorText();
  return reinterpret_cast<void*>(module);
}
void* findSymbol(void* library, const char* name) {
  // Null when the library does not export the name.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void unloadLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
const char* const kPluginFileName = "libnimbulon.so";
const uint32_t kLoadLibraryError = 2060048u;  // "dlopen"
const uint32_t kFindSymbolError = 2060049u;   // "dlsym"

// Returns null on failure, and only then writes `error`.
void* loadLibrary(const std::string& path, std::string& error) {
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at the first call into
  // the library. RTLD_LOCAL keeps its symbols from satisfying those of libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    error = why ? why : path;
  }
  return library;
}
void* findSymbol(void* library, const char* name) { return dlsym(library, name); }
#if defined(__SANITIZE_ADDRESS__)
// The leak check runs at exit: a plug-in that stays mapped keeps the names
// of its frames in a report.
void unloadLibrary(void*) {}
#else
// Drops one reference; once the library is unmapped, addresses got from findSymbol() must not be
// called.
void unloadLibrary(void* library) { dlclose(library); }
#endif
#endif

// ------------------------------------------------------------ terminals

#ifdef _WIN32
bool isTerminal(FILE* stream) { return stream != nullptr && _isatty(_fileno(stream)) != 0; }

// Width of the visible window and not of the scroll buffer. Both edges count: Left 0 and Right 119
// make 120 columns. It is 80 when the query fails.
int terminalColumns(FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (stream != nullptr && GetConsoleScreenBufferInfo(handle, &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

// Talks to the console itself, so it works with standard input and output redirected. An empty
// string means the user just pressed Enter; nullopt means there was no console or the input ended
// before any character.
std::optional<std::string> promptSecret(const std::string& prompt) {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  // A missing output side is tolerated: the prompt is skipped and the input still read.
  HANDLE out = CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  DWORD mode = 0, n = 0;
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return std::nullopt;
  }
  if (out != INVALID_HANDLE_VALUE) WriteConsoleA(out, prompt.data(), prompt.size(), &n, nullptr);
  // Only the echo goes; line input stays on so that the console handles backspace before the
  // characters arrive here.
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  std::string line;
  char c;
  bool complete = false;
  while (ReadConsoleA(in, &c, 1, &n, nullptr) && n == 1) {
    // Enter arrives as "\r\n"; the first half is skipped so that the second ends the line and
    // neither gets into the secret.
    if (c == '\r') continue;
    if (c == '\n') {
      complete = true;
      break;
    }
    line.push_back(c);
  }
  // From the mode change on, the loop has no early return, so this line is reached and the echo
  // comes back.
  SetConsoleMode(in, mode);
  if (out != INVALID_HANDLE_VALUE) {
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    WriteConsoleA(out, "\r\n", 2, &n, nullptr);
    CloseHandle(out);
  }
  CloseHandle(in);
  if (!complete && line.empty()) return std::nullopt;
  return line;
}
#else
bool isTerminal(FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

// Some terminals answer the query with a width of 0, which is treated like no answer: 80 columns.
int terminalColumns(FILE* stream) {
  struct winsize ws;
  if (stream != nullptr && ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

// The result is the secret in clear text, which the caller can clear with wipe(). As in the
// Windows body, an empty string is an answer and nullopt is none.
std::optional<std::string> promptSecret(const std::string& prompt) {
  // The controlling terminal is opened directly, so a secret can be typed while standard input
  // carries data. Without one, as in a background job, the open fails and the answer is nullopt.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return std::nullopt;
  }
  // `saved` stays untouched for the restore; only the copy is changed.
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // In canonical mode the terminal driver handles backspace and hands over whole lines, so the
  // loop below needs no editing of its own.
  quiet.c_lflag |= ICANON;
  if (write(fd, prompt.data(), prompt.size()) < 0) {
    // The prompt is a courtesy; reading goes on without it.
  }
  // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the echo went off
  // do not become part of the secret.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string line;
  char c;
  bool complete = false;
  while (true) {
    ssize_t n = read(fd, &c, 1);
    // Ends on end of input and on errors. With installInterruptHandler() in place, Ctrl-C makes
    // read() fail instead of restarting, so control gets to the restore below and the terminal is
    // not left without echo.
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
  // Input that ends without a line end still counts if it had characters: "abc" and then end of
  // input gives "abc".
  if (!complete && line.empty()) return std::nullopt;
  return line;
}
#endif

// ------------------------------------------------------------ paths and files

#ifdef _WIN32
std::string selfPath() {
  // 32768 characters is the longest path Windows supports in its extended form.
  std::vector<char> buf(32768);
  DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result that fills the buffer has been cut, so it is refused rather than returned as a wrong
  // path.
  if (n == 0 || n >= buf.size()) return "";
  return std::string(buf.data(), n);
}

std::string realPath(const std::string& path) {
  char* resolved = _fullpath(nullptr, path.c_str(), 0);
  if (resolved == nullptr) return "";
  std::string out(resolved);
  free(resolved);
  // _fullpath() only works on the text of the path and accepts names that do not exist. The check
  // gives the same result as the POSIX body, where a missing path yields "".
  return exists(out) ? out : "";
}

bool exists(const std::string& path) {
  struct _stat64 st;
  return _stat64(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct _stat64 st;
  return _stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFREG) != 0;
}

bool isDirectory(const std::string& path) {
  struct _stat64 st;
  return _stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}

// Windows has no group and other permission bits to test, so the answer is fixed.
bool readableByOthers(const std::string&) { return false; }

// Pipes and consoles have no size known in advance and give nullopt, which differs from 0, the
// size of an empty file.
std::optional<uint64_t> streamSize(FILE* stream) {
  struct _stat64 st;
  if (stream == nullptr || _fstat64(_fileno(stream), &st) != 0 || (st.st_mode & _S_IFREG) == 0)
    return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool seekForward(FILE* stream, uint64_t count) {
  return _fseeki64(stream, static_cast<__int64>(count), SEEK_CUR) == 0;
}
#else
std::string selfPath() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink() does not end the text with a zero byte, so the length comes from `n`.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string realPath(const std::string& path) {
  // With a null buffer realpath() allocates the result, which must be freed here. It resolves
  // symbolic links and fails when a part of the path is missing.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out(resolved);
  free(resolved);
  return out;
}

// stat() follows symbolic links, so a link whose target is gone counts as not existing. The same
// goes for the two checks below.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One of the two read bits is enough: mode 0640 gives true, 0600 false. A path that cannot be
// examined also gives false.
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

// Relative to the current position. A pipe cannot seek and gives false, so its data would have to
// be read and dropped. Success does not prove the data is there, since a seek past the end of a
// file is accepted.
bool seekForward(FILE* stream, uint64_t count) {
  return fseeko(stream, static_cast<off_t>(count), SEEK_CUR) == 0;
}
#endif

// Works on the text alone: "a/b" gives "a", "b" gives "." and "/b" gives "/". A trailing separator
// counts, so "a/b/" gives "a/b".
std::string dirName(const std::string& path) {
#ifdef _WIN32
  size_t slash = path.find_last_of("/\\");
#else
  size_t slash = path.find_last_of('/');
#endif
  if (slash == std::string::npos) return ".";
  // The separator is the first character, so cutting before it would leave nothing; the root
  // itself is kept.
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string errnoText(int error) { return std::strerror(error); }

// ------------------------------------------------------------ interrupts

namespace {
// Holds the number of the last signal caught, 0 for none. A handler may write this type without
// the risk of a half-written value, and volatile makes a polling loop read it afresh.
volatile sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int signo) { gInterrupted = signo; }
}  // namespace

void installInterruptHandler() {
#ifdef _WIN32
  // signal() handlers are reset to the default when they run, so a second
  // Ctrl-C ends the program.
  signal(SIGINT, onInterrupt);
  signal(SIGTERM, onInterrupt);
#else
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read of standard input returns, so the loop
  // sees the flag. SA_RESETHAND: a second Ctrl-C ends the program.
  action.sa_flags = SA_RESETHAND;
  // SA_RESETHAND works per signal: after one Ctrl-C a SIGTERM is still caught by the handler, but
  // another Ctrl-C is not.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe on standard output shows up as a write error instead.
  signal(SIGPIPE, SIG_IGN);
#endif
}

bool interrupted() { return gInterrupted != 0; }
// Follows the shell's convention of 128 plus the signal number: SIGINT (2) gives 130, SIGTERM (15)
// gives 143. With no signal recorded it answers as for SIGINT.
int interruptExitCode() { return 128 + (gInterrupted != 0 ? static_cast<int>(gInterrupted) : SIGINT); }
// Resets the flag only; a handler used up by its signal is not installed again.
void clearInterrupt() { gInterrupted = 0; }

// ------------------------------------------------------------ secrets

void wipe(void* data, size_t length) {
  if (data == nullptr || length == 0) return;
#ifdef _WIN32
  SecureZeroMemory(data, length);
#else
  // A plain memset() on memory that is not read again may be dropped by the compiler; this call,
  // like SecureZeroMemory() above, is not.
  explicit_bzero(data, length);
#endif
}

void wipe(std::string& text) {
  // The bytes go before clear(), which by itself only sets the length to 0 and leaves them in the
  // buffer.
  if (!text.empty()) wipe(&text[0], text.size());
  text.clear();
}

// ------------------------------------------------------------ AtomicFile

AtomicFile::AtomicFile(const std::string& path, bool replace) : path_(path) {
  if (exists(path)) {
    if (!isRegularFile(path)) {
      // A device or a pipe (/dev/null, a FIFO) takes the data as it comes:
      // there is no name to keep a truncated file from.
      stream_ = std::fopen(path.c_str(), "wb");
      if (stream_ == nullptr) throw Failure("open \"" + path + "\"", 0, errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
      direct_ = true;
      return;
    }
    // Refused before any file is created, so the existing one is untouched.
    if (!replace) throw UsageError("\"" + path + "\" exists; give --force to replace it");
  }
#ifdef _WIN32
  // The attempt number is part of the name, so a name already taken leads to another one. Any
  // error other than EEXIST would come back on a retry and ends the loop.
  for (int attempt = 0; attempt < 100 && stream_ == nullptr; ++attempt) {
    std::string name = path + ".nimbctl-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(GetTickCount64()) + "-" + std::to_string(attempt);
    // "x": never opens a file that exists already.
    stream_ = std::fopen(name.c_str(), "wbx");
    if (stream_ != nullptr) temporary_ = name;
    else if (errno != EEXIST) break;
  }
  if (stream_ == nullptr) throw Failure("create file \"" + path + "\"", 0, errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
#else
  // The temporary name extends the target's own path, which puts both in one directory and so on
  // one file system; rename() in commit() cannot cross file systems.
  std::string pattern = path + ".nimbctl-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp() replaces the six X in place, hence the writable copy with its own end byte.
  int fd = mkstemp(name.data());
  if (fd < 0) throw Failure("create file \"" + path + "\"", 0, errnoText(errno)).withExitCode(EXIT_LOCAL_IO);
  temporary_ = name.data();
  // mkstemp makes the file private; the restored file gets the usual mode.
  mode_t mask = umask(0);
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // file gets 0666 & ~022 = 0644.
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    // Keeping the private mode is safe.
  }
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    // Saved because close() and unlink() may change errno. The destructor does not run when the
    // constructor throws, so the descriptor and the file are released here.
    int error = errno;
    close(fd);
    unlink(temporary_.c_str());
    throw Failure("create file \"" + path + "\"", 0, errnoText(error)).withExitCode(EXIT_LOCAL_IO);
  }
#endif
}

AtomicFile::~AtomicFile() {
  // A stream still open means commit() was not reached, for instance because an exception is
  // passing; the unfinished temporary file goes and its target keeps the old content.
  if (stream_ != nullptr) {
    std::fclose(stream_);
    std::remove(temporary_.c_str());
  }
}

// To be called once, after the last write. It takes the stream over first, so the destructor has
// nothing left to do whether this returns or throws.
void AtomicFile::commit() {
  FILE* stream = stream_;
  stream_ = nullptr;
  if (direct_) {
    // No sync to disk on this path, as pipes and many devices refuse one.
    bool flushed = std::fflush(stream) == 0;
    int error = errno;
    if (std::fclose(stream) != 0 && flushed) {
      flushed = false;
      error = errno;
    }
    if (!flushed) throw Failure("write \"" + path_ + "\"", 0, errnoText(error)).withExitCode(EXIT_LOCAL_IO);
    return;
  }
#ifdef _WIN32
  bool ok = std::fflush(stream) == 0 && _commit(_fileno(stream)) == 0;
#else
  // The data must be on disk before the rename. In the other order, a crash could leave the target
  // name on a file whose content was not yet written.
  bool ok = std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
#endif
  int error = errno;
  // Closing can report a write error too. It counts only if the steps before succeeded, so the
  // first cause is the one reported.
  if (std::fclose(stream) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
#ifdef _WIN32
    ok = MoveFileExA(temporary_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    // MoveFileExA() does not set errno, so a fixed code stands for its failures.
    if (!ok) error = EACCES;
#else
    // Replaces an existing target in one step: a reader opens either the old file or the complete
    // new one.
    ok = std::rename(temporary_.c_str(), path_.c_str()) == 0;
    if (!ok) error = errno;
#endif
  }
  if (!ok) {
    std::remove(temporary_.c_str());
    throw Failure("write file \"" + path_ + "\"", 0, errnoText(error)).withExitCode(EXIT_LOCAL_IO);
  }
}

// ------------------------------------------------------------ process, files

unsigned long long processId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long long>(getpid());
#endif
}

unsigned long userId() {
#ifdef _WIN32
  return 0;
#else
  return static_cast<unsigned long>(getuid());
#endif
}

void setEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // An empty value removes the variable here, while setenv() below sets it to an empty string.
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::optional<uint64_t> fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool truncateTo(FILE* stream, uint64_t length) {
  // Buffered bytes go out first; written after the cut, they would lengthen the file again.
  if (std::fflush(stream) != 0) return false;
#ifdef _WIN32
  return _chsize_s(_fileno(stream), static_cast<__int64>(length)) == 0;
#else
  // The stream's position does not move. After cutting 100 bytes to 40, a write at position 100
  // would leave a gap of zeros, so seekTo() comes before the next write. A length beyond the end
  // extends the file with zeros.
  return ftruncate(fileno(stream), static_cast<off_t>(length)) == 0;
#endif
}

std::optional<std::pair<uint64_t, uint64_t>> fileIdentity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // An inode number is unique only within its device, so both are compared to tell whether two
  // paths lead to one file.
  return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool seekTo(FILE* stream, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Creates the file if needed and keeps the content of an existing one; `error` is set only when
// the result is false.
bool preparePrivateFile(const std::string& path, std::string& error) {
#ifdef _WIN32
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    error = errnoText(errno);
    return false;
  }
  std::fclose(f);
  return true;
#else
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The mode 0600
  // applies only to a file created here, so an existing one is checked below.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = errnoText(errno);
    return false;
  }
  struct stat st;
  // The checks use the open descriptor, so they describe the file that was opened even if the path
  // is changed meanwhile.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) error = errnoText(errno);
  else if (!S_ISREG(st.st_mode)) {
    ok = false;
    // The cases go from type to owner to mode, so the mode is changed only on a regular file of
    // this user. For example, 0644 & 077 is 044, which leads to a change to 0600.
    error = "not a regular file";
  } else if (st.st_uid != getuid()) {
    ok = false;
    error = "owned by another user";
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
    ok = false;
    error = errnoText(errno);
  }
  ::close(fd);
  return ok;
#endif
}

// `out` gets the text only with FileRead::Ok and is empty otherwise. `error` is an errno value for
// Missing and Failed and stays 0 for NotRegular and TooLarge.
FileRead readRegularFile(const std::string& path, uint64_t maxBytes, std::string& out,
                         int& error) {
  out.clear();
  error = 0;
#ifdef _WIN32
  struct _stat64 st;
  if (_stat64(path.c_str(), &st) != 0) {
    error = errno;
    return error == ENOENT ? FileRead::Missing : FileRead::Failed;
  }
  if ((st.st_mode & _S_IFREG) == 0) return FileRead::NotRegular;
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return FileRead::TooLarge;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = errno;
    return FileRead::Failed;
  }
#else
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check could
  // turn it away. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? FileRead::Missing : FileRead::Failed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = errno;
    ::close(fd);
    return FileRead::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileRead::NotRegular;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return FileRead::TooLarge;
  }
  // From here the stream owns the descriptor, and fclose() closes both; only when fdopen() fails
  // is it closed by hand.
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    error = errno;
    ::close(fd);
    return FileRead::Failed;
  }
#endif
  // A file that grows while it is read is cut at one byte past the bound,
  // which then tells that it is too large.
  std::string text;
  char buffer[65536];
  size_t n;
  // The size is tested before each read, so reading stops after the block that passes the bound
  // and at most one buffer is held beyond it. A file of exactly maxBytes is accepted.
  while (text.size() <= maxBytes && (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
    text.append(buffer, n);
  const bool failed = std::ferror(f) != 0;
  // Taken before fclose(), which may change errno.
  if (failed) error = errno;
  std::fclose(f);
  if (failed) return FileRead::Failed;
  if (text.size() > maxBytes) return FileRead::TooLarge;
  out.swap(text);
  return FileRead::Ok;
}

// Returns the path of a file that now exists and is the caller's to delete, or "" on failure.
std::string createPrivateFile(const std::string& pattern) {
#ifdef _WIN32
  // The process id takes the place of the random part. Append mode creates the file without
  // emptying one that is already there.
  std::string path = pattern + std::to_string(GetCurrentProcessId());
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return "";
  std::fclose(f);
  return path;
#else
  std::string name = pattern + "XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd < 0) return "";
  ::close(fd);
  return buffer.data();
#endif
}

std::string createPrivateDirectory(const std::string& pattern, std::string& error) {
#ifdef _WIN32
  (void)pattern;
  error = "not supported on this system";
  return "";
#else
  std::string name = pattern + "XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkdtemp creates the directory with mode 0700.
  if (mkdtemp(buffer.data()) == nullptr) {
    error = errnoText(errno);
    return "";
  }
  return buffer.data();
#endif
}

bool writeNewPrivateFile(const std::string& path, const std::string& text, std::string& error) {
#ifdef _WIN32
  (void)path;
  (void)text;
  error = "not supported on this system";
  return false;
#else
  // O_EXCL makes the call fail if the name is taken, even by a symbolic link, so nothing existing
  // is overwritten and the unlink() calls below remove only what was created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errnoText(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is no failure; the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errnoText(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    // write() may take less than asked: if 4096 of 10000 bytes went out, the next round offers the
    // remaining 5904.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so the file counts as written after
  // this.
  if (::close(fd) != 0) {
    error = errnoText(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
#endif
}

bool makeLink(const std::string& target, const std::string& link, std::string& error) {
#ifdef _WIN32
  (void)target;
  (void)link;
  error = "not supported on this system";
  return false;
#else
  // The target is stored as text and not checked, so a link to a missing target also succeeds. An
  // existing `link` is not replaced.
  if (::symlink(target.c_str(), link.c_str()) == 0) return true;
  error = errnoText(errno);
  return false;
#endif
}

// Removes one level only. A subdirectory survives unlink(), which makes the final rmdir() fail and
// the result false, though the files beside it are gone by then.
bool removeFlatDirectory(const std::string& directory) {
#ifdef _WIN32
  (void)directory;
  return false;
#else
  DIR* dir = ::opendir(directory.c_str());
  if (dir != nullptr) {
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // These two stand for the directory itself and its parent.
      if (name == "." || name == "..") continue;
      ::unlink((directory + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  // The only result that counts: single unlink() failures show up here as a directory that is not
  // empty. It is tried even if the directory could not be listed.
  return ::rmdir(directory.c_str()) == 0;
#endif
}

}  // namespace sys
}  // namespace nimbctl
