// HeaderList: owns the libcurl header list of one try of a Request. The
// lines are overwritten before they are freed, since some carry the token or
// the account key.
#ifndef NIMBULON_TRANSPORT_HEADERLIST_H
#define NIMBULON_TRANSPORT_HEADERLIST_H

#include <algorithm>
#include <cstring>
#include <string>

#include <curl/curl.h>

namespace Nimbulon {

// Overwrites a string that held a secret before it goes away.
inline void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { reset(); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  curl_slist* get() const { return head_; }

  // False when libcurl cannot allocate the entry; the list is unchanged.
  bool append(const std::string& line) {
    curl_slist* grown = curl_slist_append(head_, line.c_str());
    if (grown == nullptr) return false;
    head_ = grown;
    return true;
  }

  void reset() {
    for (curl_slist* entry = head_; entry != nullptr; entry = entry->next) {
      if (entry->data != nullptr) std::memset(entry->data, 0, std::strlen(entry->data));
    }
    curl_slist_free_all(head_);
    head_ = nullptr;
  }

 private:
  curl_slist* head_ = nullptr;
};

}  // namespace Nimbulon

#endif
