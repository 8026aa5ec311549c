// Helpers of the front-end tests: a fixture that loads the plug-in as the
// host does and releases every handle a test leaves open, and a small libcurl
// client that talks to the local store past the plug-in (to put objects,
// look at containers and clean up).
#ifndef NIMBULON_TESTS_FRONTEND_FRONTENDTESTSUPPORT_H
#define NIMBULON_TESTS_FRONTEND_FRONTENDTESTSUPPORT_H

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/stspi.h"
#include "tests/support/Capture.h"
#include "tests/support/DirectLogin.h"
#include "tests/support/HostLoader.h"
#include "tests/support/StoreEnv.h"

namespace fetest {

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty needle matches at each position and at the end, three times in "ab".
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Talks to the local store with its own login (never through the plug-in).
class StoreClient {
 public:
  explicit StoreClient(const nimbtest::StoreEnv& env) : env_(env) {}

  // Both members are overwritten even when the login fails, so after a false result the former
  // token is gone as well.
  bool login() {
    const nimbtest::DirectLogin answer = nimbtest::logInDirectly(env_);
    storageUrl_ = answer.storageUrl;
    token_ = answer.token;
    return answer.ok();
  }

  // A request on <storage URL>/<path>; the HTTP status, or 0 after a failed transfer.
  long request(const std::string& method, const std::string& path, const std::string& data = "",
               std::string* responseBody = nullptr) {
    // Tests running beside this one flush the store's tokens: a refused
    // token is renewed, a bounded number of times.
    long status = 0;
    std::string body;
    // The first pass logs in when there is no token yet; later passes run only after a 401 and log
    // in again first. A stale token thus gives 401, a login, then the real answer on the second
    // pass. Five refusals in a row return 401, and a failed login returns 0 without touching
    // responseBody.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if ((token_.empty() || status == 401) && !login()) return 0;
      // collect() appends, so the body of a refused attempt would otherwise precede the real one.
      body.clear();
      status = perform(method, storageUrl_ + "/" + path, {"X-Auth-Token: " + token_}, data, body,
                       nullptr);
      if (status != 401) break;
    }
    if (responseBody != nullptr) *responseBody = body;
    return status;
  }

  // The two names are escaped apart, so the slash between them stays a separator while one inside
  // the object name does not: "img/BLOCK_MAP_FILE" is sent as "img%2FBLOCK_MAP_FILE".
  long putObject(const std::string& container, const std::string& object,
                 const std::string& data) {
    return request("PUT", escape(container) + "/" + escape(object), data);
  }
  long headContainer(const std::string& container) {
    return request("HEAD", escape(container));
  }
  long headObject(const std::string& container, const std::string& object) {
    return request("HEAD", escape(container) + "/" + escape(object));
  }

  // Deletes every object of the container and then the container.
  void removeContainer(const std::string& container) {
    // One object name per line is expected; any status but 200 goes straight to the container. The
    // objects go first because the store does not delete a container that still holds some.
    // Results of the deletions are ignored, so a container that is already gone is no error.
    std::string listing;
    if (request("GET", escape(container) + "?format=plain", "", &listing) == 200) {
      std::istringstream lines(listing);
      std::string name;
      while (std::getline(lines, name)) {
        if (!name.empty()) request("DELETE", escape(container) + "/" + escape(name));
      }
    }
    request("DELETE", escape(container));
  }

  const std::string& token() const { return token_; }

  // Percent-encodes each byte outside letters, digits, '-', '_' and '.', so '/' (0x2F) becomes
  // "%2F". The loop variable is unsigned because a byte above 127 in a signed char would give a
  // negative index into the digits.
  static std::string escape(const std::string& text) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

