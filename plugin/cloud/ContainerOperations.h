// ContainerOperations: the session's login check, the account's containers
// (list, create, delete, the container tag) and the images a container
// lists.
#ifndef NIMBULON_CLOUD_CONTAINEROPERATIONS_H
#define NIMBULON_CLOUD_CONTAINEROPERATIONS_H

#include <string>
#include <vector>

#include "cloud/AnswerJudge.h"

namespace Nimbulon {

class ContainerOperations : public AnswerJudge {
 public:
  using AnswerJudge::AnswerJudge;

  // One login of the session.
  int checkCredential();
  // The login of a server opening: logins until one succeeds or the retry
  // policy's login budget is spent (each login with the tries of any
  // request); the result is that of the last.
  int logIn();
  int listContainers(std::vector<std::string>& names);
  int createLsu(const std::string& container);
  int deleteLsu(const std::string& container);
  int checkContainerTag(const std::string& container);
  // The images of the container: names whose property object is listed and
  // whose deletion marker is not.
  int listImages(const std::string& container, std::vector<std::string>& names);
};

}  // namespace Nimbulon

#endif
