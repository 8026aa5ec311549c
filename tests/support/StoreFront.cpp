/*
 * Puts an HTTPS server between a client and the real store, so that a test can replace, alter or
 * refuse single answers. serve() takes every request: a fault may answer it, an unknown or expired
 * token gets a 401, and the rest goes to the store through libcurl. Login answers are rewritten to
 * lead the client back here with an alias token, which forward() swaps for the store's own on
 * later requests. The account path learned from a login is what later splits a path into container
 * and object, so until it is known both stay empty. One mutex guards the state that requests and
 * the test's setters share, another the pool of curl handles.
 */
#include "tests/support/StoreFront.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "tests/support/TestCa.h"

namespace nimbtest {

namespace {

// Request headers that belong to one hop, not to the request itself.
bool isHopHeader(const std::string& name) {
  // libcurl writes its own Host, length and Accept for the connection to the store. Copied from
  // the client, they would name the front or contradict what is really sent.
  static const char* const kHop[] = {"host",   "content-length", "transfer-encoding",
                                     "expect", "connection",     "keep-alive",
                                     "accept"};
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* h : kHop)
    if (lower == h) return true;
  return false;
}

// Comparing the lengths first keeps both index accesses within range.
bool equalNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The path part of a URL ("https://host/v1/AUTH_x" -> "/v1/AUTH_x").
std::string urlPath(const std::string& url) {
  // The search starts behind "://", whose slashes would otherwise be taken for the start of the
  // path. A URL without a path gives "".
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string() : url.substr(slash);
}

// "https://host:port" of a URL (the URL itself when it has no path).
std::string urlOrigin(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// "<account path>/<container>/<object>" -> container, object (unescaped). The
// account path is that of the storage URL ("/v1/AUTH_x" on one store,
// "/swift/v1" on another); other paths name nothing.
void splitPath(const std::string& path, const std::string& accountPath, std::string& container,
               std::string& object) {
  // Cleared first, so a path outside the account leaves both names empty instead of keeping old
  // values.
  container.clear();
  object.clear();
  // The account must be followed by '/' and at least one more character. With "/v1/AUTH_x",
  // "/v1/AUTH_xy/c" fails on its 'y' and "/v1/AUTH_x/" on its length.
  if (accountPath.empty() || path.compare(0, accountPath.size(), accountPath) != 0 ||
      path.size() <= accountPath.size() + 1 || path[accountPath.size()] != '/')
    return;
  const std::string rest = path.substr(accountPath.size() + 1);
  const size_t slash = rest.find('/');
  // The split comes before the decoding, so an escaped slash does not divide the names.
  // "c%20d/a/b" gives the container "c d" and the object "a/b".
  container = percentDecode(rest.substr(0, slash));
  if (slash != std::string::npos) object = percentDecode(rest.substr(slash + 1));
}

// Borrows the body and remembers how much libcurl has taken; the body must outlive the transfer.
struct Upload {
  const std::string* body;
  size_t position = 0;
};

// Hands out at most what fits the buffer. Once the body is used up it returns 0, which tells
// libcurl that the upload is complete.
size_t readBody(char* out, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t room = size * count;
  const size_t left = up->body->size() - up->position;
  const size_t n = room < left ? room : left;
  std::memcpy(out, up->body->data() + up->position, n);
  up->position += n;
  return n;
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included; the blank line has no colon and adds nothing.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    headers->clear();  // a new answer (after an interim 100)
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      const size_t first = value.find_first_not_of(' ');
      value = first == std::string::npos ? std::string() : value.substr(first);
      headers->push_back(HttpHeader{line.substr(0, colon), value});
    }
  }
  return size * count;
}

// Answer headers that the front must not copy: its own server frames the
// body.
bool isFramingHeader(const std::string& name) {
  // libcurl has already undone any chunking and collected the whole body, and a login's body may
  // change its length, so the store's framing would no longer fit.
  return equalNoCase(name, "content-length") || equalNoCase(name, "transfer-encoding") ||
         equalNoCase(name, "connection") || equalNoCase(name, "keep-alive");
}

std::string ownLoopbackAddress() {
  const long pid = static_cast<long>(getpid());
  return "127.88." + std::to_string((pid / 250) % 250) + "." + std::to_string(pid % 250 + 2);
}

}  // namespace

struct StoreFront::Impl {
  StoreEnv env;
  std::string address;
  bool port443 = false;
  std::string error;
  std::string dir;
  std::string bundle;
  std::unique_ptr<TestHttpsServer> server;

