// No secret reaches a file: a whole session with libcurl's trace on (a
// refused login with a wrong key, the login, a backup and a restore, an
// expired token and a fresh login, every store token invalidated and another
// fresh login, all through the HTTP proxy), and then every file the run
// wrote is searched for the key, the tokens and their encoded forms. Runs
// alone (RUN_SERIAL): it invalidates the store's tokens.
//
// Under the keystone kinds of the store the same search covers the
// version-3 secrets: a traced session with the user's password and one with
// the application credential (each with a refused login first) are searched
// for the password, the credential's secret and every fernet token (which
// all begin "gAAAAA", so those the plug-in alone saw are found too).
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Log.h"
#include "tests/common/TempDir.h"
#include "tests/engine/EngineFixture.h"
#include "tests/frontend/FrontendTestSupport.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreFront.h"

namespace {

using enginetest::Host;
namespace calls = enginetest::calls;

std::string base64(const std::string& text) {
  std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

std::string hex(const std::string& text, const char* digits) {
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string percentEncoded(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

// A secret in the forms in which it could be written: as it is,
// percent-encoded, base64 (also without its padding), hexadecimal.
std::vector<std::string> formsOf(const std::string& secret) {
  std::string b64 = base64(secret);
  std::string unpadded = b64.substr(0, b64.find('='));
  std::vector<std::string> forms = {secret, percentEncoded(secret), b64, unpadded,
                                    hex(secret, "0123456789abcdef"),
                                    hex(secret, "0123456789ABCDEF")};
  std::set<std::string> unique(forms.begin(), forms.end());
  return std::vector<std::string>(unique.begin(), unique.end());
}

// Every regular file under a directory (symbolic links are not followed).
void filesUnder(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      filesUnder(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
  closedir(d);
}

size_t proxyConnects(const nimbtest::StoreEnv& env) {
  return fetest::countOf(fetest::readFile(env.storeDir + "/log/tinyproxy.log"), "CONNECT");
}

std::string variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

std::string keystone(const char* suffix) {
  return variable(std::string("NIMBULON_TEST_KEYSTONE_") + suffix);
}

bool keystoneKind() {
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  return env != nullptr && env->isKeystone();
}

// The plug-in's log, and whatever else it puts in TMPDIR, go to the run's own
// directory (its log to the default place there: nimbulon.log).
void useRunDirectory(const commontest::TempDir& run) {
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(0, setenv("TMPDIR", run.path().c_str(), 1));
  ASSERT_EQ(0, unsetenv("NIMBULON_LOG"));
  Nimbulon::Common::Log::reopen();
}

// The configuration lines of an HTTP proxy "host:port"; empty for a text
// without a port.
std::string proxyLines(const std::string& proxy) {
  const std::string::size_type colon = proxy.rfind(':');
  if (colon == std::string::npos) return "";
  return "PROXY_TYPE=HTTP\nPROXY_IP=" + proxy.substr(0, colon) + "\nPROXY_PORT=" +
         proxy.substr(colon + 1) + "\n";
}

using Labelled = std::vector<std::pair<std::string, std::string>>;  // label, text

// Every form of a secret (nothing for an empty one), under its label.
void addForms(Labelled& secrets, const std::string& label, const std::string& secret) {
  if (secret.empty()) return;
  for (const std::string& form : formsOf(secret)) secrets.emplace_back(label, form);
}

// One failure for each secret found in a text, with the text around it.
void expectNoSecretIn(const Labelled& texts, const Labelled& secrets) {
  for (const auto& t : texts) {
    for (const auto& s : secrets) {
      const std::string::size_type at = t.second.find(s.second);
      EXPECT_EQ(std::string::npos, at)
          << s.first << " (as \"" << s.second << "\") is in " << t.first << ": ..."
          << t.second.substr(at == std::string::npos ? 0 : (at > 80 ? at - 80 : 0), 200);
    }
  }
}

// Every file the plug-in may have written: under the run's own TMPDIR and in
// the plug-in's directory (nimbulon.conf beside the library included), but
// not the copied libraries themselves.
Labelled writtenFiles(const std::string& runDir, const std::string& pluginDir) {
  std::vector<std::string> files;
  filesUnder(runDir, files);
  filesUnder(pluginDir, files);
  Labelled texts;  // where, content
  for (const std::string& f : files) {
    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".so") == 0) continue;
    texts.emplace_back(f, fetest::readFile(f));
  }
  return texts;
}

TEST(Secrets, AWholeTracedSessionLeavesNoKeyOrTokenInAnyFileItWrote) {
  NIMB_REQUIRE_STORE();
  const nimbtest::StoreEnv& env = *nimbtest::StoreEnv::get();
  // The front speaks version-1.0 logins only; the version-3 sessions of these
  // kinds are searched by SecretsV3 below, straight at the store.
  if (env.isKeystone()) GTEST_SKIP() << "a keystone store: see SecretsV3";
  // The run's own temporary directory: the log goes to its default place
  // there, and so does anything else the plug-in would put in TMPDIR.
  commontest::TempDir run;
  ASSERT_NO_FATAL_FAILURE(useRunDirectory(run));
  const std::string logPath = run.file("nimbulon.log");

  Host& host = Host::get();
  ASSERT_TRUE(host.ready()) << host.error();
  nimbtest::StoreFront front(env, {true});
  ASSERT_EQ("", front.error());
  ASSERT_TRUE(host.loader().installCa(front.caBundle()));
  const std::string proxy = proxyLines(env.proxy);
  ASSERT_FALSE(proxy.empty()) << env.proxy;
  host.loader().writeConfig("[NIMB]\nLOG_CURL=true\nWRITE_BUFFER_SIZE=1048576\n" + proxy);
  nimbtest::SleepRecorder waits;  // the refused logins are retried through it
  nimbtest::LogCapture log;
  const size_t connectsBefore = proxyConnects(env);
  fetest::StoreClient store(env);
  ASSERT_TRUE(store.login());
  std::set<std::string> storeTokens = {store.token()};

  auto openServer = host.v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER);
  auto closeServer = host.v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER);
  const std::string wrongKey = "wrong-Key-" + nimbtest::uniqueName("k");

  // A refused login.
  {
    const sts_cred_v7_t cred = nimbtest::makeCredentials(env.user, wrongKey);
    sts_server_handle_t refused = nullptr;
    EXPECT_EQ(STS_EAUTH, openServer(nimbtest::testSession(), front.serverName().c_str(), &cred,
                                    nullptr, &refused));
    if (refused != nullptr) closeServer(refused);
  }

  // The login, a backup, a restore after the token expired, and the
  // clean-up after every store token was invalidated.
  const sts_cred_v7_t cred = nimbtest::makeCredentials(env.user, env.key);
  sts_server_handle_t server = nullptr;
  ASSERT_EQ(0u, openServer(nimbtest::testSession(), front.serverName().c_str(), &cred, nullptr,
                           &server));
  const std::string container = nimbtest::uniqueName("secrets");
  const sts_lsu_def_v11_t def = enginetest::lsuDefinition(container);
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, host.lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server, &def, &lsu));
  const auto data = enginetest::randomBytes(enginetest::kWriteBuffer * 2 + 777, 11);
  const std::string image = "secret-image";
  {
    sts_image_handle_t h = nullptr;
    ASSERT_EQ(0u, calls::create(lsu, image, &h));
    uint64_t written = 0;
    EXPECT_EQ(0u, calls::write(h, data.data(), data.size(), 0, &written));
    EXPECT_EQ(data.size(), written);
    EXPECT_EQ(0u, calls::close(h, 1));
  }
  front.expireTokens();
  {
    sts_image_handle_t h = nullptr;
    ASSERT_EQ(0u, calls::open(lsu, image, STS_OPEN_READ, &h)) << log.all().substr(0, 8192);
    std::vector<unsigned char> back(data.size());
    uint64_t got = 0;
    EXPECT_EQ(0u, calls::read(h, back.data(), back.size(), 0, &got));
    EXPECT_EQ(data, back);
    EXPECT_EQ(0u, calls::close(h, 0));
  }
  // Every token the store handed out is dropped where the store keeps them in
  // a cache; a store whose tokens are signed has none, so the front refuses
  // its tokens once more instead.
  if (env.memcached.empty()) {
    front.expireTokens();
  } else {
    ASSERT_TRUE(nimbtest::flushTokens());
  }
  EXPECT_EQ(0u, calls::remove(lsu, image));
  EXPECT_EQ(0u, host.lsu<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU)(lsu));
  EXPECT_EQ(0u, closeServer(server));
  if (store.login()) storeTokens.insert(store.token());

  // The session did what it was meant to: traced, through the proxy, with
  // at least three logins that each got a token of their own.
  std::set<std::string> frontTokens;
  for (const nimbtest::ReceivedRequest& r : front.requests()) {
    for (const auto& h : r.headers) {
      if (strcasecmp(h.name.c_str(), "X-Auth-Token") == 0)
        frontTokens.insert(h.value);
    }
  }
  EXPECT_GE(frontTokens.size(), 2u) << "a fresh token after the expiry";
  EXPECT_GE(log.count("Credential is accepted by server"), 3u) << "login, after expiry, after flush";
  EXPECT_GT(proxyConnects(env), connectsBefore) << "the requests went through the proxy";
  const std::string logText = fetest::readFile(logPath);
  ASSERT_NE(std::string::npos, logText.find("> GET ")) << "the libcurl trace is in " << logPath;
  EXPECT_NE(std::string::npos, logText.find("X-Auth-Token: *HIDDEN*"));

  // The search.
  Labelled secrets;
  addForms(secrets, "the key", env.key);
  addForms(secrets, "the wrong key", wrongKey);
  addForms(secrets, "user:key", env.user + ":" + env.key);
  for (const std::string& t : frontTokens) addForms(secrets, "a token of the session", t);
  for (const std::string& t : storeTokens) addForms(secrets, "a token of the store", t);

  Labelled texts = writtenFiles(run.path(), host.loader().pluginDir());
  ASSERT_NE(texts.end(), std::find_if(texts.begin(), texts.end(), [&](const auto& t) {
              return t.first == logPath;
            }));
  texts.emplace_back("the log lines", log.all());
  expectNoSecretIn(texts, secrets);
  nimbtest::StoreInspector inspector;
  if (inspector.ok()) inspector.removeContainer(container);
}

