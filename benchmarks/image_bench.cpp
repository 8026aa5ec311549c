// image_bench: one measurement of the plug-in or of plain libcurl on the local
// store, for scripts/bench.sh (which runs each one in its own process, several
// times, and takes the medians). Every run prints its figures as lines
//
//   RESULT <name> <value>
//
// and a value "n/a" (with a RESULT <name>_why line) for what could not be
// measured, such as a configuration the plug-in refuses. MB/s are 10^6 bytes
// per second of image data; CPU seconds are user + system of this process
// (every thread of it).
//
//   image_bench plugin [--size-mib 1024] [--piece 1048576] [--write-conf K=V]...
//                      [--read-conf K=V]... [--proxy-port P]
//       backup of one image in host pieces and restore of it through the
//       entry-point tables, each under its own configuration (nimbulon.conf)
//   image_bench curl [--size-mib 1024] [--object 10485760] [--connections 1]
//                    [--proxy-port P]
//       the same bytes as objects through plain libcurl, one kept-alive
//       connection per thread
//   image_bench rss [--images 0] [--size-mib 256] [--conf K=V]...
//       peak resident memory of a process that backs up and restores that
//       many images at once (one thread each); 0: the idle process
//   image_bench small
//       requests and connections of the small operations, counted by a TLS
//       front of the store
//   image_bench file --size-mib 1024 --out PATH
//       the image bytes as a file (for the other tools)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <openssl/evp.h>

#include "tests/support/HostLoader.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreFront.h"
#include "tests/support/StoreInspector.h"

namespace {

using Clock = std::chrono::steady_clock;
// The status that PluginSession::open singles out: stspi_open_server returning it sets the refused
// flag, and the runs then print "n/a" with a reason. Another nonzero status is an ordinary error
// and fails the run.
constexpr sts_err_t kConfigRefused = 2060022;

// Clock is the steady clock, so a change of the system time during a run cannot distort the
// figure.
double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Counts from the start of the process, so callers take two readings and subtract. RUSAGE_SELF
// includes the threads the plug-in starts itself. A time of 2 s and 500000 us adds 2.5.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// Peak and current resident set of this process, in KiB.
uint64_t statusKiB(const char* field) {
  // A line looks like "VmHWM:     1234 kB". The field name must include its colon; strtoull then
  // skips the blanks and stops at the unit, giving 1234. A field that is not found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
  }
  return 0;
}

void result(const std::string& name, double value) {
  std::printf("RESULT %s %.6f\n", name.c_str(), value);
  // Standard output is buffered in blocks when it goes to a pipe. Flushing after each figure keeps
  // those already measured if the process ends abnormally later.
  std::fflush(stdout);
}
void unavailable(const std::string& name, const std::string& why) {
  std::printf("RESULT %s n/a\nRESULT %s_why %s\n", name.c_str(), name.c_str(), why.c_str());
  std::fflush(stdout);
}

// Returns the digest as 64 lower-case hex digits. The runs compare such strings, so they need not
// keep a second copy of the image to check a restore.
std::string sha256(const unsigned char* data, size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), data, n);
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string out;
  static const char* hex = "0123456789abcdef";
  // The high half of the byte comes first: 0xAF gives "af".
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The image bytes: the same pseudo-random stream in every run and tool.
std::vector<unsigned char> imageBytes(uint64_t size) {
  std::vector<unsigned char> data(size);
  // The C++ standard fixes the sequence of mt19937_64 for a given seed, so the constant seed makes
  // separate processes produce equal bytes. Changing it changes the digest that runFile prints.
  std::mt19937_64 rng(1);
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  // The tail takes one draw per byte: a size of 10 is one 8-byte word and two single bytes. The
  // callers here ask for whole MiB, which leaves no tail.
  for (; i < data.size(); ++i) data[i] = static_cast<unsigned char>(rng());
  return data;
}

// Builds the text of nimbulon.conf: the section line, the caller's KEY=value lines, then the proxy
// keys. Port 0 means no proxy, so no lines and port 0 give just the section line, which is how the
// runs ask for the defaults.
std::string configText(const std::vector<std::string>& lines, uint16_t proxyPort) {
  std::string text = "[NIMB]\n";
  for (const std::string& l : lines) text += l + "\n";
  if (proxyPort != 0) {
    text += "PROXY_TYPE=HTTP\nPROXY_IP=127.0.0.1\nPROXY_PORT=" + std::to_string(proxyPort) + "\n";
  }
  return text;
}

// Names a configuration in the reason of an "n/a" figure: {"A=1", "B=2"} gives "A=1,B=2".
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += (s.empty() ? "" : ",") + l;
  return s.empty() ? "defaults" : s;
}

// Opening at the end makes tellg the size. A file that cannot be opened counts as 0 bytes, so a
// log that does not exist yet is later read from its start.
uint64_t fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<uint64_t>(in.tellg()) : 0;
}

