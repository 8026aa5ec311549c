// ContainerOperations: the login check, the account's containers, the tag
// that marks a container as this plug-in's own, and the images a container
// lists.
#include "cloud/ContainerOperations.h"

#include <vector>

#include "cloud/NimbXmlParser.h"
#include "cloud/ObjectTransfer.h"
#include "common/Platform.h"
#include "common/StringUtil.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "transport/StoreClient.h"
#include "transport/RetryPolicy.h"

namespace Nimbulon {

using Nimbulon::Common::StringUtil;
using Nimbulon::NimbXmlParser;
using namespace Codes;

int ContainerOperations::checkCredential() {
  if (!server_) return kInvalid;
  StoreClient client(server_);
  return client.logInAsSession();
}

int ContainerOperations::logIn() {
  RetryCourse course(storeRetryPolicy(), storeBackoffPolicy());
  for (;;) {
    const int rv = checkCredential();
    if (rv == 0) return rv;
    const RetryDecision decision = course.nextLogin();
    log_.logmsg(hostSession_, SEV_WARNING,
                "Warning: authentication failed,  retrying (max: %d) after %d seconds...",
                decision.left, static_cast<int>(decision.waitSeconds));
    if (!decision.retry) return rv;
    Nimbulon::Common::Platform::sleepMillis(decision.waitSeconds * 1000);
  }
}

int ContainerOperations::listContainers(std::vector<std::string>& names) {
  if (!server_) return kInvalid;
  names.clear();
  std::string marker;
  int32_t status = 0;
  for (;;) {
    Response answer;
    {
      // Each page at the storage URL of the session's latest login.
      StoreClient request(server_, afterSecondRefusal_);
      answer = request.getContainers(server_->storageUrl(), marker);
    }
    status = answer.status;
    const std::string& body = answer.body;
    if (answer.code != 0) return answer.code;
    if (status == 204) {
      log_.logmsg(hostSession_, SEV_PROGRESS,
                  "The account has no containers or reach end of container list, HTTP code %d.",
                  status);
      break;
    }
    if (status != 200) {
      const int code = mapUnexpected(answer);
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error getting containers, HTTP code %d, server response: %s", status,
                  quoteAnswer(body).c_str());
      names.clear();
      return code;
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("list containers", body, status, parser)) return rv;
    const size_t before = names.size();
    const int code = parser.getContainerList(names);
    if (code == 0 && names.empty()) {
      // An account without containers is a normal answer.
      log_.logmsg(hostSession_, SEV_PROGRESS,
                  "The account has no containers or reach end of container list, HTTP code %d.",
                  status);
      break;
    }
    if (code != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "list containers received success, HTTP code %d.",
                  status);
      log_.logmsg(hostSession_, SEV_ERROR,
                  "But server response did not include container list: %s.",
                  quoteAnswer(body).c_str());
      return code;
    }
    if (names.size() == before) break;  // an empty page after a full one ends the listing
    if (const int rv =
            checkPageAdvances(std::string(), std::string(), marker, names[before], names.back())) {
      names.clear();
      return rv;
    }
    if (names.size() - before != StoreLayout::kListingPageSize) break;
    marker = names.back();
  }
  log_.logmsg(hostSession_, SEV_PROGRESS, "Retrieved container list successfully, HTTP code %d.",
              status);
  return 0;
}

int ContainerOperations::createLsu(const std::string& container) {
  if (!server_) return kInvalid;
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.createContainer(container.c_str());
  }
  const int result = answer.code;
  const int32_t status = answer.status;
  if (result == 0 && status == 201) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Successfully created lsu %s, HTTP code %d.",
                container.c_str(), status);
    return 0;
  }
  if (result == 0 && status == 202) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Lsu %s already exists, HTTP code %d.",
                container.c_str(), status);
    return 0;
  }
  // A failed transfer keeps its own code; only an answer is mapped.
  const int code = result != 0 ? result : mapUnexpected(answer);
  log_.logmsg(hostSession_, SEV_ERROR,
              "LSU creation failed for lsu %s, HTTP code %d, error returned (%d).",
              container.c_str(), status, code);
  return code;
}

