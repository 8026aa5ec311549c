// ConfigFile: the plug-in's settings as an INI file ("<base>.conf", one
// section) beside the library. A missing file means defaults. Values are
// checked against the key table (bounds, validator, value list); a refused
// value names the key, the value and what is allowed. One ConfigFile belongs
// to one call; the key table it is given is only read.
//
// Reading the file:
// - Only a regular file of at most kMaxFileBytes is read (a symbolic link to
//   one is followed); a FIFO, device, directory or larger file is refused
//   with 2060017 and a line that says why, without reading from it.
// - A leading UTF-8 byte order mark and CRLF line ends are accepted.
// - A line that names a known key of the section decides for that key: its
//   value is taken, or it is refused and then the whole file is refused with
//   2060022 (running with other settings than the administrator wrote could,
//   for example, leave out a proxy). The log line names the key, the line,
//   the value (shown with control bytes escaped; never for a key that holds
//   a secret) and what is allowed. A line of more than kMaxLineBytes that
//   starts with a known key is such a refused value.
// - Every other line is ignored with one warning that names its line number
//   (and the key, when there is one): no "=", no key name, an unknown key, a
//   line outside the section, a header of another section, a header without
//   its "]", an over-long line, a container name that cannot be used. The
//   keys keep their defaults.
// - A key given twice: the last value counts (a warning names both lines);
//   a refused value on any of its lines still refuses the file. A repeated
//   section header is read as well, with a warning.
#ifndef NIMBULON_COMMON_CONFIGFILE_H
#define NIMBULON_COMMON_CONFIGFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Export.h"

namespace Nimbulon::Common {

class Log;

enum VarKind : uint32_t { VAR_BOOL = 0, VAR_INT = 1, VAR_STRING = 2, VAR_ENUM = 3 };

using IntValidator = bool (*)(uint64_t value);
using StringValidator = bool (*)(const char* value);

// One key of the table, closed by a record named "END_OF_LIST".
struct var_struct_t {
  const char* name;
  uint32_t enabled;                 // 1 for every key
  uint32_t kind;                    // VarKind
  bool boolValue;
  IntValidator intValidator;        // or nullptr
  StringValidator stringValidator;  // or nullptr
  const char* description;
  bool boolDefault;
  uint64_t intMin;
  uint64_t intMax;
  uint64_t intDefault;
  const char* stringDefault;
  const char* enumDefault;
  const char* const* enumValues;    // closed by "END_OF_ENUM", or nullptr
  // Room filled at run time (the table itself stays zero here: every
  // ConfigFile keeps its own copy of the values).
  uint64_t runtimeInt;
  uint32_t runtimeFlags;
  const char* runtimeText[2];
};

extern PLUGIN_COMMON_API const char* const END_OF_LIST;
extern PLUGIN_COMMON_API const char* const END_OF_ENUM;

class PLUGIN_COMMON_API ConfigFile {
 public:
  // libraryPath: the plug-in library's path (or its directory, ending in a
  // separator); the file is <directory>/<fileName>.conf.
  ConfigFile(const char* libraryPath, const char* fileName, const char* section, Log* log,
             const var_struct_t* table);
  ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  // Reads the file. 0, or 2060022 when a value is refused (logged, with the
  // key, the value and what is allowed), or 2060017 when it cannot be read.
  int readPref();
  // Reads the settings from a text in the file's format, as readPref does
  // with the content of the file (no file is touched). Same results.
  int readText(const char* data, size_t size);
  // The file's text for the current values; write() stores exactly this and
  // readText() gives the same values back.
  std::string fileText() const;

  // Bounds of what is read: far above any file written by write().
  // (a file with a line of 1 MiB is still read, and that line refused).
  static constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
  static constexpr size_t kMaxLineBytes = 4096;
  static constexpr size_t kMaxKeyBytes = 128;  // also how much of a value a message shows

  // Outside text for a log line: control bytes and bytes above 0x7E as
  // \xNN, cut after `limit` bytes (the full length is named then).
  static std::string printable(const std::string& text, size_t limit);
  // Writes all values atomically (temporary file, then rename). 0 or 2060017.
  int write();

  std::string getStringVal(const char* name) const;  // text or enum value
  uint64_t getIntVal(const char* name) const;
  bool getBoolVal(const char* name) const;
  // The value as text, whatever its kind ("true"/"false", decimal, text).
  std::string getVarValStr(const char* name) const;

  // Sets a value without checks (seeding from a running session); the kind
  // of the key decides which argument is used. 0, or 2060022 for an unknown key.
  int setVarVal(const char* name, bool boolValue, uint64_t intValue, const char* textValue,
                const char* enumValue);
  // Parses and checks a value given as text. 0, or 2060022 with the reason
  // in getLastErrorString(). A value equal to the key's default is accepted.
  int setVarValStr(const char* name, const char* valueText, bool quiet);

  // Container names that the user asked for (repeatable key).
  void addUserLsu(const std::string& name);
  const std::vector<std::string>& userLsus() const { return userLsus_; }
  // The key of storage-unit records: getConfVarName("LSU") gives
  // "NIMB_CONTAINER_NAME" for the section "NIMB".
  std::string getConfVarName(const char* what) const;

  // Text form: records separated by ";", fields by ","; every field is
  // "<label>=<value>", the key in field 0 and the value in field 3.
  // The first record is a "#" comment.
  std::string genConfigString() const;
  std::string getLastErrorString() const { return lastError_; }

  std::string filePath() const { return path_; }

 private:
  struct Value;
  struct TextReader;  // readText's line-by-line steps
  Value* find(const char* name);
  const Value* find(const char* name) const;
  int fail(int code, const std::string& message);
  int checkAndStore(Value& v, const std::string& text);

  std::string path_;
  std::string section_;
  Log* log_;
  std::vector<Value> values_;  // one per enabled key, in table order
  std::vector<std::string> userLsus_;
  std::string lastError_;
};

// Helpers for paths and buffer-size keys.
class PLUGIN_COMMON_API ConfigUtil {
 public:
  // The directory part of path, ending in the separator ("" when none).
  static void getDir(const char* path, char* out, size_t size);
  static std::string getDir(const std::string& path);
  static bool isValidReadBufferSize(uint64_t size);   // 0 (no cache) or 512 KiB .. 1 GiB
  static bool isValidWriteBufferSize(uint64_t size);  // 1 MiB .. 1 GiB
};

}  // namespace Nimbulon::Common

#endif