// The bytes of a file from `from` on (only those: the log of a long run is
// large, and reading it whole would count in the peak memory measured).
std::string readFrom(const std::string& path, uint64_t from) {
  // A missing file and a file with nothing after the offset both give an empty string, which
  // open() takes as "no key was ignored".
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- the plug-in, driven through its tables as a host drives it ---

class PluginSession {
 public:
  // The log of this process (NIMBULON_LOG), to tell an ignored key from a
  // taken one.
  explicit PluginSession(std::string logPath) : logPath_(std::move(logPath)) {}

  // The handles are closed in the destructor's body, while loader_, through which the close calls
  // go, is still alive as a member.
  ~PluginSession() { closeServer(); }

  // Has to succeed before open() is called. The steps run in order and stop at the first that
  // fails, leaving its reason in error().
  bool load(const std::string& caFile) {
    if (!loader_.loaded()) return fail("plug-in not loaded: " + loader_.error());
    if (loader_.registerAt(11) != 0) return fail("registration failed");
    if (!loader_.installCa(caFile)) return fail("CA not installed");
    return true;
  }

  // Opens the server under this configuration and the storage unit. A
  // configuration the plug-in refuses, or one with a key it ignores, is
  // "refused" (no server stays open).
  bool open(const std::string& config, const std::string& serverName, const std::string& user,
            const std::string& key, const std::string& container, bool* refused) {
    *refused = false;
    // The configuration is written before the server is opened, so that the open takes place under
    // it. The log's size is noted at the same point: searching from there finds messages of this
    // open alone, not an ignored key reported by an earlier one.
    loader_.writeConfig(config);
    const uint64_t logBefore = fileSize(logPath_);
    const sts_cred_v7_t cred = nimbtest::makeCredentials(user, key);
    sts_err_t rv = loader_.entry<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
        nimbtest::testSession(), serverName.c_str(), &cred, nullptr, &server_);
    if (rv == kConfigRefused) {
      *refused = true;
      // Clearing the handle keeps closeServer() and the destructor from closing a server that was
      // never opened.
      server_ = nullptr;
      return fail("the plug-in refuses the configuration");
    }
    if (rv != 0) {
      server_ = nullptr;
      return fail("stspi_open_server returned " + std::to_string(rv));
    }
    // An ignored key does not fail the open; the log alone tells. Without this search a run would
    // publish figures under a setting that had no effect.
    const std::string fresh = readFrom(logPath_, logBefore);
    const size_t unknown = fresh.find("unknown configuration key ");
    if (unknown != std::string::npos) {
      *refused = true;
      // The server did open in this case, so it is closed here to keep the promise that a refused
      // configuration leaves none open.
      closeServer();
      // 26 is the length of "unknown configuration key ", so "unknown configuration key FOO in
      // ..." yields "FOO". If " in " is absent, end is npos and substr takes the rest of the text.
      const size_t end = fresh.find(" in ", unknown);
      return fail("the plug-in ignores " + fresh.substr(unknown + 26, end - unknown - 26));
    }
    sts_lsu_def_v11_t def;
    // Zeroing the structure and copying at most sizeof - 1 characters keeps the name terminated,
    // as strncpy adds no terminator when the source fills the space. A longer name is cut.
    std::memset(&def, 0, sizeof(def));
    std::strncpy(def.name, container.c_str(), sizeof(def.name) - 1);
    rv = loader_.lsuEntry<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server_, &def, &lsu_);
    // The server stays open after this failure, with refused still false; closeServer() or the
    // destructor closes it.
    if (rv != 0) return fail("stspi_create_lsu_v11 returned " + std::to_string(rv));
    return true;
  }

  // The storage unit goes before the server it was created on. Clearing both handles makes a
  // second call do nothing, so an explicit close followed by the destructor is fine. Call it
  // before another open(), which overwrites the handles.
  void closeServer() {
    if (lsu_) loader_.lsuEntry<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(lsu_);
    if (server_) loader_.entry<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(server_);
    lsu_ = nullptr;
    server_ = nullptr;
  }

  // Creating, opening, describing and deleting an image all build its definition here. The date is
  // a constant rather than the current time, so that a later call names the same image as the one
  // that created it.
  static sts_image_def_v10_t definition(const std::string& image) {
    sts_image_def_v10_t d;
    std::memset(&d, 0, sizeof(d));
    std::strncpy(d.basename, image.c_str(), sizeof(d.basename) - 1);
    std::strncpy(d.date, "1700000000", sizeof(d.date) - 1);
    std::strncpy(d.policy, "bench", sizeof(d.policy) - 1);
    return d;
  }

  // Writes `size` bytes in pieces; piece k is source[(k * piece) % source.size()...]
  // (the whole image when source holds it).
  bool write(const std::string& image, const unsigned char* source, uint64_t sourceSize,
             uint64_t size, uint64_t piece) {
    const sts_image_def_v10_t d = definition(image);
    sts_image_handle_t h = nullptr;
    sts_err_t rv =
        loader_.entry<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu_, &d, 0, &h);
    if (rv != 0) return fail("create returned " + std::to_string(rv));
    auto write = loader_.entry<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE);
    // The last piece is shorter when the size is no multiple of the piece: 1048576 bytes in pieces
    // of 700000 are writes of 700000 and 348576. With the 8 MiB source of runRss and 1 MiB pieces,
    // the write at 9 MiB takes the source from 1 MiB on.
    for (uint64_t at = 0; at < size; at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, size - at);
      const uint64_t from = at % sourceSize;
      uint64_t written = 0;
      rv = write(h, 0, source + from, std::min<uint64_t>(n, sourceSize - from), at, &written);
      // A short write fails the backup even if the status is 0, and the message then shows that 0.
      // The handle is closed before returning, with 0 as second argument where a finished image
      // passes 1.
      if (rv != 0 || written != std::min<uint64_t>(n, sourceSize - from)) {
        loader_.entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 0, 0);
        return fail("write returned " + std::to_string(rv));
      }
    }
    // The backup counts as done once the close has succeeded too. Callers time the whole method,
    // so creating and closing the image are part of backup_s.
    rv = loader_.entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0);
    if (rv != 0) return fail("close returned " + std::to_string(rv));
    return true;
  }

  // Reads `size` bytes in pieces into out (cyclically when out is smaller).
  bool read(const std::string& image, unsigned char* out, uint64_t outSize, uint64_t size,
            uint64_t piece) {
    const sts_image_def_v10_t d = definition(image);
    sts_image_handle_t h = nullptr;
    sts_err_t rv = loader_.entry<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(
        lsu_, &d, STS_OPEN_READ, &h);
    if (rv != 0) return fail("open returned " + std::to_string(rv));
    auto read = loader_.entry<stspi_read_image_fn>(STS_SLOT_READ_IMAGE);
    for (uint64_t at = 0; at < size; at += piece) {
      // When out holds the whole image, as in runPlugin, from equals at. In runRss out is a single
      // piece, so from is 0 each time and every read overwrites the one before.
      const uint64_t from = at % outSize;
      const uint64_t n = std::min({piece, size - at, outSize - from});
      uint64_t got = 0;
      rv = read(h, out + from, n, at, &got);
      // Fewer bytes than asked for are a failure, since each request already ends within the image
      // size and within out.
      if (rv != 0 || got != n) {
        loader_.entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0);
        return fail("read returned " + std::to_string(rv));
      }
    }
    loader_.entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0);
    return true;
  }

  // Makes an image with no data written between create and close. It returns the plug-in's status
  // rather than a bool, so that runSmall can print the code; error() is not set.
  sts_err_t createAndClose(const std::string& image) {
    const sts_image_def_v10_t d = definition(image);
    sts_image_handle_t h = nullptr;
    sts_err_t rv =
        loader_.entry<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu_, &d, 0, &h);
    if (rv != 0) return rv;
    return loader_.entry<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0);
  }

  // The properties are dropped: the caller wants the status and the requests that the lookup
  // causes.
  sts_err_t describe(const std::string& image) {
    const sts_image_def_v10_t d = definition(image);
    sts_image_info_v10_t info;
    std::memset(&info, 0, sizeof(info));
    return loader_.entry<stspi_get_image_prop_byname_v10_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME)(
        lsu_, &d, &info);
  }

  // Counts entries until the plug-in returns a nonzero status. The list handle is closed whatever
  // ended the loop, and a status other than the end of the list is passed on to the caller.
  sts_err_t list(size_t* images) {
    *images = 0;
    sts_image_list_handle_t list = nullptr;
    sts_err_t rv = loader_.entry<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST)(lsu_, 0, &list);
    if (rv != 0) return rv;
    for (;;) {
      sts_image_def_v10_t d;
      std::memset(&d, 0, sizeof d);
      rv = loader_.entry<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE)(list, &d);
      if (rv != 0) break;
      ++*images;
    }
    loader_.entry<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(list);
    return rv == 2060013 ? 0 : rv;  // the end of the list
  }

  // Does not set error(). Apart from the measured delete in runSmall, callers ignore the result,
  // as the removal is clean-up.
  bool remove(const std::string& image) {
    const sts_image_def_v10_t d = definition(image);
    return loader_.entry<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(lsu_, &d, 0) == 0;
  }

  const std::string& error() const { return error_; }

 private:
  // Returns false so that a caller can record the reason and leave in one statement.
  bool fail(const std::string& text) {
    error_ = text;
    return false;
  }
  std::string logPath_;
  nimbtest::HostLoader loader_;
  sts_server_handle_t server_ = nullptr;
  sts_lsu_handle_t lsu_ = nullptr;
  std::string error_;
};

