// The platform layer: every call that differs between POSIX and Windows goes
// through here (one implementation file per platform). Thread-safe.
#ifndef NIMBULON_COMMON_PLATFORM_H
#define NIMBULON_COMMON_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/Export.h"

namespace Nimbulon::Common::Platform {

// The directory separator of this platform ("/" or "\\").
PLUGIN_COMMON_API const char* pathSeparator();

// a + separator + b, without doubling a separator that a already ends with.
PLUGIN_COMMON_API std::string joinPath(const std::string& a, const std::string& b);

PLUGIN_COMMON_API bool pathExists(const std::string& path);
PLUGIN_COMMON_API bool isDirectory(const std::string& path);

// Makes `directory` the place where libraries loaded later are searched
// (SetDllDirectoryA on Windows). On POSIX the loader already finds the
// plug-in's libraries through RUNPATH, so this only checks that the directory
// exists. True when the directory was accepted.
PLUGIN_COMMON_API bool setLibrarySearchDirectory(const std::string& directory);

// The host's install directory: the registry value INSTALLDIR on Windows, the
// environment variable NIMBULON_HOST_INSTALLDIR elsewhere. False when unset.
PLUGIN_COMMON_API bool hostInstallDirectory(std::string& out);

// Blocks the calling thread. All waits of the plug-in go through here.
PLUGIN_COMMON_API void sleepMillis(uint32_t milliseconds);

// Replaces the sleeping function (tests record waits instead of sleeping).
// Pass nullptr to restore the real one.
using SleepFunction = void (*)(uint32_t milliseconds);
PLUGIN_COMMON_API void setSleepFunction(SleepFunction fn);

// Now, in whole seconds since 1970 (UTC). Every decision of the plug-in
// that reads the wall clock (when a token is due for renewal) goes through
// here.
PLUGIN_COMMON_API int64_t nowSeconds();

// Replaces the clock (tests move time instead of waiting for it). Pass
// nullptr to restore the system clock.
using ClockFunction = int64_t (*)();
PLUGIN_COMMON_API void setClockFunction(ClockFunction fn);

PLUGIN_COMMON_API uint64_t processId();
PLUGIN_COMMON_API uint64_t threadId();

// Replaces `path` with `temporaryPath` in one step (rename).
PLUGIN_COMMON_API bool replaceFile(const std::string& temporaryPath, const std::string& path);

// The system's directory for temporary files (TMPDIR or /tmp; GetTempPath on
// Windows), without a trailing separator.
PLUGIN_COMMON_API std::string temporaryDirectory();

// Breaks a time (seconds since 1970) down into UTC fields. False on failure.
PLUGIN_COMMON_API bool utcTime(std::time_t seconds, std::tm& out);

// Opens a file for appending, creating it (owner-only access) when missing.
// Refused without blocking and without writing a byte: a symbolic link at
// `path`, anything that is not a regular file (FIFO, device, directory) and,
// on POSIX, a file that belongs to another user. nullptr on failure; errno is
// set and *reason (when given) says in words why the file was refused.
PLUGIN_COMMON_API std::FILE* openForAppend(const std::string& path, std::string* reason = nullptr);

// The outcome of readRegularFile.
enum class ReadResult { Ok, Missing, NotRegular, TooLarge, Failed };

// Reads the whole file at `path` into `out` when it is a regular file of at
// most maxBytes bytes. A symbolic link is followed, but only to a regular
// file: a FIFO, a device or a directory is refused without blocking and
// without reading from it. `error` gets the errno value of a failure
// (Missing, Failed); `out` is empty unless the result is Ok.
PLUGIN_COMMON_API ReadResult readRegularFile(const std::string& path, size_t maxBytes,
                                             std::string& out, int& error);

// Creates a file that must not exist yet and opens it for writing (binary).
// nullptr on failure, also when the file exists (errno is set).
PLUGIN_COMMON_API std::FILE* createNewFile(const std::string& path);

// Flushes a stream and asks the system to put its data on disk.
PLUGIN_COMMON_API bool flushToDisk(std::FILE* file);

// An exclusive lock of a whole open file, shared with other processes that
// lock the same file (flock; LockFileEx on Windows). Blocks until granted.
PLUGIN_COMMON_API bool lockFile(std::FILE* file);
PLUGIN_COMMON_API void unlockFile(std::FILE* file);

// True when `path` names the very file that `file` has open (same device and
// inode; same volume and file index on Windows): false once another process
// renamed it away or put another file in its place.
PLUGIN_COMMON_API bool isSameFile(std::FILE* file, const std::string& path);

// The size of an open file in bytes; 0 when it cannot be told.
PLUGIN_COMMON_API uint64_t openFileSize(std::FILE* file);

// The system's text for an errno value (thread-safe).
PLUGIN_COMMON_API std::string errorText(int errorNumber);

}  // namespace Nimbulon::Common::Platform

#endif
