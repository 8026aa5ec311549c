// AnswerJudge: what every cloud operation shares in judging the store's
// answers: the mapping of an answer to a host code with its error lines, the
// quoting of an answer in a log line (secrets hidden, length bounded), and
// the checks of image names and listing pages. A refused token is met by
// the client itself (StoreClient::send). The operations are its
// subclasses by role: ContainerOperations, ObjectTransfer, ImageDeleter.
// Each is built on the caller's stack for one entry-point call.
#ifndef NIMBULON_CLOUD_ANSWERJUDGE_H
#define NIMBULON_CLOUD_ANSWERJUDGE_H

#include <cstdint>
#include <string>

#include "cloud/NimbXmlParser.h"
#include "common/Log.h"
#include "records/Codes.h"
#include "records/ServerHandle.h"
#include "transport/Request.h"
#include "transport/StoreClient.h"

namespace Nimbulon {

class AnswerJudge {
 public:
  explicit AnswerJudge(ServerHandle* server);
  AnswerJudge(ServerHandle* server, const std::string& container);

  // The host code of an answer, logged with what the store said (the body is
  // read as a C text, up to its first NUL).
  int mapServerError(const Response& answer);
  int mapServerError(int32_t status, const std::string& body);
  static int httpStatusToError(int32_t status);
  std::string extractErrorText(const char* body);
  // mapServerError for an answer that the calling step does not name: a
  // status that maps to 0 (1xx, an unnamed 2xx, 3xx) yields 2060017, so an
  // unexpected answer is never reported as success.
  int mapUnexpected(const Response& answer);
  int mapUnexpected(int32_t status, const std::string& body);

  // An image name that an operation may use as the first part of object
  // names: a host base name (not empty, no "/"), or the metadata sub-image
  // name <base name>/metadata. Anything else could reach another image.
  static bool isValidImageName(const std::string& name);

  ServerHandle* server() const { return server_; }
  const std::string& container() const { return container_; }
  // The storage-unit entry points' choice: a token refused again right after
  // a fresh login is followed by one more login, so that the session's next
  // call starts with a fresh token.
  void logInAgainAfterSecondRefusal() { afterSecondRefusal_ = AfterSecondRefusal::LogInAgain; }

 protected:
  // 0, or 2060001 with an error line naming the operation.
  int checkImageName(const std::string& name, const char* operation);
  // What a log line quotes of a server's answer: the text with the session's
  // token (and, when given, the key) replaced by "*HIDDEN*", then cut to a
  // bounded excerpt (logExcerpt) so that a huge answer cannot flood the log.
  std::string quoteAnswer(const std::string& text, const std::string& key = std::string()) const;
  // Paged listings ask for the next page with marker = the last name of a
  // full page. 0 when the page that answered (first and last of its names)
  // lies past marker, as a store that honours the marker answers; otherwise
  // 2060021 with an error line: the peer ignores the marker, and asking
  // again would loop for ever. An empty marker (first page) always passes.
  // container empty: the account's container listing.
  int checkPageAdvances(const std::string& container, const std::string& prefix,
                        const std::string& marker, const std::string& first,
                        const std::string& last);
  // A listing page answered 200: 0 when its body parsed into `parser`;
  // otherwise 2060017 with the two error lines that begin with `what` ("list
  // containers received success, ...").
  int parseListingPage(const char* what, const std::string& body, int32_t status,
                       Nimbulon::NimbXmlParser& parser);

  ServerHandle* server_;
  const sts_session_def_v7_t* hostSession_;
  Nimbulon::Common::Log log_;
  std::string container_;
  // How the clients of this operation meet a second refusal of the token.
  AfterSecondRefusal afterSecondRefusal_ = AfterSecondRefusal::Stop;
};

}  // namespace Nimbulon

#endif