// --- plain libcurl: one handle, so one kept-alive connection ---

struct Span {
  // A cursor over memory that it does not own: at counts the bytes already moved and never passes
  // size. The memory and the Span itself must outlive the transfer, which holds because put() and
  // get() return after curl_easy_perform has finished.
  unsigned char* data;
  size_t size;
  size_t at;
};

// libcurl calls this until it has the whole upload; a return of 0 means the end. A span of 100
// bytes read through a 64-byte buffer gives 64, then 36, then 0.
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
  // libcurl treats a count other than the one it passed in as a write error and aborts the
  // transfer. An oversized answer thus makes get() fail instead of running past the buffer.
  if (n > s->size - s->at) return 0;  // more than asked for: stop
  std::memcpy(s->data + s->at, in, n);
  s->at += n;
  return n;
}

// Claims the whole body as handled. Without a write callback libcurl would print the body to
// standard output, among the RESULT lines.
size_t ignore(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl passes one header line per call, line end included and without a terminating zero, hence
// the copy by length. login() strips the line ends.
size_t header(char* in, size_t size, size_t count, void* user) {
  auto* h = static_cast<std::vector<std::string>*>(user);
  h->emplace_back(in, size * count);
  return size * count;
}

// login() or sameLogin() must come before put(), get() and createContainer(), which need the
// storage URL and token. A libcurl easy handle must not be used by two threads at once, so the
// runs give each worker thread its own object.
class RawCurl {
 public:
  RawCurl() : curl_(curl_easy_init(), &curl_easy_cleanup) {}

  bool login(const nimbtest::StoreEnv& env, uint16_t proxyPort) {
    CURL* c = curl_.get();
    caFile_ = env.caFile;
    proxyPort_ = proxyPort;
    std::vector<std::string> headers;
    curl_slist* h = curl_slist_append(nullptr, ("X-Auth-User: " + env.user).c_str());
    h = curl_slist_append(h, ("X-Auth-Key: " + env.key).c_str());
    // common() reads caFile_ and proxyPort_, so both are set before this call.
    common(c);
    curl_easy_setopt(c, CURLOPT_URL, env.authUrl.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ignore);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    const CURLcode rc = curl_easy_perform(c);
    // libcurl keeps a pointer to the list rather than a copy, so the list is freed after the
    // transfer. The handle still holds the old pointer, which prepare() clears with its reset
    // before the next request.
    curl_slist_free_all(h);
    if (rc != CURLE_OK) return false;
    for (std::string line : headers) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      // Header names are compared without regard to case, as HTTP requires. The text after the
      // prefix is returned, so "X-Auth-Token: abc" gives "abc", and a line with another header
      // gives an empty string.
      auto value = [&](const char* name) {
        const size_t n = std::strlen(name);
        return strncasecmp(line.c_str(), name, n) == 0 ? line.substr(n) : std::string();
      };
      if (!value("X-Storage-Url: ").empty()) storageUrl_ = value("X-Storage-Url: ");
      if (!value("X-Auth-Token: ").empty()) token_ = value("X-Auth-Token: ");
    }
    // The HTTP status is not looked at: a rejected login shows by the missing storage URL or
    // token.
    return !storageUrl_.empty() && !token_.empty();
  }

  // Shares the login of another (the same token and storage URL).
  void sameLogin(const RawCurl& other) {
    // Copies the login but neither the buffer sizes nor the connection. This handle opens its own
    // connection at its first request.
    caFile_ = other.caFile_;
    proxyPort_ = other.proxyPort_;
    storageUrl_ = other.storageUrl_;
    token_ = other.token_;
  }

  // Uploads n bytes as one object and expects 201. CURLOPT_UPLOAD turns the request into a PUT,
  // and the size given in advance lets libcurl send a Content-Length.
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
    // A 200 with too few bytes is caught by the count, one with too many by take(), so true means
    // exactly n bytes arrived.
    return perform(200) && span.at == n;
  }

  // Checks the status itself because two are good: in the Swift API 201 is a new container and 202
  // one that already existed. The empty span makes supply() return 0 at once.
  bool createContainer(const std::string& container) {
    CURL* c = prepare(container, "");
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    Span span{nullptr, 0, 0};
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &supply);
    curl_easy_setopt(c, CURLOPT_READDATA, &span);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &ignore);
    if (curl_easy_perform(c) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status == 201 || status == 202;
  }

 private:
  // Options that each request needs again, because the reset in prepare() clears them. The public
  // buffer sizes are read here, so they must be set before the request they are meant for.
  void common(CURL* c) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    if (receiveBuffer_ != 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, receiveBuffer_);
    if (sendBuffer_ != 0) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, sendBuffer_);
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (proxyPort_ != 0) {
      curl_easy_setopt(c, CURLOPT_PROXY, ("http://127.0.0.1:" + std::to_string(proxyPort_)).c_str());
      // Makes libcurl send CONNECT for any URL, so the proxy passes bytes through and TLS ends at
      // the store.
      curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
  }
  CURL* prepare(const std::string& container, const std::string& object) {
    CURL* c = curl_.get();
    curl_easy_reset(c);  // keeps the connection
    // An empty object name addresses the container itself: "<storage URL>/c", against "<storage
    // URL>/c/raw/0" for the object "raw/0".
    url_ = storageUrl_ + "/" + container + (object.empty() ? "" : "/" + object);
    // This frees the previous request's list, so it has to follow the reset, which drops the
    // handle's pointer to it. The new list is a member because it must live until the transfer is
    // over.
    headers_.reset(curl_slist_append(nullptr, ("X-Auth-Token: " + token_).c_str()));
    common(c);
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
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
  uint16_t proxyPort_ = 0;

 public:
  long receiveBuffer_ = 0;  // CURLOPT_BUFFERSIZE (0: libcurl's default)
  long sendBuffer_ = 0;     // CURLOPT_UPLOAD_BUFFERSIZE

 private:
  std::string storageUrl_;
  std::string token_;
  std::string url_;
};

