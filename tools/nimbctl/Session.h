// RAII wrappers around the plug-in's handles: a server session, a storage
// unit, an image. Each call goes through the entry-point table of the
// negotiated interface version (the v11 entry points, or the v9 ones) and a
// non-zero host error code becomes a Failure naming the step.
#ifndef NIMBCTL_SESSION_H
#define NIMBCTL_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Plugin.h"

namespace nimbctl {

// The host's image definition, in nimbctl's terms.
struct ImageDef {
  std::string name;
  std::string date;
  std::string fullDate;
  std::string policy;
  std::string format;
  uint32_t saveAs = 0;
  uint32_t flags = 0;
};

struct ImageInfo {
  ImageDef def;
  std::string server;
  std::string lsu;
  uint64_t size = 0;
  uint32_t status = 0;
};

// Image status values the plug-in stores.
enum { IMAGE_COMPLETE = 4, IMAGE_INCOMPLETE = 32, IMAGE_IN_CREATION = 33 };
const char* imageStatusText(uint32_t status);
// Refuses (UsageError) a name that cannot be an image: empty, or with "/".
void checkImageName(const std::string& name);

struct LsuInfo {
  std::string server;
  std::string name;
  uint64_t capacity = 0;
  uint64_t used = 0;
};

// What the store counts for a storage unit (the plug-in's own control
// command); `counted` is false when the plug-in or the store gave no counts.
struct LsuUsage {
  bool counted = false;
  uint64_t bytes = 0;
  uint64_t objects = 0;
};

struct ServerInfo {
  std::string name;
  uint32_t kind = 0;    // the record's field at offset 1024
  uint32_t flags1 = 0;  // offset 1056
  uint32_t flags2 = 0;  // offset 1092
};

// What the plug-in's image check found (its own control command).
struct ImageCheckReport {
  uint64_t objects = 0;
  uint64_t bytes = 0;
  uint32_t problemCount = 0;
  // One line per problem; when they did not all fit, the last says how many
  // more there are.
  std::vector<std::string> lines;
};

class Lsu;
class Image;

class Server {
 public:
  // Claims the name, opens the session and logs in. The key is wiped from
  // nimbctl's memory once the plug-in has it.
  Server(const Plugin& plugin, const std::string& name, const std::string& user,
         std::string key);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Plugin& plugin() const { return plugin_; }
  const std::string& name() const { return name_; }
  sts_server_handle_t handle() const { return handle_; }

  ServerInfo info() const;
  std::vector<std::string> lsuNames() const;
  // Fails with 2060013 when the storage unit does not exist.
  LsuInfo lsuInfo(const std::string& lsu) const;
  // An older plug-in without the command answers with no counts.
  LsuUsage lsuUsage(const std::string& lsu) const;
  // Creates the storage unit (an existing one is fine) and returns its handle.
  std::unique_ptr<Lsu> createLsu(const std::string& lsu) const;
  // A handle on a storage unit that must exist already.
  std::unique_ptr<Lsu> openLsu(const std::string& lsu) const;

  std::string configText() const;
  // Applies configuration records; the plug-in's reason for a refusal is in
  // the Failure's detail.
  void applyConfig(const std::string& text) const;

 private:
  const Plugin& plugin_;
  std::string name_;
  sts_server_handle_t handle_ = nullptr;
};

class Lsu {
 public:
  Lsu(const Server& server, std::string name, sts_lsu_handle_t handle);
  ~Lsu();
  Lsu(const Lsu&) = delete;
  Lsu& operator=(const Lsu&) = delete;

  const std::string& name() const { return name_; }
  const Server& server() const { return server_; }
  sts_lsu_handle_t handle() const { return handle_; }

  std::vector<std::string> imageNames() const;
  // Fails with 2060013 when the image does not exist.
  ImageInfo imageInfo(const std::string& image) const;
  std::unique_ptr<Image> createImage(const ImageDef& def) const;
  std::unique_ptr<Image> openImage(const ImageDef& def, uint32_t mode) const;
  void deleteImage(const std::string& image) const;
  // Reads every object of the image through the plug-in's image check;
  // fails when the check could not run (2060013: no such image).
  ImageCheckReport checkImage(const std::string& image) const;
  // Deletes the container; the handle stays until the object goes.
  void remove() const;

 private:
  const Server& server_;
  std::string name_;
  sts_lsu_handle_t handle_;
};

class Image {
 public:
  Image(const Lsu& lsu, ImageDef def, sts_image_handle_t handle);
  // Closes an image that was not closed explicitly (flag 0: incomplete);
  // errors are ignored there.
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  const ImageDef& def() const { return def_; }
  const std::string& name() const { return def_.name; }
  bool open() const { return handle_ != nullptr; }

  void write(const void* data, uint64_t length, uint64_t offset);
  uint64_t read(void* buffer, uint64_t length, uint64_t offset);
  // Makes `length` bytes of `source` from `sourceOffset` part of this image at
  // `offset`; returns the bytes the plug-in included.
  uint64_t include(uint64_t offset, const Image& source, uint64_t sourceOffset, uint64_t length);
  void writeMeta(const void* data, uint64_t length, uint64_t offset);
  uint64_t readMeta(void* buffer, uint64_t length, uint64_t offset);
  ImageInfo info() const;
  // complete true stores the image as complete (close flag 1).
  void close(bool complete);

 private:
  const Lsu& lsu_;
  ImageDef def_;
  sts_image_handle_t handle_;
};

}  // namespace nimbctl

#endif
