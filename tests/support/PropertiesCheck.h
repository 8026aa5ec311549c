// Image properties compared field by field, for the white-box tests that
// store them and read them back:
//   EXPECT_TRUE(nimbtest::sameProperties(read, sent));
// names every field that differs, with both values. The container tag is not
// an image property and is not compared.
#ifndef NIMBULON_TESTS_SUPPORT_PROPERTIESCHECK_H
#define NIMBULON_TESTS_SUPPORT_PROPERTIESCHECK_H

#include <sstream>

#include <gtest/gtest.h>

#include "transport/MetadataCodec.h"

namespace nimbtest {

inline ::testing::AssertionResult sameProperties(const Nimbulon::ImageProperties& got,
                                                 const Nimbulon::ImageProperties& sent) {
  std::ostringstream differences;
  auto compare = [&differences](const char* field, const auto& g, const auto& s) {
    if (!(g == s)) differences << " " << field << ": got '" << g << "', sent '" << s << "';";
  };
  compare("stsImageVersion", got.stsImageVersion, sent.stsImageVersion);
  compare("version", got.version, sent.version);
  compare("sizeBytes", got.sizeBytes, sent.sizeBytes);
  compare("saveAs", got.saveAs, sent.saveAs);
  compare("flags", got.flags, sent.flags);
  compare("status", got.status, sent.status);
  compare("pxsDate", got.pxsDate, sent.pxsDate);
  compare("fullDate", got.fullDate, sent.fullDate);
  compare("policy", got.policy, sent.policy);
  compare("format", got.format, sent.format);
  const std::string text = differences.str();
  if (text.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the properties differ:" << text;
}

}  // namespace nimbtest

#endif