  // Guards fault, filter, aliases, expired, loginCount, accountPath and objectStoreOrigin. It is
  // not recursive: storeBase() and newAlias() lock it themselves, so their callers must not hold
  // it.
  std::mutex mutex;
  Fault fault;
  Filter filter;
  std::map<std::string, std::string> aliases;  // front token -> store token
  // Front tokens that serve() refuses although aliases still knows them.
  std::set<std::string> expired;
  size_t loginCount = 0;
  std::string accountPath;  // path of the store's storage URL, from the last login
  // A version-3 store: logins are POSTs of /v3/auth/tokens, forwarded to the
  // identity service, and the object store's address is that of the
  // catalogue (the identity service's own differs from it).
  bool v3 = false;
  std::string objectStoreOrigin;

  std::mutex poolMutex;
  std::vector<CURL*> pool;

  ~Impl() {
    // The server goes first, because its handler uses the handles and members released after it.
    // The bundle is deleted before its directory, since rmdir removes only an empty one.
    server.reset();
    for (CURL* c : pool) curl_easy_cleanup(c);
    if (!bundle.empty()) ::unlink(bundle.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }

  // A handle is out of the pool while in use, because two threads must not share one. The pool
  // grows to the largest number of requests forwarded at the same time.
  CURL* take() {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (pool.empty()) return curl_easy_init();
    CURL* c = pool.back();
    pool.pop_back();
    return c;
  }
  void give(CURL* c) {
    std::lock_guard<std::mutex> lock(poolMutex);
    pool.push_back(c);
  }

  std::string frontBase() const { return server->baseUrl(); }

  // The store's base ("https://127.0.0.1:443"): that of its authentication
  // URL, or under version 3 that of the catalogue's object store.
  std::string storeBase() {
    if (!v3) return urlOrigin(env.authUrl);
    std::lock_guard<std::mutex> lock(mutex);
    return objectStoreOrigin;
  }

  bool isLoginPath(const std::string& path) const {
    // Version 3 has one exact login path; otherwise anything below "/auth/" counts, such as
    // "/auth/v1.0".
    return v3 ? path == "/v3/auth/tokens" : path.compare(0, 6, "/auth/") == 0;
  }

  HttpReply forward(const ReceivedRequest& r, bool isLogin, const std::string& storeToken) {
    // Under version 3 the login's target below /v3 goes to the identity
    // service's own /v3.
    const std::string loginUrl = v3 ? env.authUrl + r.target.substr(3) : env.authUrl;
    // Under version 3 "/v3/auth/tokens" loses its first three characters and is appended to
    // authUrl, which already ends in /v3. Otherwise a login goes to authUrl itself, whatever was
    // asked below /auth/.
    const std::string url = isLogin ? loginUrl : storeBase() + r.target;
    CURL* c = take();
    // Clears the last request's options, such as NOBODY or pointers to finished buffers, but keeps
    // open connections for reuse.
    curl_easy_reset(c);
    curl_slist* list = nullptr;
    for (const HttpHeader& h : r.headers) {
      if (isHopHeader(h.name)) continue;
      if (equalNoCase(h.name, "x-auth-token")) {
        list = curl_slist_append(list, ("X-Auth-Token: " + storeToken).c_str());
        continue;
      }
      list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
    }
    // An empty value removes the "Expect: 100-continue" that libcurl may add to an upload, and
    // with it the wait for an interim answer.
    list = curl_slist_append(list, "Expect:");
    std::string body;
    HttpHeaders headers;
    Upload upload{&r.body, 0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // The store is checked against its own CA, not against the bundle made for the front's
    // clients.
    curl_easy_setopt(c, CURLOPT_CAINFO, env.caFile.c_str());
    // Requests may run on several threads, where libcurl must not use signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    if (r.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      // Gives libcurl the length to announce, as the client's Content-Length was dropped above.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &readBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    } else if (r.method == "POST") {
      // A version-3 login: its body is the request.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // POSTFIELDS does not copy the body, and the explicit size lets it hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    } else if (r.method == "HEAD") {
      // A HEAD answer announces a length but brings no body; NOBODY keeps libcurl from waiting for
      // one.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    // Read before give(), after which another thread may take the handle and reset it. The header
    // list is freed only now because libcurl uses it during the transfer.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    give(c);
    if (code != CURLE_OK) return HttpReply::drop();  // the store itself did not answer
    HttpReply reply = HttpReply::answer(static_cast<int>(status), body);
    for (const HttpHeader& h : headers)
      if (!isFramingHeader(h.name)) reply.headers.push_back(h);
    return reply;
  }

  // Makes the token that the client sees: the third one in process 4711 is "AUTH_front3x4711".
  std::string newAlias(const std::string& storeToken) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string alias =
        "AUTH_front" + std::to_string(++loginCount) + "x" + std::to_string(getpid());
    aliases[alias] = storeToken;
    return alias;
  }

  // A version-3 token answer: the token (X-Subject-Token) becomes an alias,
  // and every object-store endpoint of the catalogue the front's address.
  void rewriteTokenAnswer(HttpReply& reply) {
    // A refused login holds no token and passes through unchanged.
    if (reply.status != 201) return;
    for (HttpHeader& h : reply.headers)
      if (equalNoCase(h.name, "x-subject-token")) h.value = newAlias(h.value);
    // With exceptions off, a malformed body gives a discarded value that is no object, so the
    // answer keeps its body.
    nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_object()) return;
    nlohmann::json& token = answer["token"];
    if (!token.contains("catalog") || !token["catalog"].is_array()) return;
    for (nlohmann::json& service : token["catalog"]) {
      if (!service.is_object() || service.value("type", "") != "object-store") continue;
      if (!service.contains("endpoints") || !service["endpoints"].is_array()) continue;
      for (nlohmann::json& endpoint : service["endpoints"]) {
        if (!endpoint.is_object() || !endpoint.contains("url") || !endpoint["url"].is_string())
          continue;
        const std::string url = endpoint["url"].get<std::string>();
        {
          std::lock_guard<std::mutex> lock(mutex);
          accountPath = urlPath(url);
          objectStoreOrigin = urlOrigin(url);
        }
        endpoint["url"] = frontBase() + urlPath(url);
      }
    }
    reply.body = answer.dump();
  }