 private:
  static bool headerValue(const std::string& line, const std::string& lowerName,
                          std::string& value) {
    std::string::size_type colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != lowerName) return false;
    value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    return true;
  }

  // libcurl may deliver a body in several pieces, hence the append. Returning fewer bytes than
  // were offered would make it abort the transfer.
  static size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  static size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<std::vector<std::string>*>(user)->emplace_back(data, size * count);
    return size * count;
  }
  // The read position of one upload. The data is not copied, so the string must live until the
  // transfer ends.
  struct Upload {
    const std::string* data;
    size_t position;
  };
  // Copies at most what the buffer holds and what is left. With 20000 bytes and a buffer of 16384
  // it returns 16384, 3616 and then 0, which libcurl takes as the end of the data.
  static size_t supply(char* buffer, size_t size, size_t count, void* user) {
    Upload* u = static_cast<Upload*>(user);
    size_t n = std::min(size * count, u->data->size() - u->position);
    std::memcpy(buffer, u->data->data() + u->position, n);
    u->position += n;
    return n;
  }

  // One blocking transfer on a handle of its own, so no option or connection carries over between
  // requests. Returns the HTTP status, or 0 when no handle could be made or the transfer failed.
  // The data is sent for PUT and ignored for other methods.
  long perform(const std::string& method, const std::string& url,
               const std::vector<std::string>& headerLines, const std::string& data,
               std::string& body, std::vector<std::string>* headers) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return 0;
    curl_slist* list = nullptr;
    // curl_slist_append copies the text, but libcurl keeps just a pointer to the list, so
    // listOwner must outlive the transfer.
    for (const std::string& h : headerLines) list = curl_slist_append(list, h.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> listOwner(list, &curl_slist_free_all);
    Upload upload{&data, 0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_CAINFO, env_.caFile.c_str());
    // Keeps proxy variables of the environment from redirecting the client's own requests.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (headers != nullptr) {
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, headers);
    }
    if (method == "PUT") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &supply);
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
      // Giving the size lets libcurl send a Content-Length instead of a chunked body. With empty
      // data it is 0 and an empty object is stored.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
    } else if (method == "HEAD") {
      // A HEAD made with CURLOPT_CUSTOMREQUEST would leave libcurl waiting for a body that does
      // not come.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // An HTTP error such as 404 still counts as a completed transfer here, as CURLOPT_FAILONERROR
    // is not set, so its status is returned below.
    if (curl_easy_perform(c) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  const nimbtest::StoreEnv& env_;
  std::string storageUrl_;
  std::string token_;
};

// Loads the plug-in into a private directory and registers it; every server,
// storage-unit and list handle obtained through the helpers is released at
// the end of the test, and every container named through track() is removed
// from the store.
class PluginTest : public ::testing::Test {
 public:
  explicit PluginTest(uint32_t version = 11) : version_(version) {}

  void SetUp() override {
    ASSERT_TRUE(loader.loaded()) << loader.error();
    ASSERT_EQ(0u, loader.registerAt(version_));
    // env() may be null; the CA file is then not installed, and tests that need no store can still
    // run.
    if (env() != nullptr) {
      ASSERT_TRUE(loader.installCa(env()->caFile));
    }
  }

  // Runs also after a failed assertion. Storage units are closed before the servers they were
  // created on. Containers go last and through a StoreClient, so their removal does not depend on
  // the plug-in.
  void TearDown() override {
    for (sts_lsu_list_handle_t list : lists_) closeLsuList()(list);
    for (sts_lsu_handle_t lsu : lsus_) closeLsu()(lsu);
    for (sts_server_handle_t server : servers_) closeServer()(server);
    if (env() != nullptr && !containers_.empty()) {
      StoreClient store(*env());
      for (const std::string& c : containers_) store.removeContainer(c);
    }
  }

  static const nimbtest::StoreEnv* env() { return nimbtest::StoreEnv::get(); }

  // --- entry points ---
  stspi_claim_fn claim() const { return loader.entry<stspi_claim_fn>(STS_SLOT_CLAIM); }
  stspi_open_server_fn openServer() const {
    return loader.entry<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER);
  }
  stspi_close_server_fn closeServer() const {
    return loader.entry<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER);
  }
  stspi_get_server_prop_fn serverProp() const {
    return loader.entry<stspi_get_server_prop_fn>(STS_SLOT_GET_SERVER_PROP);
  }
  stspi_get_server_prop_byname_fn serverPropByName() const {
    return loader.entry<stspi_get_server_prop_byname_fn>(STS_SLOT_GET_SERVER_PROP_BYNAME);
  }
  stspi_open_lsu_list_fn openLsuList() const {
    return loader.entry<stspi_open_lsu_list_fn>(STS_SLOT_OPEN_LSU_LIST);
  }
  stspi_list_lsu_fn listLsu() const { return loader.entry<stspi_list_lsu_fn>(STS_SLOT_LIST_LSU); }
  stspi_close_lsu_list_fn closeLsuList() const {
    return loader.entry<stspi_close_lsu_list_fn>(STS_SLOT_CLOSE_LSU_LIST);
  }
  stspi_close_lsu_fn closeLsu() const {
    return loader.lsuEntry<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU);
  }
  stspi_delete_lsu_fn deleteLsu() const {
    return loader.lsuEntry<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU);
  }
  stspi_ioctl_fn ioctl() const { return loader.entry<stspi_ioctl_fn>(STS_SLOT_IOCTL); }
  stspi_get_server_config_v11_fn getConfig() const {
    return loader.entry<stspi_get_server_config_v11_fn>(STS_SLOT_GET_SERVER_CONFIG);
  }
  stspi_set_server_config_v11_fn setConfig() const {
    return loader.entry<stspi_set_server_config_v11_fn>(STS_SLOT_SET_SERVER_CONFIG);
  }

  // --- sessions ---
  // Opens a server; a handle that comes back is released at the end.
  sts_err_t open(const std::string& name, const sts_cred_v7_t* credentials,
                 sts_server_handle_t* out) {
    *out = nullptr;
    // A failed open can still hand back a handle, so it is kept whenever it is not null, whatever
    // the code says.
    sts_err_t rv = openServer()(nimbtest::testSession(), name.c_str(), credentials, nullptr, out);
    if (*out != nullptr) servers_.push_back(*out);
    return rv;
  }
  sts_err_t open(const std::string& name, const std::string& user, const std::string& key,
                 sts_server_handle_t* out) {
    sts_cred_v7_t cred = nimbtest::makeCredentials(user, key);
    return open(name, &cred, out);
  }
  // A session logged in to the local store.
  sts_server_handle_t openStore() {
    // Dereferences env(), so tests run NIMB_REQUIRE_STORE() before it.
    sts_server_handle_t server = nullptr;
    EXPECT_EQ(0u, open(env()->serverName, env()->user, env()->key, &server));
    return server;
  }
  // A session without a login (empty credentials).
  sts_server_handle_t openWithoutLogin(const std::string& name = "nimbulon:nimbulon.cloud") {
    sts_server_handle_t server = nullptr;
    EXPECT_EQ(0u, open(name, nullptr, &server));
    return server;
  }
  sts_err_t close(sts_server_handle_t server) {
    // Forgotten before it is closed, so that TearDown() does not close it a second time.
    servers_.erase(std::remove(servers_.begin(), servers_.end(), server), servers_.end());
    return closeServer()(server);
  }

  // --- storage units ---
  sts_err_t createLsu(sts_server_handle_t server, const std::string& name, sts_lsu_handle_t* out) {
    *out = nullptr;
    sts_err_t rv;
    // Both versions use the same slot, but the definition structures and function types differ, so
    // the branch must match the version the plug-in was registered at.
    if (loader.version() == STS_VERSION_11) {
      sts_lsu_def_v11_t def;
      std::memset(&def, 0, sizeof(def));
      // The structure was zeroed, so a shorter name ends in a zero byte. One that fills the field
      // gets no terminator, and a longer one is cut to the field.
      std::memcpy(def.name, name.data(), std::min(name.size(), sizeof(def.name)));
      rv = loader.lsuEntry<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server, &def, out);
    } else {
      sts_lsu_def_v9_t def;
      std::memset(&def, 0, sizeof(def));
      std::memcpy(def.name, name.data(), std::min(name.size(), sizeof(def.name)));
      rv = loader.lsuEntry<stspi_create_lsu_v9_fn>(STS_LSU_SLOT_CREATE_LSU)(server, &def, out);
    }
    if (*out != nullptr) lsus_.push_back(*out);
    return rv;
  }
  sts_err_t closeLsuHandle(sts_lsu_handle_t lsu) {
    lsus_.erase(std::remove(lsus_.begin(), lsus_.end(), lsu), lsus_.end());
    return closeLsu()(lsu);
  }
  // Every name of a fresh storage-unit list; the code of the open in *rv.
  std::vector<std::string> listNames(sts_server_handle_t server, sts_err_t* rv = nullptr) {
    std::vector<std::string> names;
    sts_lsu_list_handle_t list = nullptr;
    sts_err_t opened = openLsuList()(server, nullptr, &list);
    if (rv != nullptr) *rv = opened;
    if (opened != 0) return names;
    char name[1024];
    while (listLsu()(list, name) == 0) names.emplace_back(name);
    EXPECT_EQ(0u, closeLsuList()(list));
    return names;
  }

  // A container name for this test; removed from the store at the end.
  std::string track(const std::string& container) {
    // Just notes the name; nothing is created, so it may be called before the container exists.
    containers_.push_back(container);
    return container;
  }
  std::string newContainer(const std::string& prefix = "fe") {
    return track(nimbtest::uniqueName(prefix));
  }

  std::string configPath() const { return loader.pluginDir() + "/nimbulon.conf"; }

  nimbtest::HostLoader loader;
  nimbtest::LogCapture log;

 private:
  uint32_t version_;
  std::vector<sts_server_handle_t> servers_;
  std::vector<sts_lsu_handle_t> lsus_;
  std::vector<sts_lsu_list_handle_t> lists_;
  std::vector<std::string> containers_;
};

}  // namespace fetest

#endif
