// Splits an answer's header block into the lines that libcurl hands a header
// callback one at a time: each with its own line end ("\n", after an optional
// "\r"); a last piece without one is handed over as it is.
#ifndef NIMBULON_TESTS_FUZZ_FUZZLINES_H
#define NIMBULON_TESTS_FUZZ_FUZZLINES_H

#include <string>
#include <vector>

namespace nimbfuzz {

inline std::vector<std::string> headerLines(const std::string& block) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < block.size()) {
    const size_t eol = block.find('\n', pos);
    const size_t end = eol == std::string::npos ? block.size() : eol + 1;
    lines.push_back(block.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The line without its line end, as a header's name and value are read.
inline std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace nimbfuzz

#endif