  // A login answer that leads the plug-in back to the front, with a token of
  // the front's own.
  void rewriteLogin(HttpReply& reply) {
    if (v3) {
      rewriteTokenAnswer(reply);
      return;
    }
    std::string alias;
    for (HttpHeader& h : reply.headers) {
      if (equalNoCase(h.name, "x-storage-url")) {
        const std::string path = urlPath(h.value);
        {
          std::lock_guard<std::mutex> lock(mutex);
          accountPath = path;
        }
        h.value = frontBase() + path;
      } else if (equalNoCase(h.name, "x-auth-token") || equalNoCase(h.name, "x-storage-token")) {
        // Both token headers get one alias, so a login that sends the two uses up a single number.
        if (alias.empty()) alias = newAlias(h.value);
        h.value = alias;
      }
    }
  }

  HttpReply serve(const ReceivedRequest& r) {
    const bool isLogin = isLoginPath(r.path);
    FrontRequest front{r, r.sequence, isLogin, {}, {}};
    if (!isLogin) {
      std::string account;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied under the lock, so that the path can be split without holding it.
        account = accountPath;
      }
      splitPath(r.path, account, front.container, front.object);
    }
    Fault f;
    Filter fl;
    std::string storeToken;
    bool refused = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The callbacks are copied and run after the lock is released, so they may call setFault(),
      // setFilter() or expireTokens() themselves without a deadlock.
      f = fault;
      fl = filter;
      const std::string token = r.header("X-Auth-Token");
      // A request without a token is not refused here; it is forwarded as it is, and the store
      // decides.
      if (!isLogin && !token.empty()) {
        auto it = aliases.find(token);
        if (it == aliases.end() || expired.count(token) > 0) {
          refused = true;
        } else {
          storeToken = it->second;
        }
      }
    }
    // The fault comes before the refusal, so it also sees requests with an expired token. Its
    // answer goes out as it is, without the filter.
    if (f) {
      std::optional<HttpReply> replaced = f(front);
      if (replaced) return *replaced;
    }
    if (refused)
      return HttpReply::answer(401, "<html><h1>Unauthorized</h1><p>This server could not verify "
                                    "that you are authorized to access the document you "
                                    "requested.</p></html>");
    HttpReply reply = forward(r, isLogin, storeToken);
    // A dropped connection carries no login to rewrite.
    if (isLogin && reply.action == HttpReply::Action::Answer) rewriteLogin(reply);
    // The filter runs last and sees what the client would get, with aliases and front addresses
    // already in place.
    if (fl) fl(front, reply);
    return reply;
  }
};

