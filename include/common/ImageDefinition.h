// ImageDefinition: the host's image definition behind one interface, so that
// one code path serves both host versions. Each object keeps its own copy of
// the record it was made from.
#ifndef NIMBULON_COMMON_IMAGEDEFINITION_H
#define NIMBULON_COMMON_IMAGEDEFINITION_H

#include <cstdint>
#include <string>

#include "common/Export.h"
#include "host/sts_types.h"

namespace Nimbulon::Common {

class PLUGIN_COMMON_API ImageDefinition {
 public:
  explicit ImageDefinition(const sts_image_def_v7_t& definition);
  virtual ~ImageDefinition();

  virtual std::string getBaseName() const;
  virtual void setBaseName(const std::string& v);
  virtual std::string getDate() const;
  virtual void setDate(const std::string& v);
  virtual std::string getFullDate() const;
  virtual void setFullDate(const std::string& v);
  virtual std::string getPolicy() const;
  virtual void setPolicy(const std::string& v);
  virtual uint32_t getSaveAs() const;
  virtual void setSaveAs(uint32_t v);
  virtual uint32_t getFlags() const;
  virtual void setFlags(uint32_t v);
  virtual std::string getFormat() const;
  virtual void setFormat(const std::string& v);

  // The common fields in the version-7 layout (texts cut and terminated).
  sts_image_def_v7_t toV7() const;

 protected:
  ImageDefinition() = default;
  sts_image_def_v7_t def_{};
};

// The image-set identifier of a version-10 definition (opaque bytes).
class PLUGIN_COMMON_API ImageSetIdentifier {
 public:
  ImageSetIdentifier() = default;
  explicit ImageSetIdentifier(const stscorvane_isinfo_v701_t& info) : info_(info) {}
  const stscorvane_isinfo_v701_t& info() const { return info_; }

 private:
  stscorvane_isinfo_v701_t info_{};
};

class PLUGIN_COMMON_API ImageDefinitionV10 : public ImageDefinition {
 public:
  explicit ImageDefinitionV10(const sts_image_def_v10_t& definition);
  ~ImageDefinitionV10() override;

  uint32_t getFiller() const { return filler_; }
  void setFiller(uint32_t v) { filler_ = v; }
  const ImageSetIdentifier& getIsid() const { return isid_; }
  void setIsid(const ImageSetIdentifier& v) { isid_ = v; }

  // The whole definition in the version-10 layout.
  sts_image_def_v10_t toV10() const;

 private:
  uint32_t filler_ = 0;
  uint64_t hostReserved_ = 0;
  ImageSetIdentifier isid_;
};

}  // namespace Nimbulon::Common

#endif
