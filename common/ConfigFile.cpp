// The plug-in's settings file and the checks applied to every value.
//
// File format: "# comment" / "; comment" lines, one "[SECTION]" header, then
// "KEY=value" lines; the storage-unit key may repeat. Values never contain
// "," or ";" or control characters, because the configuration text built by
// genConfigString() uses "," and ";" as separators and a line end would
// start a new line in the file.
#include "common/ConfigFile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "PlatformInternal.h"
#include "common/Codes.h"
#include "common/CurlSupport.h"
#include "common/Log.h"
#include "common/Platform.h"
#include "common/StringUtil.h"
#include "host/sts_errors.h"

namespace Nimbulon::Common {

// The tables are compared with these by text, not by address, so a table may end with its own
// literal of the same spelling. A null pointer ends a table as well.
const char* const END_OF_LIST = "END_OF_LIST";
const char* const END_OF_ENUM = "END_OF_ENUM";

// The current setting of one enabled key. It points into the caller's table instead of copying it,
// so the table must outlive the ConfigFile. The kind of the key decides which of the three value
// members counts.
struct ConfigFile::Value {
  const var_struct_t* key;
  bool boolValue;
  uint64_t intValue;
  std::string text;  // string and enumeration kinds
};

namespace {

// Appended to the section name to form the repeatable key: section "ABC" gives
// "ABC_CONTAINER_NAME".
const char kContainerSuffix[] = "_CONTAINER_NAME";

inline const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

const char* kindName(uint32_t kind) {
  switch (kind) {
    case VAR_BOOL: return "bool";
    case VAR_INT: return "int";
    case VAR_STRING: return "string";
    case VAR_ENUM: return "enum";
    default: return "unknown";
  }
}

// Values must fit both the file (one line) and the configuration text.
bool isStructureSafe(const std::string& text) {
  // Read as unsigned char so that bytes above 0x7F, as in UTF-8 text, pass. As negative chars they
  // would fall under the test for control characters.
  for (unsigned char c : text) {
    if (c == ',' || c == ';' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Key names that hold secrets: their values never appear in a message.
bool isSecretKeyName(const char* name) {
  static const char* const kSecretWords[] = {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "API_KEY",
                                             "CREDENTIAL"};
  // The words are searched in an upper-case copy and anywhere in the name, so
  // "proxy_password_file" counts as secret too. A key that holds a secret under another name needs
  // its word added here.
  std::string upper = orEmpty(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* word : kSecretWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

bool isUsableContainerName(const std::string& name) {
  return !name.empty() && isStructureSafe(name);
}

// Text from a table (descriptions, defaults) made safe for the
// configuration text without changing anything that is already safe.
std::string safeField(const char* text) {
  // Each unsuitable byte becomes one blank, so the length stays the same; a null text gives an
  // empty field.
  std::string out = orEmpty(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == ',' || c == ';' || u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace

// Outside text made fit for one log line: control bytes and bytes above
// 0x7E as \xNN, cut to `limit` bytes with the full length after it.
std::string ConfigFile::printable(const std::string& text, size_t limit) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The limit counts input bytes. The output can be longer, because one escaped byte takes four
  // characters: 0x1B becomes \x1B, from 0x1B >> 4 = 1 and 0x1B & 15 = 11, the digit B.
  size_t n = std::min(text.size(), limit);
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

namespace {

// Leaves out untouched when the text is none of the six words, so the caller must look at the
// return value first.
bool parseBool(const std::string& text, bool& out) {
  static const char* const kTrue[] = {"true", "1", "yes"};
  static const char* const kFalse[] = {"false", "0", "no"};
  for (const char* t : kTrue) {
    if (StringUtil::equalIgnoreCase(text, t)) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (StringUtil::equalIgnoreCase(text, f)) {
      out = false;
      return true;
    }
  }
  return false;
}

// Unsigned decimal, or hexadecimal with "0x"; nothing else, no overflow.
bool parseUnsigned(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t base = 10;
  size_t i = 0;
  // At least one digit must follow the prefix. A bare "0x" stays decimal and is then refused at
  // the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tested before multiplying, since the product itself would wrap unnoticed. In decimal,
    // 1844674407370955161 may still take a final 5, which gives the largest uint64, but a 6 lowers
    // the quotient to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) return false;
    value = value * base + digit;
  }
  out = value;
  return true;
}

// The range that the library's own integer validators accept, so that a
// refusal can say exactly what is allowed.
struct KnownIntValidator {
  // Pairs a check function with the bounds it applies. The bounds only word the refusal messages;
  // the function itself decides what is accepted.
  IntValidator fn;
  uint64_t low;
  uint64_t high;
};

bool knownIntRange(IntValidator fn, uint64_t& low, uint64_t& high) {
  // Found by function address. Whoever changes the bounds in one of these validators must change
  // its row too, or the messages will state the old range.
  static const KnownIntValidator kKnown[] = {
      {&ConfigUtil::isValidWriteBufferSize, 0x100000ULL, 0x40000000ULL},
      {&ConfigUtil::isValidReadBufferSize, 0x80000ULL, 0x40000000ULL},
      {&CurlProxy::isValidPort64, 1, 65535},
      {&Log::isValidMaxSize, Log::kMinMaxSize, ~0ULL},
  };
  for (const auto& k : kKnown) {
    if (k.fn == fn) {
      low = k.low;
      high = k.high;
      return true;
    }
  }
  return false;
}

std::string enumList(const var_struct_t& key) {
  std::string out;
  if (key.enumValues == nullptr) return out;
  // The list may end with a null pointer or with END_OF_ENUM; the null test comes first because
  // strcmp must not be given null.
  for (const char* const* v = key.enumValues; *v != nullptr && std::strcmp(*v, END_OF_ENUM) != 0;
       ++v) {
    if (!out.empty()) out += "|";
    out += *v;
  }
  return out;
}

// What a key accepts, in words, for refusal messages.
std::string allowedText(const var_struct_t& key) {
  std::ostringstream out;
  switch (key.kind) {
    case VAR_BOOL:
      out << "true or false (also 1/0, yes/no)";
      break;
    case VAR_INT: {
      // A value has to pass both the table's bounds and the validator, so the message states where
      // the two overlap. With table bounds 0 to 2000000 and the write buffer check, that is
      // 1048576 to 2000000.
      uint64_t low = key.intMin;
      uint64_t high = key.intMax;
      uint64_t vlow = 0;
      uint64_t vhigh = 0;
      bool known = key.intValidator != nullptr && knownIntRange(key.intValidator, vlow, vhigh);
      if (known) {
        if (vlow > low) low = vlow;
        if (vhigh < high) high = vhigh;
      }
      out << "an integer from " << low << " to " << high;
      if (key.intValidator != nullptr && !known) out << " accepted by the check of " << key.name;
      // checkAndStore takes the default even when it lies outside the limits, so the message has
      // to name it separately.
      if (key.intDefault < low || key.intDefault > high) out << ", or the default " << key.intDefault;
      break;
    }
    case VAR_STRING:
      if (key.stringValidator == &CurlProxy::isValidIp) {
        out << "an IPv4 or IPv6 address or a host name";
      } else if (key.stringValidator != nullptr) {
        out << "a text accepted by the check of " << key.name;
      } else {
        out << "any text";
      }
      if (key.stringDefault != nullptr) out << ", or the default " << key.stringDefault;
      break;
    case VAR_ENUM: {
      std::string list = enumList(key);
      // enumList joins with '|' for the configuration text; in a sentence the names are separated
      // by blanks.
      for (char& c : list) {
        if (c == '|') c = ' ';
      }
      out << "one of " << list;
      if (key.enumDefault != nullptr) out << ", or the default " << key.enumDefault;
      break;
    }
    default:
      out << "nothing (unknown kind of key)";
  }
  return out.str();
}

}  // namespace

ConfigFile::ConfigFile(const char* libraryPath, const char* fileName, const char* section,
                       Log* log, const var_struct_t* table)
    : section_(orEmpty(section)), log_(log) {
  // getDir keeps the trailing separator, so the parts can simply be joined: "/opt/lib/x.so" and
  // "abc" give "/opt/lib/abc.conf". A library path without a separator gives a name relative to
  // the working directory.
  path_ = ConfigUtil::getDir(std::string(orEmpty(libraryPath))) + orEmpty(fileName) + ".conf";
  if (table == nullptr) return;
  for (const var_struct_t* key = table; key->name != nullptr && std::strcmp(key->name, END_OF_LIST) != 0;
       ++key) {
    // find() does not see such a key either, so a line in the file that sets it is reported as an
    // unknown key.
    if (key->enabled == 0) continue;  // switched-off keys keep no value
    // Defaults are taken from the table as they are, without going through checkAndStore.
    Value v{key, key->boolDefault, key->intDefault, std::string()};
    if (key->kind == VAR_STRING) v.text = orEmpty(key->stringDefault);
    if (key->kind == VAR_ENUM) v.text = orEmpty(key->enumDefault);
    values_.push_back(std::move(v));
  }
}

// Defined here and not in the header because destroying the stored values needs the full
// definition of Value.
ConfigFile::~ConfigFile() = default;

ConfigFile::Value* ConfigFile::find(const char* name) {
  // Reuses the const search. Casting the const away is allowed because this overload is called on
  // a non-const object.
  return const_cast<Value*>(static_cast<const ConfigFile*>(this)->find(name));
}

const ConfigFile::Value* ConfigFile::find(const char* name) const {
  if (name == nullptr) return nullptr;
  // Names match without regard to case. If a table held the same name twice, the first entry would
  // get all reads and writes.
  for (const Value& v : values_) {
    if (StringUtil::equalIgnoreCase(v.key->name, name)) return &v;
  }
  return nullptr;
}

// Records the message, logs it if there is a log, and hands the code back, so a caller can write
// "return fail(...)". lastError_ is set even without a log.
int ConfigFile::fail(int code, const std::string& message) {
  lastError_ = message;
  if (log_ != nullptr) {
    // The message goes in as an argument, not as the format, because it can contain text from the
    // file with '%' in it.
    log_->logmsg(log_->session(), SEV_ERROR, "Error: %s (rv = %d)", message.c_str(), code);
  }
  return code;
}

// Parses text for the key of v and stores it when it is allowed; on refusal
// lastError_ says why and v is unchanged.
int ConfigFile::checkAndStore(Value& v, const std::string& text) {
  const var_struct_t& key = *v.key;
  // Builds the whole refusal text in one place, so that the value of a secret key is masked on
  // every path. It only sets lastError_; logging is left to the caller, which may add a line
  // number or want silence.
  auto refuse = [&](const std::string& why) {
    const std::string shown = isSecretKeyName(key.name) ? std::string("*HIDDEN*") : printable(text, kMaxKeyBytes);
    lastError_ = "Invalid value \"" + shown + "\" for " + key.name + " (" + orEmpty(key.description) +
                 ")" + (why.empty() ? std::string() : ": " + why) + "; allowed: " + allowedText(key);
    return Codes::kSoftware;
  };
  // Comes before the switch so that it holds for every kind, and also for a text that equals the
  // default.
  if (!isStructureSafe(text)) return refuse("values must not contain ',' or ';' or control characters");

  switch (key.kind) {
    case VAR_BOOL: {
      bool b = false;
      if (!parseBool(text, b)) return refuse("");
      v.boolValue = b;
      return 0;
    }
    case VAR_INT: {
      uint64_t n = 0;
      if (!parseUnsigned(text, n)) return refuse("not an unsigned integer");
      // The default skips the limits and the validator. With a minimum of 1 and a default of 0,
      // the value 0 is accepted although 0 is out of range.
      if (n != key.intDefault) {
        if (n < key.intMin || n > key.intMax) return refuse("out of range");
        // Runs after the limits, so the validator sees only values within intMin and intMax.
        if (key.intValidator != nullptr && !key.intValidator(n)) return refuse("refused by the check");
      }
      v.intValue = n;
      return 0;
    }
    case VAR_STRING: {
      // Compared exactly, including case. Only the unchanged default skips the validator.
      if (key.stringDefault == nullptr || text != key.stringDefault) {
        if (key.stringValidator != nullptr && !key.stringValidator(text.c_str()))
          return refuse("refused by the check");
      }
      v.text = text;
      return 0;
    }
    case VAR_ENUM: {
      if (key.enumDefault == nullptr || text != key.enumDefault) {
        bool listed = false;
        if (key.enumValues != nullptr) {
          for (const char* const* e = key.enumValues;
               *e != nullptr && std::strcmp(*e, END_OF_ENUM) != 0; ++e) {
            // Kept as written: readers compare without regard to case.
            if (StringUtil::equalIgnoreCase(text, *e)) {
              listed = true;
              break;
            }
          }
        }
        if (!listed) return refuse("not in the list");
        // An enumeration key may carry a validator as well; it can refuse a value that is in the
        // list.
        if (key.stringValidator != nullptr && !key.stringValidator(text.c_str()))
          return refuse("refused by the check");
      }
      v.text = text;
      return 0;
    }
    default:
      return refuse("the key has an unknown kind");
  }
}

// Loads the file in one piece and passes it to readText. Values are not reset first, so a key the
// file does not mention keeps what it had before the call.
int ConfigFile::readPref() {
  lastError_.clear();
  std::string content;
  int error = 0;
  switch (Platform::readRegularFile(path_, kMaxFileBytes, content, error)) {
    case Platform::ReadResult::Ok:
      break;
    case Platform::ReadResult::Missing:
      if (log_ != nullptr)
        log_->logmsg(log_->session(), SEV_PROGRESS,
                     "Configuration file %s not found, using the defaults", path_.c_str());
      // A missing file is a normal state and counts as success; the values stay as they are.
      return 0;
    case Platform::ReadResult::NotRegular:
      return fail(Codes::kSystem,
                  "The configuration file " + path_ +
                      " is not a regular file (a FIFO, device or directory); it is not read");
    case Platform::ReadResult::TooLarge:
      return fail(Codes::kSystem,
                  "The configuration file " + path_ + " is larger than " +
                      std::to_string(kMaxFileBytes) + " bytes; it is not read");
    // Shares its branch with default, so a result this switch does not know is treated as a failed
    // read and never as an empty file.
    case Platform::ReadResult::Failed:
    default:
      return fail(Codes::kSystem,
                  "Cannot read the configuration file " + path_ + ": " + Platform::errorText(error));
  }
  return readText(content.data(), content.size());
}

// Reads the text of a configuration file one line at a time; each kind of
// line has its own step. Remembers what the whole text needs: whether the
// section is open, where it began, which keys were seen where, and the first
// refused value (the error the read returns).
struct ConfigFile::TextReader {
  // Held by reference: the reader stores values straight into the ConfigFile and works only while
  // that object lives. One reader serves one call of readText.
  ConfigFile& file;
  const std::string containerKey;
  int result = 0;
  std::string firstRefusal;
  bool inSection = false;
  size_t sectionLine = 0;  // where the section header was first seen
  size_t lineNumber = 0;
  struct Seen {
    // Points into values_, so that vector must not grow while a text is being read.
    const Value* value;
    size_t line;
  };
  std::vector<Seen> seen;

  explicit TextReader(ConfigFile& f) : file(f), containerKey(f.getConfVarName("LSU")) {}

  // For lines that are skipped without making the read fail: result stays as it is.
  void warn(const std::string& what) const {
    if (file.log_ != nullptr)
      file.log_->logmsg(file.log_->session(), SEV_WARNING, "Warning: %s in %s line %llu, ignored",
                        what.c_str(), file.path_.c_str(),
                        static_cast<unsigned long long>(lineNumber));
  }

  void refuseValue(const std::string& message) {
    // Built before fail() is called, because message can be a reference to lastError_, which
    // fail() overwrites.
    std::string full = message + " (in " + file.path_ + " line " + std::to_string(lineNumber) + ")";
    // Later refusals are logged too, but the first one is kept for the caller. Reading goes on, so
    // one bad value does not keep the valid lines after it from being stored.
    if (firstRefusal.empty()) firstRefusal = full;
    file.fail(Codes::kSoftware, full);
    result = Codes::kSoftware;
  }

  // A line too long to read: only its start is looked at; a known key there
  // means the administrator gave it a value that cannot be right.
  void overlongLine(const char* lineStart, size_t rawLength) {
    // One byte more than the longest key name leaves room for the '=' right after it.
    std::string head(lineStart, std::min(rawLength, kMaxKeyBytes + 1));
    const std::string::size_type first = head.find_first_not_of(" \t");
    // A long comment is harmless and gets no warning.
    if (first != std::string::npos && (head[first] == '#' || head[first] == ';')) return;
    std::string::size_type eq = head.find('=');
    std::string name = eq == std::string::npos ? std::string() : StringUtil::trim(head.substr(0, eq));
    const Value* v = (inSection && !name.empty()) ? file.find(name.c_str()) : nullptr;
    if (v != nullptr) {
      refuseValue("Invalid value for " + std::string(v->key->name) + ": the line has " +
                  std::to_string(rawLength) + " bytes, at most " + std::to_string(kMaxLineBytes) +
                  " are allowed; allowed: " + allowedText(*v->key));
    } else {
      warn("line of " + std::to_string(rawLength) + " bytes (at most " +
           std::to_string(kMaxLineBytes) + " are read)");
    }
  }

  // "[name]": opens the section when the name is ours, closes it otherwise.
  void sectionHeader(const std::string& line) {
    std::string::size_type close = line.find(']');
    // The first ']' must be the last character, so "[ABC] x" and "[ABC]]" are both refused. The
    // section is then closed, since it is unknown whom the following lines belong to.
    if (close == std::string::npos || close + 1 != line.size()) {
      warn("section header without a closing ']' at its end");
      inSection = false;
      return;
    }
    // For "[ABC]" the bracket is at 4, so three characters from position 1 give "ABC".
    std::string name = StringUtil::trim(line.substr(1, close - 1));
    inSection = StringUtil::equalIgnoreCase(name, file.section_);
    if (!inSection) {
      warn("section [" + printable(name, kMaxKeyBytes) + "] (only [" + file.section_ + "] is read)");
    } else if (sectionLine != 0) {
      if (file.log_ != nullptr)
        file.log_->logmsg(file.log_->session(), SEV_WARNING,
                          "Warning: section [%s] again in %s line %llu (first at line %llu); its "
                          "lines are read as well",
                          file.section_.c_str(), file.path_.c_str(),
                          static_cast<unsigned long long>(lineNumber),
                          static_cast<unsigned long long>(sectionLine));
    } else {
      // Zero can mean "not seen yet" because line() counts before it looks, which makes the first
      // line number 1.
      sectionLine = lineNumber;
    }
  }

  // "name = value" inside the section: a storage unit of the LSU key, or a
  // value checked and stored for a known key.
  void keyLine(const std::string& line) {
    // The first '=' splits the line, so a value may contain more of them: "A=b=c" sets A to "b=c".
    std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) {
      warn("line without '='");
      return;
    }
    std::string name = StringUtil::trim(line.substr(0, eq));
    std::string value = StringUtil::trim(line.substr(eq + 1));
    if (name.empty() || name.size() > kMaxKeyBytes || !isStructureSafe(name)) {
      warn("line without a key name before '=' (\"" + printable(name, kMaxKeyBytes) + "\")");
      return;
    }
    // Handled before the table lookup because this key collects names: each line adds one, none
    // replaces another, and no repeat is reported.
    if (StringUtil::equalIgnoreCase(name, containerKey)) {
      // An unusable name is only warned about, unlike a bad value of a table key, which makes the
      // whole read fail.
      if (!isUsableContainerName(value)) {
        warn("container name \"" + printable(value, kMaxKeyBytes) + "\" for " + containerKey +
             " is empty or contains ',' or ';' or a control character");
        return;
      }
      file.addUserLsu(value);
      return;
    }
    Value* v = file.find(name.c_str());
    if (v == nullptr) {
      warn("unknown configuration key " + printable(name, kMaxKeyBytes));
      return;
    }
    // Must come before the key is added to seen, or each line would be reported as a repeat of
    // itself.
    noteRepeat(v);
    seen.push_back(Seen{v, lineNumber});
    if (file.checkAndStore(*v, value) != 0) refuseValue(file.lastError_);
  }

  // A key given twice: the last value counts, and the log says so.
  void noteRepeat(const Value* v) const {
    // Stops at the earliest entry, so a third occurrence also refers to the line of the first one.
    for (const Seen& earlier : seen) {
      if (earlier.value != v) continue;
      if (file.log_ != nullptr)
        file.log_->logmsg(file.log_->session(), SEV_WARNING,
                          "Warning: %s repeated in %s line %llu (first at line %llu); the last "
                          "value counts",
                          v->key->name, file.path_.c_str(),
                          static_cast<unsigned long long>(lineNumber),
                          static_cast<unsigned long long>(earlier.line));
      return;
    }
  }

  void line(const char* lineStart, size_t rawLength) {
    // Counts every line, including blank lines, comments and overlong ones, so that the numbers in
    // messages match the file.
    ++lineNumber;
    // Checked on the raw length, before the line is copied for trimming.
    if (rawLength > kMaxLineBytes) {
      overlongLine(lineStart, rawLength);
      return;
    }
    std::string text = StringUtil::trim(std::string(lineStart, rawLength));
    if (text.empty() || text[0] == '#' || text[0] == ';') return;
    if (text[0] == '[') {
      sectionHeader(text);
      return;
    }
    if (!inSection) {
      // Once the section has been seen, lines outside it are skipped silently: the header that
      // closed it has already been reported.
      if (sectionLine == 0) warn("line outside the [" + file.section_ + "] section");
      return;
    }
    keyLine(text);
  }
};

// Splits the text at line feeds and feeds the lines to one TextReader. Returns 0 or the code for a
// refused value; the accepted values stay stored in either case.
int ConfigFile::readText(const char* data, size_t size) {
  lastError_.clear();
  if (data == nullptr) {
    data = "";
    size = 0;
  }
  TextReader reader(*this);
  size_t start = 0;
  // Skips a UTF-8 byte order mark. Left in place, it would stand before the '[' and hide a section
  // header on the first line.
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
  // The second condition passes an empty text on as one empty line. A text that ends with a line
  // feed does not get an extra line, because lineNumber is no longer 0 by then.
  while (start < size || (start == size && reader.lineNumber == 0)) {
    const char* lineStart = data + start;
    const void* newline = size > start ? std::memchr(lineStart, '\n', size - start) : nullptr;
    const size_t end =
        newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - data) : size;
    reader.line(lineStart, end - start);
    // For a last line without a line feed, end is size, so start becomes size + 1 and the loop
    // stops.
    start = end + 1;
  }
  // fail() left the latest refusal in lastError_; the caller gets the first one, which is often
  // the cause to look at.
  if (reader.result != 0) lastError_ = reader.firstRefusal;
  return reader.result;
}

std::string ConfigFile::fileText() const {
  std::string content = "# Settings of the plug-in, rewritten when the host replaces them.\n";
  content += "[" + section_ + "]\n";
  // Writes every enabled key, including those still at their default, so a later change of a
  // default in the table does not affect a file written here.
  for (const Value& v : values_)
    content += std::string(v.key->name) + "=" + getVarValStr(v.key->name) + "\n";
  const std::string containerKey = getConfVarName("LSU");
  // One line per name under the same key, the form in which keyLine collects them again.
  for (const std::string& name : userLsus_) content += containerKey + "=" + name + "\n";
  return content;
}

int ConfigFile::write() {
  lastError_.clear();
  const std::string content = fileText();

  // The new text goes to a fresh file beside the old one and replaces it in
  // one rename: a crash leaves either the old file or the new one.
  static std::atomic<unsigned> counter{0};
  // The process number separates processes, and the atomic counter separates threads and objects
  // within one, so two writers do not choose the same name.
  std::string temporary;
  std::FILE* file = nullptr;
  int error = 0;
  for (int attempt = 0; attempt < 16 && file == nullptr; ++attempt) {
    temporary = path_ + ".tmp-" + std::to_string(Platform::processId()) + "-" +
                std::to_string(counter.fetch_add(1));
    // Cleared first so that a failure which sets no errno is not reported with a stale one.
    errno = 0;
    file = Platform::createNewFile(temporary);
    error = errno;
    // Only a name that is already taken is worth another try; other errors would come back with
    // the next name as well.
    if (file == nullptr && error != EEXIST) break;
  }
  if (file == nullptr) {
    return fail(Codes::kSystem, "Cannot write the configuration file " + path_ + ": " +
                                                Platform::errorText(error));
  }
  bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  error = errno;
  if (ok) {
    // Has to happen before the rename. Otherwise a crash could leave the final name on a file
    // whose content never reached the disk.
    ok = Platform::flushToDisk(file);
    error = errno;
  }
  // Runs after a failed write too, so the stream is released. Its own error counts only when
  // nothing failed earlier, which keeps the first cause in the message.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    ok = Platform::replaceFile(temporary, path_);
    error = errno;
  }
  if (!ok) {
    // Any failure after the file was created ends here, so no temporary file is left lying beside
    // the settings.
    std::remove(temporary.c_str());
    return fail(Codes::kSystem, "Cannot write the configuration file " + path_ + ": " +
                                                Platform::errorText(error));
  }
  if (log_ != nullptr)
    log_->logmsg(log_->session(), SEV_PROGRESS, "Configuration written to %s", path_.c_str());
  return 0;
}

std::string ConfigFile::getStringVal(const char* name) const {
  const Value* v = find(name);
  // An unknown key and an empty value look the same to the caller.
  if (v == nullptr) return std::string();
  if (v->key->kind == VAR_STRING || v->key->kind == VAR_ENUM) return v->text;
  return getVarValStr(name);
}

uint64_t ConfigFile::getIntVal(const char* name) const {
  const Value* v = find(name);
  if (v == nullptr) return 0;
  if (v->key->kind == VAR_INT) return v->intValue;
  // Booleans can be read as numbers, and getBoolVal reads any number but 0 as true. Texts are not
  // converted and give 0.
  if (v->key->kind == VAR_BOOL) return v->boolValue ? 1 : 0;
  return 0;
}

bool ConfigFile::getBoolVal(const char* name) const {
  const Value* v = find(name);
  if (v == nullptr) return false;
  if (v->key->kind == VAR_BOOL) return v->boolValue;
  if (v->key->kind == VAR_INT) return v->intValue != 0;
  return false;
}

std::string ConfigFile::getVarValStr(const char* name) const {
  const Value* v = find(name);
  if (v == nullptr) return std::string();
  switch (v->key->kind) {
    case VAR_BOOL: return v->boolValue ? "true" : "false";
    case VAR_INT: return std::to_string(v->intValue);
    default: return v->text;
  }
}

// The caller passes one value for each kind, and only the one that fits the key is looked at.
// Limits, validators and the enumeration list are skipped; setVarValStr is the checked way in.
int ConfigFile::setVarVal(const char* name, bool boolValue, uint64_t intValue,
                          const char* textValue, const char* enumValue) {
  lastError_.clear();
  Value* v = find(name);
  if (v == nullptr) {
    lastError_ = std::string("Unknown configuration key ") + orEmpty(name);
    return Codes::kSoftware;
  }
  switch (v->key->kind) {
    case VAR_BOOL: v->boolValue = boolValue; break;
    case VAR_INT: v->intValue = intValue; break;
    case VAR_STRING:
    case VAR_ENUM: {
      // A null text is stored as an empty one.
      std::string text = orEmpty(v->key->kind == VAR_STRING ? textValue : enumValue);
      // No bounds are checked here, but the text must still fit the file and
      // the configuration text.
      if (!isStructureSafe(text)) {
        lastError_ = "Invalid value \"" +
                     (isSecretKeyName(v->key->name) ? std::string("*HIDDEN*") : printable(text, kMaxKeyBytes)) +
                     "\" for " + v->key->name +
                     ": texts must not contain ',' or ';' or control characters";
        return Codes::kSoftware;
      }
      v->text = text;
      break;
    }
    default: break;
  }
  return 0;
}

int ConfigFile::setVarValStr(const char* name, const char* valueText, bool quiet) {
  lastError_.clear();
  Value* v = find(name);
  if (v == nullptr) {
    std::string known;
    // The message lists the known names so that a misspelt key can be recognised.
    for (const Value& k : values_) known += (known.empty() ? "" : " ") + std::string(k.key->name);
    std::string message = "Unknown configuration key \"" + printable(orEmpty(name), kMaxKeyBytes) +
                          "\"; known keys: " + known;
    if (quiet) {
      lastError_ = message;
      return Codes::kSoftware;
    }
    return fail(Codes::kSoftware, message);
  }
  // Trimmed and checked in the same way as a value from the file, so both ways accept the same
  // texts.
  int rv = checkAndStore(*v, StringUtil::trim(orEmpty(valueText)));
  // checkAndStore has only set lastError_; this adds the log entry. Passing lastError_ to fail()
  // assigns the string to itself, which is harmless.
  if (rv != 0 && !quiet) fail(rv, lastError_);
  return rv;
}

void ConfigFile::addUserLsu(const std::string& name) {
  if (!isUsableContainerName(name)) {
    if (log_ != nullptr)
      log_->logmsg(log_->session(), SEV_WARNING,
                   "Warning: container name \"%s\" ignored: it is empty or contains ',' or ';' or a "
                   "control character",
                   printable(name, kMaxKeyBytes).c_str());
    return;
  }
  // Duplicates are dropped by exact comparison, with case. The list keeps its order, and another
  // read of the file adds to it without clearing it.
  for (const std::string& existing : userLsus_) {
    if (existing == name) return;
  }
  userLsus_.push_back(name);
}

std::string ConfigFile::getConfVarName(const char* what) const {
  std::string w = orEmpty(what);
  // Only "LSU" gets the special suffix. In section "ABC" any other name is simply joined, so "X"
  // gives "ABC_X".
  if (w == "LSU") return section_ + kContainerSuffix;
  return section_ + "_" + w;
}

// Builds records separated by ';' with fields separated by ','. A header record starting with '#'
// comes first, then for example ";name=K,kind=bool,desc=D,value=true,default=false".
std::string ConfigFile::genConfigString() const {
  std::string out = "#[" + section_ + "] one record per key: name kind desc value default limits";
  for (const Value& v : values_) {
    const var_struct_t& key = *v.key;
    out += ";name=" + safeField(key.name);
    out += std::string(",kind=") + kindName(key.kind);
    out += ",desc=" + safeField(key.description);
    out += ",value=" + getVarValStr(key.name);
    switch (key.kind) {
      case VAR_BOOL:
        out += std::string(",default=") + (key.boolDefault ? "true" : "false");
        break;
      case VAR_INT:
        out += ",default=" + std::to_string(key.intDefault);
        out += ",min=" + std::to_string(key.intMin);
        out += ",max=" + std::to_string(key.intMax);
        break;
      case VAR_STRING:
        out += ",default=" + safeField(key.stringDefault);
        break;
      case VAR_ENUM:
        out += ",default=" + safeField(key.enumDefault);
        // The names are joined with '|', which safeField leaves alone, so the list stays one
        // field.
        out += ",values=" + safeField(enumList(key).c_str());
        break;
      default: break;
    }
  }
  const std::string containerKey = getConfVarName("LSU");
  for (const std::string& name : userLsus_) {
    // The name goes in unchanged because addUserLsu admits none that contains a separator or
    // control character.
    out += ";name=" + containerKey + ",kind=string,desc=Container requested by the user,value=" + name;
  }
  return out;
}

void ConfigUtil::getDir(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::string directory = getDir(std::string(orEmpty(path)));
  // A cut directory would name another place: give nothing instead.
  if (directory.size() + 1 > size) directory.clear();
  std::memcpy(out, directory.c_str(), directory.size() + 1);
}

std::string ConfigUtil::getDir(const std::string& path) {
  // Counts down with i one past the character tested, so the unsigned index never goes below 0.
  // Cutting at i keeps the separator: "/opt/lib/x.so" gives "/opt/lib/".
  for (std::string::size_type i = path.size(); i > 0; --i) {
    if (Platform::detail::isSeparator(path[i - 1])) return path.substr(0, i);
  }
  return std::string();
}

bool ConfigUtil::isValidReadBufferSize(uint64_t size) {
  // Accepts 512 KiB to 1 GiB, both included, and also 0, which the write buffer check refuses.
  return size == 0 || (size >= 0x80000ULL && size <= 0x40000000ULL);
}

bool ConfigUtil::isValidWriteBufferSize(uint64_t size) {
  // Accepts 1 MiB to 1 GiB, both included. The same bounds stand in knownIntRange for the messages
  // and must change together with these.
  return size >= 0x100000ULL && size <= 0x40000000ULL;
}

}  // namespace Nimbulon::Common
