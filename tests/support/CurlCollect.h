// libcurl write and header callbacks of the tests' own requests to the store
// (past the plug-in's code): the body appended to a std::string, the header
// lines into a map by lower-case name (a repeated name keeps its last value).
#ifndef NIMBULON_TESTS_SUPPORT_CURLCOLLECT_H
#define NIMBULON_TESTS_SUPPORT_CURLCOLLECT_H

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <string>

namespace nimbtest {

inline size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

inline size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    (*headers)[name] = line.substr(v);
  }
  return size * count;
}

}  // namespace nimbtest

#endif
