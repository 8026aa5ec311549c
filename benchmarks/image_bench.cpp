// image_bench: the plug-in's write and read speed on the local store, beside
// the same bytes moved by plain libcurl (one object per 10 MiB over one kept
// alive connection) in the same run.
//
//   scripts/with-store.sh <build>/bin/image_bench [--size-mib 256] [--piece 1048576]
//       [--write-buffer 10485760] [--read-cache 0] [--raw-object 10485760]
//
// MB/s are 10^6 bytes per second of image data.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <openssl/evp.h>

#include "tests/support/HostLoader.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreInspector.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t sizeMiB = 256;
  uint64_t piece = 1048576;         // bytes per host write and read call
  uint64_t writeBuffer = 10485760;  // WRITE_BUFFER_SIZE
  uint64_t readCache = 0;           // READ_BUFFER_SIZE
  uint64_t rawObject = 10485760;    // object size of the plain libcurl run
};

double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double mbps(uint64_t bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0; }

std::string sha256(const unsigned char* data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), data, n);
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// --- the plug-in, driven through its tables as a host drives it ---

class PluginRun {
 public:
  bool start(const Options& o, const nimbtest::StoreEnv& env, const std::string& container) {
    if (!loader_.loaded()) return fail("plug-in not loaded: " + loader_.error());
    if (loader_.registerAt(11) != 0) return fail("registration failed");
    loader_.writeConfig("[NIMB]\nWRITE_BUFFER_SIZE=" + std::to_string(o.writeBuffer) +
                        "\nREAD_BUFFER_SIZE=" + std::to_string(o.readCache) + "\n");
    if (!loader_.installCa(env.caFile)) return fail("CA not installed");
    const sts_cred_v7_t cred = nimbtest::makeCredentials(env.user, env.key);
    sts_err_t rv = loader_.entry<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
        nimbtest::testSession(), env.serverName.c_str(), &cred, nullptr, &server_);
    if (rv != 0) return fail("stspi_open_server returned " + std::to_string(rv));
    sts_lsu_def_v11_t def;
    std::memset(&def, 0, sizeof(def));
    std::strncpy(def.name, container.c_str(), sizeof(def.name) - 1);
    rv = loader_.lsuEntry<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server_, &def, &lsu_);
    if (rv != 0) return fail("stspi_create_lsu_v11 returned " + std::to_string(rv));
    return true;
  }

  ~PluginRun() {
    if (lsu_) loader_.lsuEntry<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(lsu_);
    if (server_) loader_.entry<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(server_);
  }

  static sts_image_def_v10_t definition(const std::string& image) {
    sts_image_def_v10_t d;
    std::memset(&d, 0, sizeof(d));
    std::strncpy(d.basename, image.c_str(), sizeof(d.basename) - 1);
    std::strncpy(d.date, "1700000000", sizeof(d.date) - 1);
    std::strncpy(d.policy, "bench", sizeof(d.policy) - 1);
    return d;
  }

  bool write(const std::string& image, const std::vector<unsigned char>& data, uint64_t piece) {
    const sts_image_def_v10_t d = definition(image);
    sts_image_handle_t h = nullptr;
    sts_err_t rv =
        loader_.entry<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu_, &d, 0, &h);
    if (rv != 0) return fail("create returned " + std::to_string(rv));
    auto write = loader_.entry<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE);
    for (uint64_t at = 0; at < data.size(); at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, data.size() - at);
      uint64_t written = 0;
      rv = write(h, 0, data.data() + at, n, at, &written);
      if (rv != 0 || written != n) return fail("write returned " + std::to_string(rv));
    }
    rv = loader_.entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0);
    if (rv != 0) return fail("close returned " + std::to_string(rv));
    return true;
  }

  bool read(const std::string& image, std::vector<unsigned char>& out, uint64_t piece) {
    const sts_image_def_v10_t d = definition(image);
    sts_image_handle_t h = nullptr;
    sts_err_t rv = loader_.entry<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(
        lsu_, &d, STS_OPEN_READ, &h);
    if (rv != 0) return fail("open returned " + std::to_string(rv));
    auto read = loader_.entry<stspi_read_image_fn>(STS_SLOT_READ_IMAGE);
    for (uint64_t at = 0; at < out.size(); at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, out.size() - at);
      uint64_t got = 0;
      rv = read(h, out.data() + at, n, at, &got);
      if (rv != 0 || got != n) return fail("read returned " + std::to_string(rv));
    }
    loader_.entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0);
    return true;
  }

  bool remove(const std::string& image) {
    const sts_image_def_v10_t d = definition(image);
    return loader_.entry<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(lsu_, &d, 0) == 0;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& text) {
    error_ = text;
    return false;
  }
  nimbtest::HostLoader loader_;
  sts_server_handle_t server_ = nullptr;
  sts_lsu_handle_t lsu_ = nullptr;
  std::string error_;
};

