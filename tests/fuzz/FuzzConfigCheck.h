// Checks shared by the configuration fuzz targets: a failed check aborts,
// which the fuzzer reports with the input that caused it.
#ifndef NIMBULON_TESTS_FUZZ_FUZZCONFIGCHECK_H
#define NIMBULON_TESTS_FUZZ_FUZZCONFIGCHECK_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/ConfigFile.h"
#include "records/ConfigKeys.h"

namespace fuzzconfig {

using Nimbulon::Common::ConfigFile;
using Nimbulon::Common::END_OF_LIST;
using Nimbulon::Common::var_struct_t;

inline void require(bool condition, const char* what, const std::string& detail = "") {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// A configuration with the plug-in's key table that never touches a file
// (the directory does not exist) and logs nothing.
inline std::unique_ptr<ConfigFile> freshConfig() {
  return std::unique_ptr<ConfigFile>(new ConfigFile("/nonexistent-fuzz-dir/libnimbulon.so",
                                                    Nimbulon::kConfigFileBase,
                                                    Nimbulon::kConfigSection, nullptr,
                                                    Nimbulon::kConfigKeys));
}

// Every key and every requested container the same in both.
inline void requireSameValues(const ConfigFile& a, const ConfigFile& b, const char* what) {
  for (const var_struct_t* k = Nimbulon::kConfigKeys; std::strcmp(k->name, END_OF_LIST) != 0; ++k) {
    require(a.getVarValStr(k->name) == b.getVarValStr(k->name), what,
            std::string(k->name) + ": \"" + a.getVarValStr(k->name) + "\" became \"" +
                b.getVarValStr(k->name) + "\"");
  }
  require(a.userLsus() == b.userLsus(), what, "the requested containers differ");
}

// A message meant for one log line or the host's error text.
inline void requirePrintable(const std::string& text, const char* what) {
  for (unsigned char c : text) require(c >= 0x20 && c < 0x7F, what, text.substr(0, 512));
}

// The file text of the values reads back to the same values and the same text.
inline void requireFileRoundTrip(const ConfigFile& config) {
  const std::string text = config.fileText();
  auto again = freshConfig();
  require(again->readText(text.data(), text.size()) == 0, "the written file reads back",
          text + "\n" + again->getLastErrorString());
  requireSameValues(config, *again, "the written file gives the same values");
  require(again->fileText() == text, "the written file is written again the same");
}

}  // namespace fuzzconfig

#endif
