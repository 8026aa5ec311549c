// WriterChecks: what a writer of a new image asks the store to learn that the
// image is still its own. The store offers no atomic create: two writers of
// one name can both create it, and the later property object wins. The
// writer's token in the property object says whose image it is, and the
// hashes the store keeps say whose bytes each data object holds. Built on the
// caller's stack, by any thread; it touches no image handle.
#ifndef NIMBULON_CLOUD_WRITERCHECKS_H
#define NIMBULON_CLOUD_WRITERCHECKS_H

#include <map>
#include <optional>
#include <string>

#include "cloud/AnswerJudge.h"

namespace Nimbulon {

class WriterChecks : public AnswerJudge {
 public:
  WriterChecks(ServerHandle* server, const std::string& container);

  // 0 when the property object of image names writer `token`; 2060006 with
  // an error line when it names another writer, none, or is gone (the name
  // was taken); otherwise the code of the failed look-up.
  int checkWriter(const std::string& image, const std::string& token);
  // 0 when every data object of image in `sent` (leaf -> MD5 of the body
  // this writer sent) holds those bytes as far as the store's hash says
  // (listed with that hash, or, when the listing does not show it yet,
  // answering with that ETag); 2060006 with an error line naming the first
  // object that holds other bytes or is gone; otherwise the code of the
  // failed request.
  int confirmDigests(const std::string& image, const std::map<std::string, std::string>& sent);

 private:
  // The hashes of every object listed under image/, by full name.
  int listHashes(const std::string& image, std::map<std::string, std::string>& hashes);
  // The ETag of one object: rv 0 with etag, or with none (std::nullopt)
  // when the store has no such object; otherwise the failed request's code.
  struct ObjectEtag {
    int rv = 0;
    std::optional<std::string> etag;
  };
  ObjectEtag objectEtag(const std::string& object);
};

}  // namespace Nimbulon

#endif