// --- plain libcurl: one handle, so one kept-alive connection ---

struct Span {
  unsigned char* data;
  size_t size;
  size_t at;
};

size_t supply(char* out, size_t size, size_t count, void* user) {
  auto* s = static_cast<Span*>(user);
  const size_t n = std::min(size * count, s->size - s->at);
  std::memcpy(out, s->data + s->at, n);
  s->at += n;
  return n;
}

size_t take(char* in, size_t size, size_t count, void* user) {
  auto* s = static_cast<Span*>(user);
  const size_t n = size * count;
  if (n > s->size - s->at) return 0;  // more than asked for: stop
  std::memcpy(s->data + s->at, in, n);
  s->at += n;
  return n;
}

size_t ignore(char*, size_t size, size_t count, void*) { return size * count; }

size_t header(char* in, size_t size, size_t count, void* user) {
  auto* h = static_cast<std::vector<std::string>*>(user);
  h->emplace_back(in, size * count);
  return size * count;
}

class RawCurl {
 public:
  RawCurl() : curl_(curl_easy_init(), &curl_easy_cleanup) {}

  bool login(const nimbtest::StoreEnv& env) {
    CURL* c = curl_.get();
    caFile_ = env.caFile;
    std::vector<std::string> headers;
    curl_slist* h = curl_slist_append(nullptr, ("X-Auth-User: " + env.user).c_str());
    h = curl_slist_append(h, ("X-Auth-Key: " + env.key).c_str());
    curl_easy_setopt(c, CURLOPT_URL, env.authUrl.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ignore);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(h);
    if (rc != CURLE_OK) return false;
    for (std::string line : headers) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      auto value = [&](const char* name) {
        const size_t n = std::strlen(name);
        return strncasecmp(line.c_str(), name, n) == 0 ? line.substr(n) : std::string();
      };
      if (!value("X-Storage-Url: ").empty()) storageUrl_ = value("X-Storage-Url: ");
      if (!value("X-Auth-Token: ").empty()) token_ = value("X-Auth-Token: ");
    }
    return !storageUrl_.empty() && !token_.empty();
  }

  bool put(const std::string& container, const std::string& object, unsigned char* data,
           size_t n) {
    Span span{data, n, 0};
    CURL* c = prepare(container, object);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &supply);
    curl_easy_setopt(c, CURLOPT_READDATA, &span);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(n));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ignore);
    return perform(201);
  }

  bool get(const std::string& container, const std::string& object, unsigned char* data,
           size_t n) {
    Span span{data, n, 0};
    CURL* c = prepare(container, object);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &take);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &span);
    return perform(200) && span.at == n;
  }

 private:
  CURL* prepare(const std::string& container, const std::string& object) {
    CURL* c = curl_.get();
    curl_easy_reset(c);  // keeps the connection
    url_ = storageUrl_ + "/" + container + "/" + object;
    headers_.reset(curl_slist_append(nullptr, ("X-Auth-Token: " + token_).c_str()));
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
    return c;
  }
  bool perform(long want) {
    if (curl_easy_perform(curl_.get()) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status == want;
  }

  std::unique_ptr<CURL, void (*)(CURL*)> curl_;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_{nullptr, &curl_slist_free_all};
  std::string caFile_;
  std::string storageUrl_;
  std::string token_;
  std::string url_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Write and read an image through the plug-in and with plain libcurl"};
  app.add_option("--size-mib", o.sizeMiB, "image size in MiB")->check(CLI::Range(1, 65536));
  app.add_option("--piece", o.piece, "bytes per host write or read call")
      ->check(CLI::Range(1, 1 << 30));
  app.add_option("--write-buffer", o.writeBuffer, "WRITE_BUFFER_SIZE of the session")
      ->check(CLI::Range(1 << 20, 1 << 30));
  app.add_option("--read-cache", o.readCache, "READ_BUFFER_SIZE of the session (0: none)");
  app.add_option("--raw-object", o.rawObject, "object size of the plain libcurl run")
      ->check(CLI::Range(1, 1 << 30));
  CLI11_PARSE(app, argc, argv);

  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  if (!env) {
    std::fprintf(stderr, "image_bench: no local store (run it under scripts/with-store.sh)\n");
    return 2;
  }
  const uint64_t size = o.sizeMiB << 20;
  std::vector<unsigned char> data(size);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  const std::string digest = sha256(data.data(), data.size());
  const std::string container = nimbtest::uniqueName("bench");

  PluginRun plugin;
  if (!plugin.start(o, *env, container)) {
    std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
    return 1;
  }
  std::printf("image of %llu MiB; host pieces of %llu bytes; WRITE_BUFFER_SIZE %llu; "
              "READ_BUFFER_SIZE %llu\n",
              static_cast<unsigned long long>(o.sizeMiB), static_cast<unsigned long long>(o.piece),
              static_cast<unsigned long long>(o.writeBuffer),
              static_cast<unsigned long long>(o.readCache));

  int status = 0;
  const std::string image = "bench-image";
  auto t = Clock::now();
  if (!plugin.write(image, data, o.piece)) {
    std::fprintf(stderr, "image_bench: plug-in write: %s\n", plugin.error().c_str());
    return 1;
  }
  const double pluginWrite = seconds(t);
  std::vector<unsigned char> back(size);
  t = Clock::now();
  if (!plugin.read(image, back, o.piece)) {
    std::fprintf(stderr, "image_bench: plug-in read: %s\n", plugin.error().c_str());
    return 1;
  }
  const double pluginRead = seconds(t);
  if (sha256(back.data(), back.size()) != digest) {
    std::fprintf(stderr, "image_bench: the plug-in read back other bytes\n");
    status = 1;
  }

  RawCurl raw;
  if (!raw.login(*env)) {
    std::fprintf(stderr, "image_bench: plain libcurl login failed\n");
    return 1;
  }
  t = Clock::now();
  for (uint64_t at = 0, n = 0; at < size; at += o.rawObject, ++n) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(o.rawObject, size - at));
    if (!raw.put(container, "raw/" + std::to_string(n), data.data() + at, len)) {
      std::fprintf(stderr, "image_bench: plain libcurl PUT failed\n");
      return 1;
    }
  }
  const double rawWrite = seconds(t);
  std::fill(back.begin(), back.end(), 0);
  t = Clock::now();
  for (uint64_t at = 0, n = 0; at < size; at += o.rawObject, ++n) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(o.rawObject, size - at));
    if (!raw.get(container, "raw/" + std::to_string(n), back.data() + at, len)) {
      std::fprintf(stderr, "image_bench: plain libcurl GET failed\n");
      return 1;
    }
  }
  const double rawRead = seconds(t);
  if (sha256(back.data(), back.size()) != digest) {
    std::fprintf(stderr, "image_bench: plain libcurl read back other bytes\n");
    status = 1;
  }

  std::printf("%-8s %14s %14s %8s\n", "", "plug-in MB/s", "libcurl MB/s", "ratio");
  std::printf("%-8s %14.1f %14.1f %8.2f\n", "write", mbps(size, pluginWrite), mbps(size, rawWrite),
              rawWrite > 0 ? rawWrite / pluginWrite : 0);
  std::printf("%-8s %14.1f %14.1f %8.2f\n", "read", mbps(size, pluginRead), mbps(size, rawRead),
              rawRead > 0 ? rawRead / pluginRead : 0);
  std::printf("(ratio = plug-in speed / libcurl speed)\n");

  plugin.remove(image);
  nimbtest::StoreInspector inspector;
  if (inspector.ok()) inspector.removeContainer(container);
  return status;
}