// Runs job(i) for i in [0, count) on `threads` threads; false when any failed.
bool parallel(size_t count, unsigned threads, const std::function<bool(size_t, unsigned)>& job) {
  // The shared counter hands out each index once, so a quick thread takes more jobs than a slow
  // one. With 3 jobs and 16 threads, at least 13 threads leave without any.
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference, which
    // holds since the threads are joined before the function returns. Jobs use t to pick a RawCurl
    // that no other thread touches.
    pool.emplace_back([&, t] {
      // ok is tested before an index is drawn: after a failure no new job starts, but those
      // already running finish.
      for (size_t i; ok && (i = next++) < count;) {
        if (!job(i, t)) ok = false;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  return ok;
}

// Exits with 2 when the environment is not set up, against 1 for a run that failed.
const nimbtest::StoreEnv* storeOrExit() {
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  if (!env) {
    std::fprintf(stderr, "image_bench: no local store (run it under scripts/with-store.sh)\n");
    std::exit(2);
  }
  return env;
}

// PluginSession::open() reads the log back to find ignored keys, so it has to be a real file. An
// unset variable and "-" both end the process.
std::string logPathFromEnv() {
  const char* p = std::getenv("NIMBULON_LOG");
  if (p == nullptr || std::strcmp(p, "-") == 0) {
    std::fprintf(stderr, "image_bench: set NIMBULON_LOG to a file\n");
    std::exit(2);
  }
  return p;
}

// --- the runs ---

struct PluginOptions {
  uint64_t sizeMiB = 1024;
  uint64_t piece = 1048576;
  std::vector<std::string> writeConf;
  std::vector<std::string> readConf;
  uint16_t proxyPort = 0;
};

// Backs up under one configuration, closes the server, reopens it under the other and restores,
// then compares digests. A refused configuration gives an "n/a" figure without failing the run,
// and the other half is still measured.
int runPlugin(const PluginOptions& o) {
  const nimbtest::StoreEnv* env = storeOrExit();
  const uint64_t size = o.sizeMiB << 20;
  std::vector<unsigned char> data = imageBytes(size);
  const std::string digest = sha256(data.data(), data.size());
  const std::string container = nimbtest::uniqueName("bench");
  const std::string image = "bench-image";

  PluginSession plugin(logPathFromEnv());
  if (!plugin.load(env->caFile)) {
    std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
    return 1;
  }
  int status = 0;
  bool refused = false;
  // Backup under the write configuration; when the plug-in refuses it, the
  // image is written untimed with the defaults so that the restore can run.
  if (plugin.open(configText(o.writeConf, o.proxyPort), env->serverName, env->user, env->key,
                  container, &refused)) {
    // The clocks start after the open, so loading the plug-in, opening the server and creating the
    // storage unit are not in the figures.
    const double cpu = cpuSeconds();
    const auto t = Clock::now();
    if (!plugin.write(image, data.data(), size, size, o.piece)) {
      std::fprintf(stderr, "image_bench: backup: %s\n", plugin.error().c_str());
      return 1;
    }
    result("backup_s", seconds(t));
    result("backup_cpu_s", cpuSeconds() - cpu);
  } else if (refused) {
    unavailable("backup_s", plugin.error() + " (" + joined(o.writeConf) + ")");
    // The empty list asks for the defaults but keeps the proxy. If even this open or write fails
    // there is nothing to restore, and the run ends with 1.
    if (!plugin.open(configText({}, o.proxyPort), env->serverName, env->user, env->key,
                     container, &refused) ||
        !plugin.write(image, data.data(), size, size, o.piece)) {
      std::fprintf(stderr, "image_bench: untimed backup: %s\n", plugin.error().c_str());
      return 1;
    }
  } else {
    std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
    return 1;
  }
  plugin.closeServer();

  // The vector is zeroed here, so its memory is already in use when the clock starts and the
  // restore is not charged for first touching it.
  std::vector<unsigned char> back(size);
  if (plugin.open(configText(o.readConf, o.proxyPort), env->serverName, env->user, env->key,
                  container, &refused)) {
    const double cpu = cpuSeconds();
    const auto t = Clock::now();
    if (!plugin.read(image, back.data(), size, size, o.piece)) {
      std::fprintf(stderr, "image_bench: restore: %s\n", plugin.error().c_str());
      status = 1;
    } else {
      // The figures are taken before the digest, whose CPU time would otherwise count as restore
      // work. They are therefore printed even when the bytes turn out to differ, and the exit
      // status tells.
      result("restore_s", seconds(t));
      result("restore_cpu_s", cpuSeconds() - cpu);
      if (sha256(back.data(), back.size()) != digest) {
        std::fprintf(stderr, "image_bench: the plug-in read back other bytes\n");
        status = 1;
      }
    }
    plugin.remove(image);
  } else if (refused) {
    unavailable("restore_s", plugin.error() + " (" + joined(o.readConf) + ")");
    // The restore was refused and no server is open, so a session with the defaults is opened just
    // to delete the image.
    if (plugin.open(configText({}, o.proxyPort), env->serverName, env->user, env->key, container,
                    &refused)) {
      plugin.remove(image);
    }
  } else {
    std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
    status = 1;
  }
  plugin.closeServer();
  nimbtest::StoreInspector inspector;
  if (inspector.ok()) inspector.removeContainer(container);
  return status;
}

struct CurlOptions {
  uint64_t sizeMiB = 1024;
  uint64_t object = 10485760;
  unsigned connections = 1;
  uint16_t proxyPort = 0;
  long receiveBuffer = 0;
  long sendBuffer = 0;
};

int runCurl(const CurlOptions& o) {
  const nimbtest::StoreEnv* env = storeOrExit();
  const uint64_t size = o.sizeMiB << 20;
  std::vector<unsigned char> data = imageBytes(size);
  const std::string digest = sha256(data.data(), data.size());
  const std::string container = nimbtest::uniqueName("bench-raw");
  std::vector<std::unique_ptr<RawCurl>> curls;
  // The buffer sizes are set before login(), as its call of common() already applies them.
  for (unsigned i = 0; i < o.connections; ++i) {
    curls.emplace_back(new RawCurl);
    curls.back()->receiveBuffer_ = o.receiveBuffer;
    curls.back()->sendBuffer_ = o.sendBuffer;
  }
  if (!curls[0]->login(*env, o.proxyPort) || !curls[0]->createContainer(container)) {
    std::fprintf(stderr, "image_bench: plain libcurl login failed\n");
    return 1;
  }
  // One login serves all handles. The others have not connected yet, so their connection set-up
  // falls into the timed PUT phase, while the GET phase can reuse those connections.
  for (unsigned i = 1; i < o.connections; ++i) curls[i]->sameLogin(*curls[0]);
  // Rounds up so that a shorter last object takes the remainder: 1024 MiB in objects of 10 MiB are
  // 103 objects, and the one with i = 102 starts at 1020 MiB and holds 4 MiB.
  const size_t objects = (size + o.object - 1) / o.object;
  auto span = [&](size_t i) {
    return std::make_pair(i * o.object, std::min<uint64_t>(o.object, size - i * o.object));
  };

  double cpu = cpuSeconds();
  auto t = Clock::now();
  // There are as many threads as handles, so th is a valid index and no handle is shared.
  if (!parallel(objects, o.connections, [&](size_t i, unsigned th) {
        const auto s = span(i);
        return curls[th]->put(container, "raw/" + std::to_string(i), data.data() + s.first,
                              s.second);
      })) {
    std::fprintf(stderr, "image_bench: plain libcurl PUT failed\n");
    return 1;
  }
  result("backup_s", seconds(t));
  result("backup_cpu_s", cpuSeconds() - cpu);

  std::vector<unsigned char> back(size);
  cpu = cpuSeconds();
  t = Clock::now();
  // The slices of different objects do not overlap, so the threads fill back without a lock.
  if (!parallel(objects, o.connections, [&](size_t i, unsigned th) {
        const auto s = span(i);
        return curls[th]->get(container, "raw/" + std::to_string(i), back.data() + s.first,
                              s.second);
      })) {
    std::fprintf(stderr, "image_bench: plain libcurl GET failed\n");
    return 1;
  }
  result("restore_s", seconds(t));
  result("restore_cpu_s", cpuSeconds() - cpu);
  int status = 0;
  if (sha256(back.data(), back.size()) != digest) {
    std::fprintf(stderr, "image_bench: plain libcurl read back other bytes\n");
    status = 1;
  }
  nimbtest::StoreInspector inspector;
  if (inspector.ok()) inspector.removeContainer(container);
  return status;
}

struct RssOptions {
  unsigned images = 0;
  uint64_t sizeMiB = 256;
  // The rss command has no option for this, so its pieces are 1 MiB. The 8 MiB source is a
  // multiple of that, and no piece runs over its end.
  uint64_t piece = 1048576;
  std::vector<std::string> conf;
};

// The pieces come from one 8 MiB source, so the image bytes themselves take
// no memory beyond it; the idle run holds the same source and read buffers.
int runRss(const RssOptions& o) {
  const nimbtest::StoreEnv* env = storeOrExit();
  // 8u << 20 is 8388608 bytes, allocated in the idle run as well.
  std::vector<unsigned char> source = imageBytes(8u << 20);
  // The host's read buffers: as many in every run (the idle one included),
  // so that the peaks differ by the plug-in's memory only.
  std::vector<std::vector<unsigned char>> sinks(std::max(8u, o.images),
                                                std::vector<unsigned char>(o.piece, 1));
  const std::string container = nimbtest::uniqueName("bench-rss");
  PluginSession plugin(logPathFromEnv());
  bool refused = false;
  if (!plugin.load(env->caFile) ||
      !plugin.open(configText(o.conf, 0), env->serverName, env->user, env->key, container,
                   &refused)) {
    // refused stays false when load() fails, so that case goes to the error below. A refusal is a
    // result in itself and exits with 0.
    if (refused) {
      unavailable("peak_rss_kib", plugin.error() + " (" + joined(o.conf) + ")");
      return 0;
    }
    std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
    return 1;
  }
  const uint64_t size = o.sizeMiB << 20;
  int status = 0;
  if (o.images > 0) {
    // As many threads as images share one session. A job writes and closes its image before
    // reading it back, and its own sink, chosen by i, keeps jobs from overwriting each other's
    // data.
    if (!parallel(o.images, o.images, [&](size_t i, unsigned) {
          const std::string image = "rss-" + std::to_string(i);
          return plugin.write(image, source.data(), source.size(), size, o.piece) &&
                 plugin.read(image, sinks[i].data(), sinks[i].size(), size, o.piece);
        })) {
      std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
      status = 1;
    }
  }
  // VmHWM is the highest resident size so far, so it still shows the peak after the images are
  // closed. It is read before the clean-up, which therefore cannot raise it.
  result("peak_rss_kib", static_cast<double>(statusKiB("VmHWM:")));
  for (unsigned i = 0; i < o.images; ++i) plugin.remove("rss-" + std::to_string(i));
  plugin.closeServer();
  nimbtest::StoreInspector inspector;
  if (inspector.ok()) inspector.removeContainer(container);
  return status;
}

// The small operations through the front: each one's requests (method and
// path, printed as REQUEST lines), and the connections they came on.
int runSmall(unsigned fill) {
  const nimbtest::StoreEnv* env = storeOrExit();
  const std::string container = nimbtest::uniqueName("bench-small");
  // The storage unit's other objects, put straight into the store.
  {
    // These requests go to the store directly and before the front exists, so they are not
    // counted. The handles and their connections end with this block.
    RawCurl first;
    if (!first.login(*env, 0) || !first.createContainer(container)) {
      std::fprintf(stderr, "image_bench: plain libcurl login failed\n");
      return 1;
    }
    std::vector<std::unique_ptr<RawCurl>> curls;
    for (unsigned i = 0; i < 16; ++i) {
      curls.emplace_back(new RawCurl);
      curls.back()->sameLogin(first);
    }
    // The filler objects are empty: this byte gives put() a valid pointer, and with size 0 nothing
    // is read from it.
    unsigned char none = 0;
    if (!parallel(fill, 16, [&](size_t i, unsigned th) {
          return curls[th]->put(container, "other/" + std::to_string(i), &none, 0);
        })) {
      std::fprintf(stderr, "image_bench: filling the storage unit failed\n");
      return 1;
    }
  }

  nimbtest::StoreFront front(*env, {true});
  if (!front.error().empty()) {
    std::fprintf(stderr, "image_bench: front: %s\n", front.error().c_str());
    return 1;
  }
  PluginSession plugin(logPathFromEnv());
  bool refused = false;
  // The plug-in gets the CA bundle and server name of the front instead of the store's own, which
  // leads its requests through the front.
  if (!plugin.load(front.caBundle()) ||
      !plugin.open(configText({"WRITE_BUFFER_SIZE=1048576"}, 0), front.serverName(), env->user,
                   env->key, container, &refused)) {
    std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
    return 1;
  }
  std::vector<unsigned char> source = imageBytes(1u << 20);
  // 100u << 20 bytes in pieces of 1 MiB are 100 writes, each taking the whole source again since
  // at % 1 MiB is 0. The last measurement deletes this image.
  if (!plugin.write("hundred", source.data(), source.size(), 100u << 20, 1u << 20)) {
    std::fprintf(stderr, "image_bench: %s\n", plugin.error().c_str());
    return 1;
  }
  // The highest connection number before the measurements is the baseline. Connections made while
  // opening the server or writing the image thus do not count as new.
  size_t connectionsSeen = 0;
  for (const nimbtest::ReceivedRequest& r : front.requests())
    connectionsSeen = std::max(connectionsSeen, r.connection);

  int status = 0;
  // Clears the front's record, runs one operation and reports what arrived. A failed operation
  // still prints its figures but makes the exit status 1. It also raises connectionsSeen, so the
  // caller must save the old value first and call newConnections afterwards.
  auto measure = [&](const std::string& name, const std::function<sts_err_t()>& op) {
    front.resetRequests();
    const sts_err_t rv = op();
    if (rv != 0) {
      std::fprintf(stderr, "image_bench: %s returned %d\n", name.c_str(), rv);
      status = 1;
    }
    std::set<size_t> used;
    for (const nimbtest::ReceivedRequest& r : front.requests()) {
      std::printf("REQUEST %s %s %s\n", name.c_str(), r.method.c_str(), r.target.c_str());
      // The set counts each connection once, including kept-alive ones opened by earlier
      // operations; newConnections reports the new ones separately.
      used.insert(r.connection);
      connectionsSeen = std::max(connectionsSeen, r.connection);
    }
    result(name + "_requests", static_cast<double>(front.requestCount()));
    result(name + "_connections", static_cast<double>(used.size()));
  };
  // New connections are counted by the connection numbers the front gives.
  auto newConnections = [&](const std::string& name, size_t before) {
    // With 5 as the highest number before and 7 after, the operation opened 2 connections.
    result(name + "_new_connections", static_cast<double>(connectionsSeen - before));
  };
  // The order of the steps matters: the lookup needs the image "empty" that the first step
  // creates, and the listing runs while both images still exist.
  size_t before = connectionsSeen;
  measure("create_close_empty", [&] { return plugin.createAndClose("empty"); });
  newConnections("create_close_empty", before);
  before = connectionsSeen;
  measure("property_lookup", [&] { return plugin.describe("empty"); });
  newConnections("property_lookup", before);
  before = connectionsSeen;
  size_t images = 0;
  measure("list_images", [&] { return plugin.list(&images); });
  newConnections("list_images", before);
  result("list_images_listed", static_cast<double>(images));
  before = connectionsSeen;
  // Turns the bool of remove() into the status that measure() expects, 0 for success.
  measure("delete_100_object_image", [&] { return plugin.remove("hundred") ? 0 : 1; });
  newConnections("delete_100_object_image", before);
  plugin.remove("empty");
  plugin.closeServer();
  // The other objects stay: removing them one by one takes minutes, and the
  // store of scripts/with-store.sh is thrown away at its end.
  return status;
}

int runFile(uint64_t sizeMiB, const std::string& out) {
  std::vector<unsigned char> data = imageBytes(sizeMiB << 20);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing before the test flushes the buffer, so a full disk shows up in f as well. An open that
  // failed has already set the same error state.
  f.close();
  if (!f) {
    std::fprintf(stderr, "image_bench: cannot write %s\n", out.c_str());
    return 1;
  }
  // Prints the bare digest, without a RESULT prefix, and only after the file has been written
  // completely.
  std::printf("%s\n", sha256(data.data(), data.size()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"One measurement of the plug-in or of plain libcurl on the local store"};
  // Exactly one subcommand is required, which is why main can end with runFile without testing for
  // it.
  app.require_subcommand(1);

  PluginOptions po;
  CLI::App* plugin = app.add_subcommand("plugin", "backup and restore through the plug-in");
  plugin->add_option("--size-mib", po.sizeMiB, "image size in MiB")->check(CLI::Range(1, 65536));
  plugin->add_option("--piece", po.piece, "bytes per host write or read call")
      ->check(CLI::Range(1, 1 << 30));
  plugin->add_option("--write-conf", po.writeConf, "KEY=value line of the backup's nimbulon.conf");
  plugin->add_option("--read-conf", po.readConf, "KEY=value line of the restore's nimbulon.conf");
  plugin->add_option("--proxy-port", po.proxyPort, "HTTP CONNECT proxy on 127.0.0.1");

  CurlOptions co;
  CLI::App* curl = app.add_subcommand("curl", "the same bytes through plain libcurl");
  curl->add_option("--size-mib", co.sizeMiB, "bytes in MiB")->check(CLI::Range(1, 65536));
  curl->add_option("--object", co.object, "object size")->check(CLI::Range(1, 1 << 30));
  curl->add_option("--connections", co.connections, "parallel connections")
      ->check(CLI::Range(1, 64));
  curl->add_option("--proxy-port", co.proxyPort, "HTTP CONNECT proxy on 127.0.0.1");
  curl->add_option("--receive-buffer", co.receiveBuffer, "CURLOPT_BUFFERSIZE (0: default)");
  curl->add_option("--send-buffer", co.sendBuffer, "CURLOPT_UPLOAD_BUFFERSIZE (0: default)");

  RssOptions ro;
  CLI::App* rss = app.add_subcommand("rss", "peak resident memory of the process");
  rss->add_option("--images", ro.images, "images at once, one thread each (0: idle)")
      ->check(CLI::Range(0, 64));
  rss->add_option("--size-mib", ro.sizeMiB, "size of each image in MiB")
      ->check(CLI::Range(1, 65536));
  rss->add_option("--conf", ro.conf, "KEY=value line of nimbulon.conf");

  unsigned fill = 20000;
  CLI::App* small = app.add_subcommand("small", "requests of the small operations");
  small->add_option("--objects", fill, "other objects in the storage unit")
      ->check(CLI::Range(0, 1000000));

  uint64_t fileMiB = 1024;
  std::string fileOut;
  CLI::App* file = app.add_subcommand("file", "write the image bytes to a file");
  file->add_option("--size-mib", fileMiB, "size in MiB")->check(CLI::Range(1, 65536));
  file->add_option("--out", fileOut, "path")->required();

  CLI11_PARSE(app, argc, argv);
  // Runs after parsing, so a usage error never gets here, and before any worker thread starts,
  // because older libcurl versions do not allow this call alongside other threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The dereference matters: an App converts to true when its subcommand was given, while the
  // pointer itself is never null.
  if (*plugin) return runPlugin(po);
  if (*curl) return runCurl(co);
  if (*rss) return runRss(ro);
  if (*small) return runSmall(fill);
  return runFile(fileMiB, fileOut);
}
