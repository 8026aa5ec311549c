/*
 * Keeps a two-way index of open handles and the stored images they include, beside a count of
 * running deletions per image. Inclusion and deletion each check the other's map and record
 * themselves under one lock, so whichever comes first shuts the other out. This lasts until
 * release or endDelete.
 */
#include "engine/InclusionSources.h"

#include <tuple>

namespace Nimbulon {
namespace Engine {

bool StoredImage::operator<(const StoredImage& o) const {
  return std::tie(serverName, userName, container, image) <
         std::tie(o.serverName, o.userName, o.container, o.image);
}

InclusionSources& InclusionSources::instance() {
  // Never destroyed: handles may still be released while the process ends.
  static InclusionSources* sources = new InclusionSources();
  return *sources;
}

bool InclusionSources::addUses(const void* user, const std::string& userName,
                               const std::vector<StoredImage>& sources,
                               std::string* beingDeleted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole list is checked before the first insert, so a refusal leaves nothing to undo.
  for (const StoredImage& s : sources) {
    if (deleting_.count(s) != 0) {
      if (beingDeleted) *beingDeleted = s.image;
      return false;
    }
  }
  for (const StoredImage& s : sources) {
    uses_[s][user] = userName;
    byUser_[user].insert(s);
  }
  return true;
}

void InclusionSources::release(const void* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = byUser_.find(user);
  // A close may release its handle twice; the second call ends here.
  if (it == byUser_.end()) return;
  for (const StoredImage& s : it->second) {
    const auto use = uses_.find(s);
    if (use == uses_.end()) continue;
    use->second.erase(user);
    // An emptied entry must go: beginDelete would take it for a use, return no names and leave the
    // image unmarked.
    if (use->second.empty()) uses_.erase(use);
  }
  byUser_.erase(it);
}

std::vector<std::string> InclusionSources::beginDelete(const StoredImage& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> users;
  const auto use = uses_.find(image);
  if (use != uses_.end()) {
    for (const auto& u : use->second) users.push_back(u.second);
    return users;
  }
  // Two overlapping deletions count 2, so the first endDelete leaves 1 and addUses still refuses.
  deleting_[image] += 1;
  return users;
}

void InclusionSources::endDelete(const StoredImage& image) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = deleting_.find(image);
  if (it == deleting_.end()) return;
  if (--it->second <= 0) deleting_.erase(it);
}

}  // namespace Engine
}  // namespace Nimbulon
