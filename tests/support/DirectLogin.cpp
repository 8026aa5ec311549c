/*
 * Logs in with one blocking libcurl request and reduces the answer to a storage URL and a token.
 * The store kind picks the path: a JSON POST whose token returns in a header and whose URL is
 * searched for in the body's catalogue, or a request with two credential headers that is answered
 * by headers alone. A catalogue search without a match gives an empty string, which the last check
 * turns into an error.
 */
#include "tests/support/DirectLogin.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "tests/support/CurlCollect.h"

namespace nimbtest {

namespace {

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// The value of `key` among the store's login lines, or `fallback`.
std::string authValue(const StoreEnv& env, const std::string& key, const std::string& fallback) {
  // The first entry with this key wins, even with an empty value; the fallback serves only an
  // absent key.
  for (const auto& entry : env.authConfigEntries())
    if (entry.first == key) return entry.second;
  return fallback;
}

// The object store's URL in a version-3 token answer: the endpoint of the
// configured interface (and region, when one is configured).
std::string catalogueUrl(const StoreEnv& env, const std::string& body) {
  // With exceptions off, malformed JSON gives a discarded value, which is no object, so it too
  // ends in an empty string.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return "";
  const auto token = answer.find("token");
  if (token == answer.end() || !token->is_object()) return "";
  const auto catalog = token->find("catalog");
  if (catalog == token->end() || !catalog->is_array()) return "";
  const std::string wanted = lower(authValue(env, "ENDPOINT_INTERFACE", "PUBLIC"));
  const std::string region = authValue(env, "CATALOG_REGION", "");
  for (const auto& service : *catalog) {
    if (!service.is_object() || service.value("type", "") != "object-store") continue;
    const auto endpoints = service.find("endpoints");
    if (endpoints == service.end() || !endpoints->is_array()) continue;
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_object() || endpoint.value("interface", "") != wanted) continue;
      // region_id decides when present, and region only stands in for it. Without a configured
      // region the first endpoint of the wanted interface is taken.
      if (!region.empty() && endpoint.value("region_id", endpoint.value("region", "")) != region)
        continue;
      return endpoint.value("url", "");
    }
  }
  return "";
}

}  // namespace

DirectLogin logInDirectly(const StoreEnv& env, const std::string& key) {
  DirectLogin result;
  const std::string& secret = key.empty() ? env.key : key;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    result.error = "curl_easy_init failed";
    return result;
  }
  const bool v3 = env.isKeystone();
  curl_slist* h = nullptr;
  std::string request;
  std::string url = env.authUrl;
  if (v3) {
    url += "/auth/tokens";
    nlohmann::json user = {{"name", env.user},
                           {"domain", {{"name", authValue(env, "AUTH_USER_DOMAIN", "Default")}}},
                           {"password", secret}};
    nlohmann::json project = {
        {"name", authValue(env, "AUTH_PROJECT_NAME", "")},
        {"domain", {{"name", authValue(env, "AUTH_PROJECT_DOMAIN", "Default")}}}};
    // A braced list of pairs that start with a string becomes an object, any other an array:
    // {"password"} gives the one-element array for methods.
    request = nlohmann::json{{"auth",
                              {{"identity", {{"methods", {"password"}}, {"password", {{"user", user}}}}},
                               {"scope", {{"project", project}}}}}}
                  .dump();
    h = curl_slist_append(h, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    // libcurl keeps this pointer without copying, so request lives outside the branch and stays
    // unchanged until the transfer is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
  } else {
    h = curl_slist_append(h, ("X-Auth-User: " + env.user).c_str());
    h = curl_slist_append(h, ("X-Auth-Key: " + secret).c_str());
  }
  std::map<std::string, std::string> headers;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, env.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(c);
  // The request held the password: it goes before anything else can see it.
  std::fill(request.begin(), request.end(), '\0');
  // An HTTP error alone leaves rc at CURLE_OK, so the status is tested too: 201 / 100 is 2 and
  // passes, 401 / 100 is 4 and fails.
  if (rc != CURLE_OK || result.status / 100 != 2) {
    result.error = "login failed: " + std::string(curl_easy_strerror(rc)) + ", HTTP " +
                   std::to_string(result.status);
    return result;
  }
  if (v3) {
    // collectHeader stores names in lower case; a missing header reads as an empty string here.
    result.token = headers["x-subject-token"];
    result.storageUrl = catalogueUrl(env, body);
  } else {
    result.token = headers["x-auth-token"];
    result.storageUrl = headers["x-storage-url"];
  }
  // Half an answer is no login, so both values are emptied together.
  if (result.token.empty() || result.storageUrl.empty()) {
    result.token.clear();
    result.storageUrl.clear();
    result.error = "login answer without storage URL or token";
  }
  return result;
}

}  // namespace nimbtest
