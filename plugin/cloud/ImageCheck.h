// ImageCheck: an administrator's check of a stored image without a copy of
// the original. Every object the image needs (property object, block map,
// the data objects its block map names, its own or another image's, and its
// reference objects) is read whole, one at a time, and its MD5 compared with
// the store's checksum (the listing's hash and the answer's ETag); an object
// is also held to the length its block-map entries need.
#ifndef NIMBULON_CLOUD_IMAGECHECK_H
#define NIMBULON_CLOUD_IMAGECHECK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cloud/AnswerJudge.h"
#include "cloud/NimbXmlParser.h"

namespace Nimbulon {

struct ImageCheckResult {
  uint64_t objectsChecked = 0;  // read, or found missing
  uint64_t bytesChecked = 0;    // bytes read
  // "<object>: missing", "<object>: short (<n> of <m> bytes)",
  // "<object>: rotted (MD5 <x>, store's checksum <y>)",
  // "<object>: unreadable (rv = <code>)", in the order found.
  std::vector<std::string> problems;
};

class ImageCheck : public AnswerJudge {
 public:
  ImageCheck(ServerHandle* server, const std::string& container);

  // 0 when the check ran, problems or not (they are in result); otherwise
  // the code that kept it from running: 2060013 for a container or an image
  // that does not exist (or an image deleted already), 2060001 for a name
  // that cannot be an image, 2060029 when the login failed, or the code of
  // a listing that could not be read.
  int run(const std::string& image, ImageCheckResult& result);

  // The problem lines as one text of at most capacity - 1 bytes (capacity >
  // 0), each line ending in a line feed. When they do not all fit, as many
  // as fit are followed by a line saying how many more there are.
  static std::string reportText(const std::vector<std::string>& problems, size_t capacity);

 private:
  // What a whole read of one object found.
  struct ObjectRead {
    int32_t status = 0;  // 200 or 404 when the read ran
    uint64_t bytes = 0;
    std::string md5;   // of the body that came
    std::string etag;  // the answer's ETag, lower case, without quotes; empty when none
  };
  // One object the check reads: its full name and the bytes the block map
  // needs of it (0: any length).
  struct Needed {
    std::string name;
    uint64_t bytes = 0;
  };

  // Every listed object whose name begins with prefix, into listed_ (all
  // pages). 0, or the code of the listing that failed (2060013 when the
  // container does not exist).
  int listPrefix(const std::string& prefix);
  // GET of the whole object. 0 when an answer came to judge (read.status
  // 200 or 404); body, when given, receives the object's bytes. Otherwise
  // the code of the failure.
  int readWhole(const std::string& object, ObjectRead& read, std::string* body);
  // Reads one object and judges it into result's problems. rv 0, or 2060029
  // when the session's login failed (the check cannot go on); found tells
  // whether the store holds the object.
  struct ObjectCheck {
    int rv = 0;
    bool found = false;
  };
  ObjectCheck checkObject(const Needed& object, ImageCheckResult& result, std::string* body);
  void addProblem(ImageCheckResult& result, const std::string& line);

  std::string image_;
  std::map<std::string, Nimbulon::ListedObject> listed_;
};

}  // namespace Nimbulon

#endif
