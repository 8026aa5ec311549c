// The host's image definitions as objects. Every text is kept within its
// field and always terminated, whatever the host or a caller passes.
#include "common/ImageDefinition.h"

#include <cstring>

namespace Nimbulon::Common {

namespace {

// strnlen stops at the first null or after N characters, so a field that the host filled to its
// last byte without a terminator still gives N characters, and no byte beyond it is read.
template <size_t N>
std::string readField(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Cuts to N - 1 characters and clears the rest of the field.
template <size_t N>
void writeField(char (&field)[N], const std::string& value) {
  // The last byte is left for the terminator: with N = 8, a value of 10 characters gives length 7,
  // and byte 7 stays zero.
  size_t length = value.size() < N - 1 ? value.size() : N - 1;
  // Clearing comes before the copy, so a shorter value leaves no tail of a longer earlier one;
  // toV7 and toV10 hand out whole fields, tail included.
  std::memset(field, 0, N);
  std::memcpy(field, value.data(), length);
}

// Both fields must have the same N, so a size mismatch between two structures does not compile. A
// source without a terminator loses its last character here.
template <size_t N>
void copyField(char (&to)[N], const char (&from)[N]) {
  writeField(to, readField(from));
}

}  // namespace

ImageDefinition::ImageDefinition(const sts_image_def_v7_t& definition) {
  copyField(def_.basename, definition.basename);
  copyField(def_.date, definition.date);
  copyField(def_.fulldate, definition.fulldate);
  copyField(def_.policy, definition.policy);
  def_.saveas = definition.saveas;
  def_.flags = definition.flags;
  copyField(def_.format, definition.format);
}

ImageDefinition::~ImageDefinition() = default;

std::string ImageDefinition::getBaseName() const { return readField(def_.basename); }
void ImageDefinition::setBaseName(const std::string& v) { writeField(def_.basename, v); }
std::string ImageDefinition::getDate() const { return readField(def_.date); }
void ImageDefinition::setDate(const std::string& v) { writeField(def_.date, v); }
std::string ImageDefinition::getFullDate() const { return readField(def_.fulldate); }
void ImageDefinition::setFullDate(const std::string& v) { writeField(def_.fulldate, v); }
std::string ImageDefinition::getPolicy() const { return readField(def_.policy); }
void ImageDefinition::setPolicy(const std::string& v) { writeField(def_.policy, v); }
uint32_t ImageDefinition::getSaveAs() const { return def_.saveas; }
void ImageDefinition::setSaveAs(uint32_t v) { def_.saveas = v; }
uint32_t ImageDefinition::getFlags() const { return def_.flags; }
void ImageDefinition::setFlags(uint32_t v) { def_.flags = v; }
std::string ImageDefinition::getFormat() const { return readField(def_.format); }
void ImageDefinition::setFormat(const std::string& v) { writeField(def_.format, v); }

sts_image_def_v7_t ImageDefinition::toV7() const { return def_; }

// The fields shared with v7 go into def_; filler, hostReserved and isid are kept beside it, so
// that toV10 can put them back.
ImageDefinitionV10::ImageDefinitionV10(const sts_image_def_v10_t& definition)
    : filler_(definition.filler), hostReserved_(definition.hostReserved), isid_(definition.isid) {
  copyField(def_.basename, definition.basename);
  copyField(def_.date, definition.date);
  copyField(def_.fulldate, definition.fulldate);
  copyField(def_.policy, definition.policy);
  def_.saveas = definition.saveas;
  def_.flags = definition.flags;
  copyField(def_.format, definition.format);
}

ImageDefinitionV10::~ImageDefinitionV10() = default;

sts_image_def_v10_t ImageDefinitionV10::toV10() const {
  sts_image_def_v10_t out;
  // Padding and any member not set below go out as zero instead of stack leftovers.
  std::memset(&out, 0, sizeof(out));
  out.hostReserved = hostReserved_;
  // The plain copies rely on the constructor: its copyField calls compile only if each v10 text
  // field is as large as its def_ counterpart.
  std::memcpy(out.basename, def_.basename, sizeof(out.basename));
  std::memcpy(out.date, def_.date, sizeof(out.date));
  std::memcpy(out.fulldate, def_.fulldate, sizeof(out.fulldate));
  std::memcpy(out.policy, def_.policy, sizeof(out.policy));
  out.saveas = def_.saveas;
  out.flags = def_.flags;
  std::memcpy(out.format, def_.format, sizeof(out.format));
  out.filler = filler_;
  out.isid = isid_.info();
  return out;
}

}  // namespace Nimbulon::Common
