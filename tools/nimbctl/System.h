// The operating-system calls nimbctl needs, in one place: the library loader,
// terminals, paths, files, Ctrl-C and wiping secrets. POSIX and Windows
// each have their branch here; nothing else in nimbctl is platform-bound.
#ifndef NIMBCTL_SYSTEM_H
#define NIMBCTL_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace nimbctl {
namespace sys {

// The plug-in's file name on this platform.
extern const char* const kPluginFileName;
// Host error codes for a library that does not load and a missing export
// (the table's "dlopen"/"dlsym" or "LoadLibrary"/"obtain the address ...").
extern const uint32_t kLoadLibraryError;
extern const uint32_t kFindSymbolError;

// nullptr on failure, with the system's reason in `error`.
void* loadLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void unloadLibrary(void* library);

bool isTerminal(FILE* stream);
// Columns of the terminal behind `stream`; 80 when unknown.
int terminalColumns(FILE* stream);

// Asks for a secret on the controlling terminal with echo switched off.
// nullopt when there is no terminal to ask on.
std::optional<std::string> promptSecret(const std::string& prompt);

// The running program's own path ("" when unknown).
std::string selfPath();
std::string dirName(const std::string& path);
// Absolute, symlink-free form of an existing path ("" when it does not exist).
std::string realPath(const std::string& path);
bool exists(const std::string& path);
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
// True when the file can be read by users other than its owner (POSIX modes;
// always false where access is governed otherwise).
bool readableByOthers(const std::string& path);
// Size of a regular file opened as `stream`; nullopt for pipes and terminals.
std::optional<uint64_t> streamSize(FILE* stream);
// Moves a seekable stream forward; false when it cannot seek.
bool seekForward(FILE* stream, uint64_t count);
std::string errnoText(int error);

// Ctrl-C handling for streaming commands: the first interrupt sets a flag
// that the loops check (so images are closed and cleaned up); a second one
// ends the program at once.
void installInterruptHandler();
bool interrupted();
// 128 + the signal's number (130 for Ctrl-C, 143 for SIGTERM).
int interruptExitCode();
void clearInterrupt();

// Overwrites memory that held a secret, in a way the compiler keeps.
void wipe(void* data, size_t length);
void wipe(std::string& text);

unsigned long long processId();
unsigned long userId();
void setEnvironment(const std::string& name, const std::string& value);
std::optional<uint64_t> fileSize(const std::string& path);
// Device and file number of what `path` names (0 where the system has none);
// nullopt when it does not exist.
std::optional<std::pair<uint64_t, uint64_t>> fileIdentity(const std::string& path);
bool seekTo(FILE* stream, uint64_t offset);
// Sets the length of the file open as `stream` (flushed first); a longer
// one reads as zeros beyond the old end, without taking disk space.
bool truncateTo(FILE* stream, uint64_t length);
// Opens (creating it 0600 when missing) a file for appending that only the
// current user owns and reads; false, with the reason, for a file that is
// a link, not regular, or someone else's.
bool preparePrivateFile(const std::string& path, std::string& error);
// Reads a configuration file as the plug-in does: only a regular file of at
// most maxBytes, opened without blocking (a FIFO) and checked before a byte
// is read (a device, a directory, a huge file). `error` gets the errno value
// of Missing and Failed.
enum class FileRead { Ok, Missing, NotRegular, TooLarge, Failed };
FileRead readRegularFile(const std::string& path, uint64_t maxBytes, std::string& out, int& error);
// A new private file named `pattern` plus a unique suffix; "" on failure.
std::string createPrivateFile(const std::string& pattern);
// A new directory named `pattern` plus a unique suffix that only the current
// user can enter (mode 0700); "" on failure, with the reason in `error`.
std::string createPrivateDirectory(const std::string& pattern, std::string& error);
// Writes `text` to a new file (mode 0600) that must not exist yet; false,
// with the reason, on failure (a partial file is removed).
bool writeNewPrivateFile(const std::string& path, const std::string& text, std::string& error);
// A symbolic link `link` to `target`; false, with the reason, on failure.
bool makeLink(const std::string& target, const std::string& link, std::string& error);
// Removes the files directly inside `directory`, then the directory.
bool removeFlatDirectory(const std::string& directory);

// A file that appears under its final name only when complete: data goes to
// a temporary file beside it, which commit() renames over the final name.
// Without commit() the temporary file is removed. A device or a pipe that
// exists already (/dev/null, a FIFO) is written directly.
class AtomicFile {
 public:
  AtomicFile(const std::string& path, bool replace);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  FILE* stream() const { return stream_; }
  // A new regular file (not a device or pipe written as it is): it may have
  // holes and be cut to length.
  bool isNewFile() const { return !direct_; }
  void commit();

 private:
  bool direct_ = false;  // a device or a pipe, written as it is
  std::string path_;
  std::string temporary_;
  FILE* stream_ = nullptr;
};

}  // namespace sys
}  // namespace nimbctl

#endif
