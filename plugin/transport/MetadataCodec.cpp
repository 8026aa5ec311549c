/*
 * Translates image properties to object metadata header lines and back. On the way out, the
 * selected properties become text and are appended to the caller's list, stopping at the first
 * value that may not be sent. On the way in, libcurl hands over one answer line at a time, and
 * each recognised line updates the caller's ImageProperties, so the struct is filled gradually and
 * fields without a line keep what they held. Both directions share the key names and the same
 * check for control bytes.
 */
#include "transport/MetadataCodec.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/StringUtil.h"
#include "records/Codes.h"

namespace Nimbulon {

using Nimbulon::Common::Log;
using Nimbulon::Common::StringUtil;
using namespace Codes;

// The header's extern declaration gives this constant external linkage; alone, a namespace-scope
// const would be local to this source. Containers tagged under one name are not recognised under
// another.
const char* const kContainerTagName = "7c3e9a51d20b4f86a1e5c9d3b8f06e24";

bool isSafeHeaderValue(const std::string& value) {
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes; the
    // cast lets UTF-8 text pass.
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

namespace {

// One property: appended when selected and not empty. 0 or 2060001.
int appendProperty(std::vector<std::string>& lines, uint32_t selected, const char* key,
                   const std::string& value) {
  if (selected == 0 || value.empty()) return kOk;
  if (!isSafeHeaderValue(value)) return kInvalid;
  lines.push_back(std::string(kObjectMetaPrefix) + key + ": " + value);
  return kOk;
}

// Decimal value of the leading digits; 0 when there are none, the largest
// value when they overflow.
uint64_t leadingDigits(const std::string& text, uint64_t max) {
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the sum never wraps. With max 4294967295 and value 429496729,
    // a digit 5 still fits exactly, while a digit 6 lowers the bound to 429496728 and returns max.
    if (value > (max - digit) / 10) return max;
    value = value * 10 + digit;
  }
  return value;
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

int buildMetadataHeaders(std::vector<std::string>& lines, const ImagePropertiesMask& mask,
                         const ImageProperties& properties) {
  const bool all = mask.all != 0;
  // Numbers are turned into text here, so a selected zero is sent as "0"; only empty strings are
  // skipped.
  const struct {
    uint32_t selected;
    const char* key;
    std::string value;
  } entries[] = {
      {mask.flags, "flags", std::to_string(properties.flags)},
      {mask.format, "format", properties.format},
      {mask.fullDate, "fulldate", properties.fullDate},
      {mask.pxsDate, "pxsdate", properties.pxsDate},
      {mask.policy, "policy", properties.policy},
      {mask.saveAs, "saveas", std::to_string(properties.saveAs)},
      {mask.sizeBytes, "sizebytes", std::to_string(properties.sizeBytes)},
      {mask.status, "status", std::to_string(properties.status)},
      {mask.stsImageVersion, "sts-image-version", std::to_string(properties.stsImageVersion)},
      {mask.version, "version", std::to_string(properties.version)},
  };
  for (const auto& entry : entries) {
    const int result = appendProperty(lines, all ? 1u : entry.selected, entry.key, entry.value);
    if (result != kOk) return result;
  }
  return appendProperty(lines, 1u, kWriterKey, properties.writer);
}

int appendContainerTagHeader(std::vector<std::string>& lines, const Log& log,
                             const sts_session_def_v7_t* session) {
  const std::string line = std::string(kContainerMetaPrefix) + kContainerTagName + ": " + "1";
  log.logmsg(session, SEV_PROGRESS, "Built header: '%s'", line.c_str());
  lines.push_back(line);
  return kOk;
}

size_t parseMetadataHeader(char* line, size_t size, size_t count, void* userData) {
  const size_t total = size * count;
  // Even ignored lines return the full length, because libcurl takes any other count as an error
  // and aborts the transfer.
  if (line == nullptr || userData == nullptr) return total;
  auto* properties = static_cast<ImageProperties*>(userData);

  // libcurl does not end the line with a NUL, so the length must bound the copy.
  std::string text(line, total);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // The first colon splits the line, so a value may hold colons itself; a status line without one
  // is skipped.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return total;
  const std::string name = text.substr(0, colon);
  std::string value = text.substr(colon + 1);

  // The store's own counts of a container, beside its metadata.
  const bool bytesUsed = StringUtil::compareIgnoreCase(name, "X-Container-Bytes-Used") == 0;
  if (bytesUsed || StringUtil::compareIgnoreCase(name, "X-Container-Object-Count") == 0) {
    const size_t start = value.find_first_not_of(' ');
    const std::string digits = start == std::string::npos ? std::string() : value.substr(start);
    // Nineteen digits always fit 64 bits, twenty may not; with the digits-only test this keeps
    // std::stoull from throwing inside libcurl's callback.
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return total;
    const uint64_t number = std::stoull(digits);
    (bytesUsed ? properties->containerBytes : properties->containerObjects) = number;
    // Each header sets its own bit, so the order is free and a repeated header cannot pass for the
    // missing one: 1 | 2 gives 3.
    properties->countsSeen |= bytesUsed ? 1u : 2u;
    properties->containerCounted = properties->countsSeen == 3u;
    return total;
  }

  std::string key;
  if (startsWith(name, kContainerMetaPrefix)) {
    key = name.substr(std::strlen(kContainerMetaPrefix));
  } else if (startsWith(name, kObjectMetaPrefix)) {
    key = name.substr(std::strlen(kObjectMetaPrefix));
  } else {
    return total;
  }
  if (key.empty() || value.empty() || !isSafeHeaderValue(value)) return total;
  // A value of blanks only passes the test above and becomes empty here, which clears a text
  // property and sets a number to 0.
  const size_t first = value.find_first_not_of(' ');
  value = first == std::string::npos ? std::string() : value.substr(first);

  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  // Limiting to 32 bits before the casts below makes "4294967296" read as 4294967295 instead of
  // wrapping to 0.
  const uint64_t max32 = std::numeric_limits<uint32_t>::max();
  auto is = [&key](const char* candidate) {
    return StringUtil::compareIgnoreCase(key, candidate) == 0;
  };
  if (is("sts-image-version")) {
    properties->stsImageVersion = leadingDigits(value, max64);
  } else if (is("version")) {
    properties->version = leadingDigits(value, max64);
  } else if (is("sizebytes")) {
    properties->sizeBytes = leadingDigits(value, max64);
  } else if (is("saveas")) {
    properties->saveAs = static_cast<uint32_t>(leadingDigits(value, max32));
  } else if (is("flags")) {
    properties->flags = static_cast<uint32_t>(leadingDigits(value, max32));
  } else if (is("status")) {
    properties->status = static_cast<uint32_t>(leadingDigits(value, max32));
  } else if (is("pxsdate")) {
    properties->pxsDate = value;
  } else if (is("fulldate")) {
    properties->fullDate = value;
  } else if (is("policy")) {
    properties->policy = value;
  } else if (is("format")) {
    properties->format = value;
  } else if (is(kWriterKey)) {
    properties->writer = value;
  } else if (is(kContainerTagName)) {
    // The key identifies the tag; what is stored is its value, "1" for a line built by
    // appendContainerTagHeader.
    properties->containerTag = value;
  }
  return total;
}

}  // namespace Nimbulon
