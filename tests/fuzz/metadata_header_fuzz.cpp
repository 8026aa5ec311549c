// Image properties in X-Object-Meta- and X-Container-Meta- headers: any answer
// through parseMetadataHeader line by line, and the round trip of properties
// through buildMetadataHeaders and back.
//
// Input: an answer's header block. The same bytes also make the properties
// of the round trip.
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "tests/fuzz/FuzzLines.h"
#include "tests/fuzz/FuzzSupport.h"
#include "transport/MetadataCodec.h"

using Nimbulon::ImageProperties;
using Nimbulon::ImagePropertiesMask;

namespace {

size_t feed(const std::string& line, ImageProperties& properties) {
  std::vector<char> copy(line.begin(), line.end());
  return Nimbulon::parseMetadataHeader(copy.data(), 1, copy.size(), &properties);
}

void checkText(const std::string& value) {
  FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != '\r' && value.back() != '\n'));
}

bool sameProperties(const ImageProperties& a, const ImageProperties& b) {
  return a.stsImageVersion == b.stsImageVersion && a.version == b.version &&
         a.sizeBytes == b.sizeBytes && a.saveAs == b.saveAs && a.flags == b.flags &&
         a.status == b.status && a.pxsDate == b.pxsDate && a.fullDate == b.fullDate &&
         a.policy == b.policy && a.format == b.format && a.containerTag == b.containerTag;
}

void decodeAnswer(const std::string& block) {
  ImageProperties properties;
  for (const std::string& line : nimbfuzz::headerLines(block))
    FUZZ_CHECK(feed(line, properties) == line.size());
  checkText(properties.pxsDate);
  checkText(properties.fullDate);
  checkText(properties.policy);
  checkText(properties.format);
  checkText(properties.containerTag);
}

// The store keeps what was sent; only the blanks before a value are lost.
std::string asRead(const std::string& value) {
  const size_t first = value.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : value.substr(first);
}

void roundTrip(nimbfuzz::ByteReader& in) {
  ImageProperties sent;
  sent.stsImageVersion = in.number();
  sent.version = in.number();
  sent.sizeBytes = in.number();
  sent.saveAs = in.u32();
  sent.flags = in.u32();
  sent.status = in.u32();
  sent.pxsDate = in.text(64);
  sent.fullDate = in.text(64);
  sent.policy = in.text(256);
  sent.format = in.text(64);

  ImagePropertiesMask all;
  all.all = 1;
  std::vector<std::string> list;
  const int rv = Nimbulon::buildMetadataHeaders(list, all, sent);
  // A control byte other than a tab (a line end would end or split the
  // header line) makes a value that is never sent.
  auto hasControl = [](const std::string& v) {
    for (const char c : v) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    }
    return false;
  };
  const bool unsafe = [&] {
    for (const std::string* v : {&sent.pxsDate, &sent.fullDate, &sent.policy, &sent.format})
      if (hasControl(*v)) return true;
    return false;
  }();
  if (unsafe) {
    FUZZ_CHECK(rv != 0);
    return;
  }
  FUZZ_CHECK(rv == 0);
  ImageProperties read;
  for (const std::string& item : list) {
    const std::string line = item + "\r\n";
    FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 2);
    FUZZ_CHECK(feed(line, read) == line.size());
  }

  ImageProperties expected = sent;
  expected.pxsDate = asRead(sent.pxsDate);
  expected.fullDate = asRead(sent.fullDate);
  expected.policy = asRead(sent.policy);
  expected.format = asRead(sent.format);
  FUZZ_CHECK(sameProperties(read, expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decodeAnswer(std::string(reinterpret_cast<const char*>(data), size));
  nimbfuzz::ByteReader in(data, size);
  roundTrip(in);
  return 0;
}
