// What the tests at the local identity service share: its variables, a
// session opened through the host's tables, the replaceable clock moved by
// an offset, and the service's admin API (libcurl; JSON through
// nlohmann-json) for the changes a test makes to users, roles and projects.
#ifndef NIMBULON_TESTS_KEYSTONE_KEYSTONESUPPORT_H
#define NIMBULON_TESTS_KEYSTONE_KEYSTONESUPPORT_H

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/Platform.h"

namespace kstest {

inline std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

inline std::string keystone(const char* suffix) {
  return variable((std::string("NIMBULON_TEST_KEYSTONE_") + suffix).c_str());
}

// "nimbulon:localhost:5000/v3" for the service's URL.
inline std::string serverName() {
  std::string url = keystone("URL");
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) == 0) url = url.substr(scheme.size());
  return "nimbulon:" + url;
}

// The plug-in's clock runs this many seconds ahead of the system's while a
// ScopedClockOffset lives.
inline std::atomic<int64_t>& clockOffset() {
  static std::atomic<int64_t> offset{0};
  return offset;
}
inline int64_t offsetClock() {
  return static_cast<int64_t>(std::time(nullptr)) + clockOffset().load();
}

class ScopedClockOffset {
 public:
  ScopedClockOffset() {
    clockOffset() = 0;
    Nimbulon::Common::Platform::setClockFunction(&offsetClock);
  }
  ~ScopedClockOffset() {
    Nimbulon::Common::Platform::setClockFunction(nullptr);
    clockOffset() = 0;
  }
  void set(int64_t seconds) { clockOffset() = seconds; }
  ScopedClockOffset(const ScopedClockOffset&) = delete;
  ScopedClockOffset& operator=(const ScopedClockOffset&) = delete;
};

// The identity service's admin API as the kind's admin user, with a token
// scoped to the admin project.
class KeystoneAdmin {
 public:
  struct Reply {
    long status = 0;
    std::string body;
    std::string subjectToken;
    nlohmann::json json() const {
      return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    }
  };

  KeystoneAdmin() : url_(keystone("URL")), ca_(variable("NIMBULON_TEST_CA")) {
    const nlohmann::json body = {
        {"auth",
         {{"identity",
           {{"methods", {"password"}},
            {"password",
             {{"user",
               {{"name", keystone("ADMIN_USER")},
                {"domain", {{"id", "default"}}},
                {"password", keystone("ADMIN_PASSWORD")}}}}}}},
          {"scope",
           {{"project",
             {{"name", keystone("ADMIN_PROJECT")}, {"domain", {{"id", "default"}}}}}}}}}};
    const Reply reply = call("POST", "/auth/tokens", body.dump());
    if (reply.status == 201) token_ = reply.subjectToken;
  }
  bool ready() const { return !token_.empty(); }

  // method path (below the /v3 endpoint) with a JSON body (may be empty).
  Reply call(const std::string& method, const std::string& path,
             const std::string& body = std::string()) const {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    const std::string url = url_ + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    const std::string tokenLine = "X-Auth-Token: " + token_;
    if (!token_.empty()) headers = curl_slist_append(headers, tokenLine.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    if (!body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &KeystoneAdmin::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &KeystoneAdmin::header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.subjectToken);
    if (curl_easy_perform(curl) == CURLE_OK)
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
  }

  // The id of the role of that name; empty when there is none.
  std::string roleId(const std::string& name) const {
    const nlohmann::json roles = call("GET", "/roles?name=" + name).json();
    if (!roles.is_object() || !roles.contains("roles") || roles["roles"].empty()) return "";
    return roles["roles"][0].value("id", "");
  }
  std::string createUser(const std::string& name, const std::string& password) const {
    const nlohmann::json body = {
        {"user", {{"name", name}, {"domain_id", "default"}, {"password", password}}}};
    const nlohmann::json user = call("POST", "/users", body.dump()).json();
    return user.is_object() && user.contains("user") ? user["user"].value("id", "") : "";
  }
  std::string createProject(const std::string& name) const {
    const nlohmann::json body = {{"project", {{"name", name}, {"domain_id", "default"}}}};
    const nlohmann::json project = call("POST", "/projects", body.dump()).json();
    return project.is_object() && project.contains("project")
               ? project["project"].value("id", "")
               : "";
  }
  long deleteUser(const std::string& id) const { return call("DELETE", "/users/" + id).status; }
  long deleteProject(const std::string& id) const {
    call("PATCH", "/projects/" + id, "{\"project\": {\"enabled\": false}}");
    return call("DELETE", "/projects/" + id).status;
  }
  // Disabling a user revokes every token it holds; enabled again, it may
  // log in again with its password.
  long setUserEnabled(const std::string& id, bool enabled) const {
    return call("PATCH", "/users/" + id,
                std::string("{\"user\": {\"enabled\": ") + (enabled ? "true" : "false") + "}}")
        .status;
  }
  long assignRole(const std::string& project, const std::string& user,
                  const std::string& role) const {
    return call("PUT", "/projects/" + project + "/users/" + user + "/roles/" + role).status;
  }
  long unassignRole(const std::string& project, const std::string& user,
                    const std::string& role) const {
    return call("DELETE", "/projects/" + project + "/users/" + user + "/roles/" + role).status;
  }
  // The endpoint of the identity service itself (its URL on port 5000).
  std::string identityEndpointId() const {
    const nlohmann::json all = call("GET", "/endpoints?interface=public").json();
    if (!all.is_object() || !all.contains("endpoints")) return "";
    for (const nlohmann::json& e : all["endpoints"])
      if (e.value("url", "").find(":5000") != std::string::npos) return e.value("id", "");
    return "";
  }
  // From now on the project's catalogue holds only the endpoints filtered
  // to it.
  long filterEndpoint(const std::string& project, const std::string& endpoint) const {
    return call("PUT", "/OS-EP-FILTER/projects/" + project + "/endpoints/" + endpoint).status;
  }

 private:
  static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  static size_t header(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    const std::string name = "x-subject-token:";
    if (line.size() > name.size()) {
      std::string head = line.substr(0, name.size());
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head == name) {
        std::string value = line.substr(name.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        *static_cast<std::string*>(out) = value;
      }
    }
    return size * count;
  }

  std::string url_;
  std::string ca_;
  std::string token_;
};

}  // namespace kstest

#endif