int ContainerOperations::deleteLsu(const std::string& container) {
  if (!server_) return kInvalid;
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.deleteContainer(container.c_str());
  }
  if (answer.code != 0) return answer.code;
  const int32_t status = answer.status;
  if (status == 204) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Successfully deleted lsu %s, HTTP code %d.",
                container.c_str(), status);
    return 0;
  }
  if (status == 404) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Container was not found, HTTP code %d.", status);
    return kFileNotFound;
  }
  if (status == 409) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Container %s is not empty, HTTP code %d.",
                container.c_str(), status);
    return kInvalid;
  }
  const int code = mapUnexpected(answer);
  log_.logmsg(hostSession_, SEV_ERROR,
              "LSU deletion failed for lsu %s, HTTP code %d, error returned (%d).",
              container.c_str(), status, code);
  return code;
}

int ContainerOperations::checkContainerTag(const std::string& container) {
  ImageProperties properties;
  const ObjectTransfer::PropertiesFetch fetched =
      ObjectTransfer(server_).fetchProperties(container, nullptr, properties, true);
  const int result = fetched.rv;
  if (result != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Metadata does not exists for container %s (rv = %d)",
                container.c_str(), result);
    // A refused token must read as one, so that the caller logs in again and
    // retries; a failed transfer keeps its code for the host's retry policy.
    if (fetched.transferFailed || result == kAuth) return result;
    return kSoftware;
  }
  if (properties.containerTag == "1") {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Container %s is recognized as Quillon container.",
                container.c_str());
    return 0;
  }
  return kAuth;
}

int ContainerOperations::listImages(const std::string& container, std::vector<std::string>& names) {
  if (!server_) return kInvalid;
  // Pages follow the order of object names, which is not the order of image
  // names ("a-b/1" lists before "a/1"), and an image's property object and
  // its deletion marker can lie on two pages: the object names are judged
  // over all pages and the images handed over once, sorted and without
  // repeats.
  StoreLayout::ImageCensus census;
  std::string marker;
  int32_t status = 0;
  for (;;) {
    Response answer;
    {
      StoreClient request(server_, afterSecondRefusal_);
      answer = request.listContainer(container.c_str(), marker);
    }
    const int result = answer.code;
    status = answer.status;
    const std::string& body = answer.body;
    if (result != 0 || status != 200) {
      if (result == 0 && status == 204) {
        log_.logmsg(hostSession_, SEV_PROGRESS,
                    "Image list is empty or reach end of list, HTTP code %d", status);
        break;
      }
      // A transfer that failed (or an answer refused on the way) keeps its
      // own code; only an answer is mapped by its status.
      const int code = result != 0 ? result : mapUnexpected(status, body);
      log_.logmsg(hostSession_, SEV_ERROR, "List images failed, HTTP code %d, returning (%d) ... ",
                  status, code);
      return code;
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("List images", body, status, parser)) return rv;
    std::vector<std::string> objects;
    const int code = parser.getObjectList(objects);
    if (code == 0 && objects.empty()) {
      // An empty container (or an empty page after a full one) is a normal answer.
      log_.logmsg(hostSession_, SEV_PROGRESS,
                  "Image list is empty or reach end of list, HTTP code %d", status);
      break;
    }
    if (code != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "List images received success, HTTP code %d.", status);
      log_.logmsg(hostSession_, SEV_ERROR, "But server response did not include image list: %s.",
                  quoteAnswer(body).c_str());
      return code;
    }
    if (const int rv =
            checkPageAdvances(container, std::string(), marker, objects.front(), objects.back()))
      return rv;
    for (const std::string& object : objects) census.add(object);
    if (objects.size() != StoreLayout::kListingPageSize) break;
    marker = objects.back();
  }
  const std::vector<std::string> images = census.images();
  names.insert(names.end(), images.begin(), images.end());
  log_.logmsg(hostSession_, SEV_PROGRESS, "Retrieved image list successfully, HTTP code %d.",
              status);
  return 0;
}

}  // namespace Nimbulon
