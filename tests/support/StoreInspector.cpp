/*
 * Talks to the object store over one reusable libcurl handle and turns its answers into plain
 * names, bodies, headers and status codes. The constructor logs in once and keeps the token and
 * storage URL; the public operations build an escaped path and pass through one send routine,
 * which sets up the handle afresh, retries lost transfers and returns the HTTP status, or 0 when
 * there was no answer. Listings repeat that request page by page. Damaging an object is the
 * exception: it reads the body through the store, then edits matching files on disk directly.
 */
#include "tests/support/StoreInspector.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <curl/curl.h>

#include "tests/support/CurlCollect.h"
#include "tests/support/DirectLogin.h"
#include "tests/support/StoreEnv.h"

namespace nimbtest {

namespace {

// The listing loop takes a page with fewer names than this as the last one. No limit is sent with
// the request, so the store's own page limit must not be smaller, or a listing would end after its
// first page.
constexpr size_t kPageSize = 10000;

// Upload position for one request: `at` counts the bytes already handed to libcurl and never
// passes the size of `data`.
struct ReadState {
  const std::string* data;
  size_t at;
};

// libcurl's read callback. It hands over at most what the buffer holds and what is left, so a
// 10-byte body with an 8-byte buffer goes out as 8, then 2; the 0 returned after that tells
// libcurl the body has ended.
size_t supplyBody(char* out, size_t size, size_t count, void* user) {
  auto* s = static_cast<ReadState*>(user);
  const size_t n = std::min(size * count, s->data->size() - s->at);
  std::copy(s->data->data() + s->at, s->data->data() + s->at + n, out);
  s->at += n;
  return n;
}

// Percent-encodes one path part or query value, "a b" becoming "a%20b". A "/" is encoded too,
// which is why object names are split before they come here. The buffer belongs to libcurl and
// must go back through curl_free.
std::string escape(CURL* curl, const std::string& text) {
  char* e = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

StoreInspector::StoreInspector() {
  const StoreEnv* env = StoreEnv::get();
  if (!env) {
    error_ = "no local store";
    return;
  }
  curl_ = curl_easy_init();
  if (!curl_) {
    error_ = "curl_easy_init failed";
    return;
  }
  caFile_ = env->caFile;
  const DirectLogin login = logInDirectly(*env);
  if (!login.ok()) {
    error_ = login.error;
    return;
  }
  // Set only after a successful login. ok() tests the storage URL, so every earlier return leaves
  // the inspector not ok and send() refuses to work.
  token_ = login.token;
  storageUrl_ = login.storageUrl;
}

StoreInspector::~StoreInspector() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// An empty object name gives the container's own path. For container "c" and object "img/5" the
// loop appends "img", "/", "5", giving "/c/img/5"; leading, trailing and doubled slashes survive
// because empty parts are kept.
std::string StoreInspector::objectPath(const std::string& container,
                                       const std::string& object) const {
  CURL* c = static_cast<CURL*>(curl_);
  std::string path = "/" + escape(c, container);
  if (!object.empty()) {
    // "/" is an ordinary character of object names; the store reads the
    // path after the container as the name, so each part is escaped alone.
    path += "/";
    size_t from = 0;
    for (;;) {
      const size_t slash = object.find('/', from);
      // On the last part slash is npos, and the huge count that results is cut by substr to the
      // end of the name.
      path += escape(c, object.substr(from, slash - from));
      if (slash == std::string::npos) break;
      path += "/";
      from = slash + 1;
    }
  }
  return path;
}

long StoreInspector::send(const std::string& method, const std::string& path,
                          const std::string& query, const std::string* upload, std::string* body,
                          std::map<std::string, std::string>* headers) {
  if (!ok()) return 0;
  CURL* c = static_cast<CURL*>(curl_);
  // Clears the options of the previous request, such as NOBODY or UPLOAD, but keeps the open
  // connection for reuse.
  curl_easy_reset(c);
  std::string url = storageUrl_ + path;
  if (!query.empty()) url += "?" + query;
  curl_slist* h = curl_slist_append(nullptr, ("X-Auth-Token: " + token_).c_str());
  // libcurl does not copy the header list, so it must outlive every attempt below; the guard frees
  // it on each return.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> guard(h, &curl_slist_free_all);
  std::string sink;
  std::map<std::string, std::string> headerSink;
  ReadState state{upload, 0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body ? body : &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, headers ? headers : &headerSink);
  // GET is what a reset handle does by default. HEAD needs NOBODY, or libcurl would wait for a
  // body that never comes, and PUT states its size up front so that an empty body is sent as
  // length 0.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &supplyBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &state);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(upload ? upload->size() : 0));
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A loaded store now and then closes a connection without an answer; the
  // inspector's requests are idempotent, so one that got none is sent again
  // (a test's check must not fail on the store's hiccup).
  constexpr int kTries = 3;
  // Only a failed transfer is repeated. An HTTP error such as 404 or 503 still counts as CURLE_OK
  // here and is returned as the status at once.
  for (int attempt = 1;; ++attempt) {
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) break;
    if (attempt == kTries) {
      std::fprintf(stderr, "StoreInspector: %s %s got no answer %d times (%s)\n",
                   method.c_str(), path.c_str(), kTries, curl_easy_strerror(rc));
      return 0;
    }
    // A failed attempt may have delivered part of an answer or consumed part of the upload, so
    // both start from nothing again; otherwise a retry could mix two answers or send only the tail
    // of the body.
    if (body != nullptr) body->clear();
    if (headers != nullptr) headers->clear();
    sink.clear();
    headerSink.clear();
    state.at = 0;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::vector<std::string> StoreInspector::list(const std::string& container,
                                              const std::string& prefix) {
  return listing(objectPath(container, ""), prefix);
}

std::vector<std::string> StoreInspector::containers() { return listing("", ""); }

// Each request asks for the names after the last one received. With 25000 names the pages hold
// 10000, 10000 and 5000, and the short one ends the loop; with exactly 10000, a further request
// finds nothing and ends it. Any status but 200 also stops, returning the names gathered so far.
std::vector<std::string> StoreInspector::listing(const std::string& path,
                                                 const std::string& prefix) {
  std::vector<std::string> names;
  CURL* c = static_cast<CURL*>(curl_);
  std::string marker;
  for (;;) {
    std::string query = "format=plain";
    if (!prefix.empty()) query += "&prefix=" + escape(c, prefix);
    if (!marker.empty()) query += "&marker=" + escape(c, marker);
    std::string body;
    const long status = send("GET", path, query, nullptr, &body, nullptr);
    if (status != 200) break;
    size_t page = 0;
    size_t from = 0;
    while (from < body.size()) {
      size_t eol = body.find('\n', from);
      // The last name may lack a newline; it then runs to the end of the body.
      if (eol == std::string::npos) eol = body.size();
      if (eol > from) {
        names.push_back(body.substr(from, eol - from));
        ++page;
      }
      from = eol + 1;
    }
    if (page < kPageSize) break;
    marker = names.back();
  }
  return names;
}

long StoreInspector::get(const std::string& container, const std::string& object,
                         std::string& body) {
  body.clear();
  return send("GET", objectPath(container, object), "", nullptr, &body, nullptr);
}

std::string StoreInspector::body(const std::string& container, const std::string& object) {
  std::string text;
  const long status = get(container, object, text);
  if (status != 200) return "<missing: " + std::to_string(status) + ">";
  return text;
}

std::map<std::string, std::string> StoreInspector::head(const std::string& container,
                                                        const std::string& object,
                                                        long* status) {
  std::map<std::string, std::string> headers;
  const long s = send("HEAD", objectPath(container, object), "", nullptr, nullptr, &headers);
  if (status) *status = s;
  // Headers of an error answer do not describe the object, so they are dropped; a status of 0 is
  // treated likewise.
  if (s / 100 != 2) headers.clear();
  return headers;
}

// The key may be given in any case, since head() yields lower-case names: "SizeBytes" is looked up
// as "x-object-meta-sizebytes". A missing object and a missing property both give an empty string.
std::string StoreInspector::property(const std::string& container, const std::string& object,
                                     const std::string& key) {
  std::string name = "x-object-meta-" + key;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const auto headers = head(container, object);
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

long StoreInspector::put(const std::string& container, const std::string& object,
                         const std::string& body) {
  return send("PUT", objectPath(container, object), "", &body, nullptr, nullptr);
}

long StoreInspector::remove(const std::string& container, const std::string& object) {
  return send("DELETE", objectPath(container, object), "", nullptr, nullptr, nullptr);
}

int StoreInspector::rotInPlace(const std::string& container, const std::string& object,
                               size_t at) {
  const StoreEnv* env = StoreEnv::get();
  if (env == nullptr || env->storeDir.empty()) return 0;
  std::string body;
  if (get(container, object, body) != 200 || body.empty()) return 0;
  // Keeps the offset inside the body, so a too large one hits the last byte; the empty body, which
  // has none, was turned away above.
  at = std::min(at, body.size() - 1);
  namespace fs = std::filesystem;
  std::error_code ec;
  int changed = 0;
  const fs::path root = fs::path(env->storeDir) / "srv";
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".data") continue;
    // Comparing sizes first spares reading files that cannot match. The match is by content alone,
    // so another object with the same bytes is changed as well.
    if (it->file_size(ec) != body.size()) continue;
    std::fstream file(it->path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (held != body) continue;
    file.clear();
    // A file stream needs a seek between reading and writing. Opened for both without truncation,
    // the file keeps its length and all its other bytes.
    file.seekp(static_cast<std::streamoff>(at));
    // XOR with a nonzero value always yields a different byte, 0x41 becoming 0x1b; flipping the
    // same byte twice would restore it.
    const char rotten = static_cast<char>(body[at] ^ 0x5a);
    file.write(&rotten, 1);
    if (file) ++changed;
  }
  return changed;
}

bool StoreInspector::removeContainer(const std::string& container) {
  // The names are collected in full before the first deletion, so deleting does not disturb the
  // paging. Single results are not checked: the store refuses to delete a container that still
  // holds objects, so the final status tells. A container that was already absent (404) counts as
  // gone.
  for (const std::string& name : list(container)) remove(container, name);
  const long status = send("DELETE", objectPath(container, ""), "", nullptr, nullptr, nullptr);
  return status == 204 || status == 404;
}

}  // namespace nimbtest