// A failure is kept in error and ends the set-up without a server. error() must be checked before
// authUrl(), requests() and the other calls that go through the server.
StoreFront::StoreFront(const StoreEnv& env, Options options) : impl_(new Impl()) {
  Impl& m = *impl_;
  m.env = env;
  m.port443 = options.port443;
  m.address = options.port443 ? ownLoopbackAddress() : "127.0.0.1";
  m.v3 = env.isKeystone();
  if (m.v3) {
    // Until the first login shows the catalogue, the store's known address.
    const char* storage = std::getenv("NIMBULON_TEST_KEYSTONE_STORAGE_URL");
    if (storage != nullptr) {
      m.objectStoreOrigin = urlOrigin(storage);
      m.accountPath = urlPath(storage);
    }
  }
  char pattern[] = "/tmp/nimbulon-front-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    m.error = "mkdtemp failed";
    return;
  }
  m.dir = pattern;
  m.bundle = m.dir + "/cacert.pem";
  {
    std::ifstream store(env.caFile);
    std::stringstream text;
    text << store.rdbuf();
    std::ofstream out(m.bundle);
    // Holds both CAs, so a client given this one file accepts the front's test CA as well as the
    // store's own.
    out << TestCa::shared().caPem() << "\n" << text.str();
    if (!out) {
      m.error = "cannot write the CA bundle";
      return;
    }
  }
  TestHttpsServer::Options serverOptions;
  serverOptions.dnsNames = {"localhost"};
  serverOptions.ipAddresses = {m.address};
  serverOptions.bindAddress = m.address;
  // Port 0 lets the system choose a free port.
  serverOptions.port = options.port443 ? 443 : 0;
  try {
    m.server.reset(new TestHttpsServer(serverOptions));
  } catch (const std::exception& e) {
    m.error = e.what();
    return;
  }
  Impl* self = impl_.get();
  // Set last, when every field that serve() reads has been filled. The handler borrows Impl, which
  // owns the server and so outlives it.
  m.server->setHandler([self](const ReceivedRequest& r) { return self->serve(r); });
}

// Defaulted here because deleting Impl needs its complete type.
StoreFront::~StoreFront() = default;

const std::string& StoreFront::error() const { return impl_->error; }

std::string StoreFront::authUrl() const {
  return impl_->frontBase() + (impl_->v3 ? "/v3" : "/auth/v1.0");
}

std::string StoreFront::serverName() const {
  // The name carries no port, so it leads to the front only when that listens on 443; authUrl()
  // holds the real port.
  return "nimbulon:" + impl_->address + (impl_->v3 ? "/v3" : "/auth/v1.0");
}

const std::string& StoreFront::caBundle() const { return impl_->bundle; }

// Counts from the next request that takes its copy; one already past that point keeps the old
// fault. An empty function removes it.
void StoreFront::setFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fault = std::move(fault);
}

void StoreFront::setFilter(Filter filter) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->filter = std::move(filter);
}

void StoreFront::expireTokens() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Only tokens handed out so far are refused; the next login gets a fresh alias. The store's own
  // tokens stay valid, so other users of the store notice nothing.
  for (const auto& a : impl_->aliases) impl_->expired.insert(a.first);
}

std::vector<ReceivedRequest> StoreFront::requests() const {
  std::vector<ReceivedRequest> all = impl_->server->requests();
  return all;
}

size_t StoreFront::requestCount() const { return impl_->server->requestCount(); }

void StoreFront::resetRequests() {
  // This is the server's own reset(), not that of the smart pointer, which would destroy it.
  // Aliases, fault and filter stay.
  impl_->server->reset();
}

// Copies the listing and leaves out the entries whose name drop() accepts: dropping "a" from
// objects a and b leaves b and all the text around them.
std::string dropListedObjects(const std::string& xml,
                              const std::function<bool(const std::string& name)>& drop) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t open = xml.find("<object>", at);
    if (open == std::string::npos) break;
    const size_t close = xml.find("</object>", open);
    if (close == std::string::npos) break;
    const size_t end = close + std::strlen("</object>");
    const std::string entry = xml.substr(open, end - open);
    const size_t nameOpen = entry.find("<name>");
    const size_t nameClose = entry.find("</name>");
    std::string name;
    // 6 is the length of "<name>". The name is passed as it stands in the XML, escapes included,
    // and is empty for an entry without one.
    if (nameOpen != std::string::npos && nameClose != std::string::npos)
      name = entry.substr(nameOpen + 6, nameClose - nameOpen - 6);
    out += xml.substr(at, open - at);
    if (!drop(name)) out += entry;
    at = end;
  }
  // Adds what follows the last complete entry, including an <object> that is never closed; with no
  // entries at all this is the whole text.
  out += xml.substr(at);
  return out;
}

}  // namespace nimbtest
