// The cloud layer's three roles over one session, side by side, for the
// tests that drive operations of several roles through one object.
#ifndef NIMBULON_TESTS_CLOUD_CLOUDROLES_H
#define NIMBULON_TESTS_CLOUD_CLOUDROLES_H

#include "cloud/ContainerOperations.h"
#include "cloud/ImageDeleter.h"
#include "cloud/ObjectTransfer.h"

namespace nimbtest {

struct CloudRoles {
  explicit CloudRoles(Nimbulon::ServerHandle* server)
      : containers(server), objects(server), deleter(server) {}

  Nimbulon::ContainerOperations containers;
  Nimbulon::ObjectTransfer objects;
  Nimbulon::ImageDeleter deleter;
};

}  // namespace nimbtest

#endif