// Where the first text that matches gAAAAA[A-Za-z0-9_=-]{20,} begins (the
// shape of every fernet token), or npos. A plain scan: std::regex recurses
// per character and a traced log runs to megabytes.
std::string::size_type fernetTokenAt(const std::string& text) {
  const std::string prefix = "gAAAAA";
  for (std::string::size_type at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    std::string::size_type end = at + prefix.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '_' || text[end] == '=' || text[end] == '-'))
      ++end;
    if (end - at - prefix.size() >= 20) return at;
  }
  return std::string::npos;
}

// A version-3 session: how it logs in, and which of the test variables are
// its user and its secret.
struct V3Session {
  const char* name;
  const char* method;   // the AUTH_METHOD line, or "" for the password
  const char* userVar;  // NIMBULON_TEST_KEYSTONE_<userVar>
  const char* keyVar;
};

void PrintTo(const V3Session& c, std::ostream* os) { *os << c.name; }

class SecretsV3 : public ::testing::TestWithParam<V3Session> {};

TEST_P(SecretsV3, ATracedSessionLeavesNoPasswordSecretOrTokenInAnyFileItWrote) {
  const V3Session& c = GetParam();
  if (keystone("URL").empty()) {
    if (keystoneKind()) FAIL() << "a keystone store without NIMBULON_TEST_KEYSTONE_URL";
    GTEST_SKIP() << "no identity service (NIMBULON_STORE_KIND=keystone or keystone-rgw)";
  }
  commontest::TempDir run;
  ASSERT_NO_FATAL_FAILURE(useRunDirectory(run));
  const std::string logPath = run.file("nimbulon.log");

  Host& host = Host::get();
  ASSERT_TRUE(host.ready()) << host.error();
  ASSERT_TRUE(host.loader().installCa(variable("NIMBULON_TEST_CA")));
  const std::string proxy = proxyLines(variable("NIMBULON_TEST_PROXY"));
  ASSERT_FALSE(proxy.empty()) << variable("NIMBULON_TEST_PROXY");
  // The highest log level and libcurl's trace, through the proxy to both the
  // identity service and the store.
  host.loader().writeConfig(
      "[NIMB]\nLOG_CURL=true\nLOG_LEVEL=PROGRESS\nWRITE_BUFFER_SIZE=1048576\n" + proxy +
      "AUTH_VERSION=3\nAUTH_USER_DOMAIN=" + keystone("USER_DOMAIN") +
      "\nAUTH_PROJECT_NAME=" + keystone("PROJECT") + "\nAUTH_PROJECT_DOMAIN=" +
      keystone("PROJECT_DOMAIN") + "\nCATALOG_REGION=" + keystone("REGION") +
      "\nENDPOINT_INTERFACE=" + keystone("INTERFACE") + "\n" + c.method);
  nimbtest::SleepRecorder waits;  // the refused login is retried through it
  nimbtest::LogCapture log;
  std::string serverName = keystone("URL");
  if (serverName.compare(0, 8, "https://") == 0) serverName = serverName.substr(8);
  serverName = "nimbulon:" + serverName;
  const std::string user = keystone(c.userVar);
  const std::string key = keystone(c.keyVar);
  ASSERT_FALSE(user.empty() || key.empty()) << c.userVar << " / " << c.keyVar;
  const std::string wrongKey = "wrong-Key-" + nimbtest::uniqueName("k");

  auto openServer = host.v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER);
  auto closeServer = host.v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER);
  {
    const sts_cred_v7_t cred = nimbtest::makeCredentials(user, wrongKey);
    sts_server_handle_t refused = nullptr;
    EXPECT_EQ(2060029u, openServer(nimbtest::testSession(), serverName.c_str(), &cred, nullptr,
                                   &refused));
    if (refused != nullptr) closeServer(refused);
  }
  // A backup and a restore, then a second session: two logins that each got
  // a token.
  const sts_cred_v7_t cred = nimbtest::makeCredentials(user, key);
  sts_server_handle_t server = nullptr;
  ASSERT_EQ(0u, openServer(nimbtest::testSession(), serverName.c_str(), &cred, nullptr, &server))
      << log.all().substr(0, 8192);
  const std::string container = nimbtest::uniqueName("secrets-v3");
  const sts_lsu_def_v11_t def = enginetest::lsuDefinition(container);
  sts_lsu_handle_t lsu = nullptr;
  ASSERT_EQ(0u, host.lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server, &def, &lsu));
  const auto data = enginetest::randomBytes(enginetest::kWriteBuffer * 2 + 777, 13);
  {
    sts_image_handle_t h = nullptr;
    ASSERT_EQ(0u, calls::create(lsu, "secret-image", &h));
    uint64_t written = 0;
    EXPECT_EQ(0u, calls::write(h, data.data(), data.size(), 0, &written));
    EXPECT_EQ(data.size(), written);
    EXPECT_EQ(0u, calls::close(h, 1));
    ASSERT_EQ(0u, calls::open(lsu, "secret-image", STS_OPEN_READ, &h));
    std::vector<unsigned char> back(data.size());
    uint64_t got = 0;
    EXPECT_EQ(0u, calls::read(h, back.data(), back.size(), 0, &got));
    EXPECT_EQ(data, back);
    EXPECT_EQ(0u, calls::close(h, 0));
  }
  EXPECT_EQ(0u, calls::remove(lsu, "secret-image"));
  EXPECT_EQ(0u, host.lsu<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU)(lsu));
  EXPECT_EQ(0u, closeServer(server));
  server = nullptr;
  ASSERT_EQ(0u, openServer(nimbtest::testSession(), serverName.c_str(), &cred, nullptr, &server));
  EXPECT_EQ(0u, closeServer(server));

  // The session did what it was meant to: traced, version 3, both logins.
  EXPECT_GE(log.count("Identity service login (version 3"), 2u) << log.all().substr(0, 8192);
  const std::string logText = fetest::readFile(logPath);
  ASSERT_NE(std::string::npos, logText.find("> POST ")) << "the libcurl trace is in " << logPath;
  ASSERT_NE(std::string::npos, logText.find("/auth/tokens")) << "the login is traced";
  ASSERT_NE(std::string::npos, logText.find("X-Auth-Token: *HIDDEN*"));

  Labelled secrets;
  addForms(secrets, "the secret", key);
  addForms(secrets, "the wrong secret", wrongKey);
  addForms(secrets, "the password", keystone("PASSWORD"));
  addForms(secrets, "the application credential's secret", keystone("APP_CREDENTIAL_SECRET"));
  Labelled texts = writtenFiles(run.path(), host.loader().pluginDir());
  ASSERT_NE(texts.end(), std::find_if(texts.begin(), texts.end(), [&](const auto& t) {
              return t.first == logPath;
            }));
  ASSERT_NE(texts.end(), std::find_if(texts.begin(), texts.end(), [&](const auto& t) {
              return t.first == host.loader().pluginDir() + "/nimbulon.conf";
            })) << "nimbulon.conf beside the plug-in is searched too";
  texts.emplace_back("the log lines", log.all());
  expectNoSecretIn(texts, secrets);
  for (const auto& t : texts) {
    const std::string::size_type at = fernetTokenAt(t.second);
    EXPECT_EQ(std::string::npos, at)
        << "a token is in " << t.first << ": ..."
        << t.second.substr(at == std::string::npos ? 0 : at, 12);
  }
  nimbtest::StoreInspector inspector;
  if (inspector.ok()) inspector.removeContainer(container);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, SecretsV3,
    ::testing::Values(V3Session{"Password", "", "USER", "PASSWORD"},
                      V3Session{"ApplicationCredential", "AUTH_METHOD=APPLICATION_CREDENTIAL\n",
                                "APP_CREDENTIAL_ID", "APP_CREDENTIAL_SECRET"}),
    [](const ::testing::TestParamInfo<V3Session>& info) { return std::string(info.param.name); });

}  // namespace
