// Configuration exchange: the host reads the settings as text and replaces
// them from text, directly or through control commands 13 and 14. Both
// directions start from the running session's values; a replacement is
// checked as a whole and written only when every record and the proxy
// settings are acceptable, so a refused text leaves the file as it was.
// The control entry point also carries the plug-in's own commands
// (host/nimbulon_control.h), which the host never sends.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/AnswerJudge.h"
#include "cloud/ImageCheck.h"
#include "cloud/ObjectTransfer.h"
#include "common/ConfigFile.h"
#include "common/CurlSupport.h"
#include "common/Log.h"
#include "common/StringUtil.h"
#include "frontend/FrontendSupport.h"
#include "frontend/EntryPoints.h"
#include "host/nimbulon_control.h"
#include "records/Codes.h"
#include "records/ServerHandle.h"
#include "records/Settings.h"

namespace Nimbulon {
namespace {

using Common::SEV_ERROR;
using Common::SEV_PROGRESS;

// Taken from the host's own record, so the size given to the get-config call follows that field if
// its width ever changes.
constexpr uint32_t kIoctlTextSize = sizeof(sts_config_request_t::text);
// Size of the local error buffer for the set-config command. That command's argument is only the
// text, so it has no field in which to hand the message back.
constexpr uint32_t kIoctlErrorSize = 2048;

// The helpers below log through `server.log` with `hostSession` without testing either, so this
// test has to come before any of them is called.
bool usable(const ServerHandle* server) {
  return server != nullptr && server->hostSession != nullptr && server->log != nullptr;
}

// Sends the session's current values rather than a copy of the file: the settings are written over
// a freshly opened ConfigFile, which then renders itself as text. Nothing is saved, as `write()`
// is not called on this path.
sts_err_t getConfig(ServerHandle& server, char* buffer, uint32_t bufferSize,
                    uint32_t* outLength) {
  const ScopedEntryLog scope(
      server.log.get(), server.hostSession,
      {"enter stspi_get_server_config_v11", "leave stspi_get_server_config_v11"});
  std::unique_ptr<Common::ConfigFile> config = openConfig(server.log.get());
  // Container names are a list, so they are added one at a time, and before the text is generated;
  // a name added later would be missing from what the host reads.
  for (const std::string& name : server.settings.containers) config->addUserLsu(name);
  writeSettings(server.settings, *config);
  const std::string text = config->genConfigString();

  // Widened to 64 bits before the terminating zero is counted, so the sum cannot wrap. The length
  // is stored before the size test, so a refused host still learns it. A text of 100 characters
  // reports 101; a buffer of 101 bytes is refused and one of 102 is accepted, so a second call
  // must offer more than the reported length.
  const uint64_t needed = static_cast<uint64_t>(text.size()) + 1;
  *outLength = needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
  // The buffer must be larger than the reported length.
  if (static_cast<uint64_t>(bufferSize) <= needed) {
    server.log->logmsg(server.hostSession, SEV_ERROR,
                       "Error: the configuration text needs more than %u bytes, the buffer has "
                       "%u (rv = %u)",
                       *outLength, bufferSize, static_cast<unsigned>(Codes::kNoSpace));
    return Codes::kNoSpace;
  }
  copyBounded(buffer, bufferSize, text);
  server.log->logmsg(server.hostSession, SEV_PROGRESS, "Sending config  (%s)", text.c_str());
  return 0;
}

// Works on a ConfigFile in memory, and only the `write()` near the end changes the file. Nothing
// here assigns the new values to `server.settings`, so an accepted text does not by itself switch
// the running session over.
sts_err_t setConfig(ServerHandle& server, const char* configText, char* errorBuffer,
                    uint32_t errorBufferSize) {
  const ScopedEntryLog scope(
      server.log.get(), server.hostSession,
      {"enter stspi_set_server_config_v11", "leave stspi_set_server_config_v11"});

  std::string message;
  std::unique_ptr<Common::ConfigFile> config = openConfig(server.log.get());
  // The session's values go in before the text is applied. A key that the text leaves out keeps
  // its session value, and the proxy check at the end of applyConfigText judges the merged result.
  // In the other order the session would overwrite what the host has just sent.
  writeSettings(server.settings, *config);
  // Nothing is written unless the whole text is acceptable.
  const sts_err_t refused =
      applyConfigText(*config, configText, message, server.log.get(), server.hostSession);
  // The same reasons go to the log and to the host's buffer; the copy is bounded by the size the
  // host gave, so the log may hold the longer text.
  if (refused != 0) {
    server.log->logmsg(server.hostSession, SEV_ERROR, "%s", message.c_str());
    copyBounded(errorBuffer, errorBufferSize, message);
    return refused;
  }

  // On this path `message` is empty, since applyConfigText adds to it only when it refuses, so a
  // failed write takes its reason from the ConfigFile itself.
  int rv = config->write();
  if (rv != 0) {
    copyBounded(errorBuffer, errorBufferSize, config->getLastErrorString());
    return static_cast<sts_err_t>(rv);
  }
  return 0;
}

// The image check of the plug-in's own control command: the names in, the
// counts and the problem lines out. The out fields are zeroed first, so a
// check that could not run never leaves the caller's values standing.
sts_err_t checkImage(ServerHandle& server, nimbulon_image_check_t& request) {
  request.objectsChecked = 0;
  request.bytesChecked = 0;
  request.problemCount = 0;
  request.reserved = 0;
  std::memset(request.report, 0, sizeof(request.report));
  const std::string container = boundedText(request.lsuName, sizeof(request.lsuName));
  const std::string image = boundedText(request.imageName, sizeof(request.imageName));
  // A name that fills its whole field has no room for a terminating zero, so a length equal to the
  // field's size is refused instead of being used as a name that may have been cut.
  if (container.empty() || container.size() >= sizeof(request.lsuName) ||
      image.size() >= sizeof(request.imageName)) {
    server.log->logmsg(server.hostSession, SEV_ERROR,
                       "Error: image check needs a storage-unit and an image name of at most "
                       "1023 characters (rv = %d)",
                       Codes::kInvalid);
    return Codes::kInvalid;
  }
  ImageCheck check(&server, container);
  ImageCheckResult result;
  const int rv = check.run(image, result);
  // A code other than 0 means that the check itself could not finish, and the out fields stay
  // zero. Problems found in the image are no error: the call then returns 0 and `problemCount`
  // tells about them.
  if (rv != 0) return static_cast<sts_err_t>(rv);
  request.objectsChecked = result.objectsChecked;
  request.bytesChecked = result.bytesChecked;
  // Counts the whole list, held at UINT32_MAX, while the report below is limited to the size of
  // its field. The count is therefore the figure to rely on, not the number of lines in the
  // report.
  request.problemCount = result.problems.size() > UINT32_MAX
                             ? UINT32_MAX
                             : static_cast<uint32_t>(result.problems.size());
  copyBounded(request.report, sizeof(request.report),
              ImageCheck::reportText(result.problems, sizeof(request.report)));
  return 0;
}

// What the store counts for a storage unit: one HEAD of its container. The
// out fields are zeroed first, so a failed request never leaves old values.
sts_err_t measureLsu(ServerHandle& server, nimbulon_lsu_usage_t& request) {
  request.bytesUsed = 0;
  request.objectCount = 0;
  request.counted = 0;
  request.reserved = 0;
  const std::string container = boundedText(request.lsuName, sizeof(request.lsuName));
  if (container.empty() || container.size() >= sizeof(request.lsuName)) {
    server.log->logmsg(server.hostSession, SEV_ERROR,
                       "Error: storage-unit usage needs a storage-unit name of 1 to 1023 "
                       "characters (rv = %d)",
                       Codes::kInvalid);
    return Codes::kInvalid;
  }
  ObjectTransfer api(&server);
  ImageProperties properties;
  // Chosen before the request is made, since it concerns how that request deals with a refused
  // token.
  api.logInAgainAfterSecondRefusal();
  const int rv = api.fetchContainerCounts(container, properties);
  if (rv != 0) {
    server.log->logmsg(server.hostSession, SEV_ERROR,
                       "Error: failed to get the usage of container %s (rv = %d)",
                       container.c_str(), rv);
    return static_cast<sts_err_t>(rv);
  }
  request.bytesUsed = properties.containerBytes;
  request.objectCount = properties.containerObjects;
  // Tells an empty container from an answer without counts: 0 bytes with `counted` 1 is a measured
  // zero, 0 bytes with `counted` 0 is no measurement.
  request.counted = properties.containerCounted ? 1 : 0;
  // Both formats take the same three arguments in the same order, a string and two long numbers; a
  // change to one has to be made to the other as well.
  server.log->logmsg(server.hostSession, SEV_PROGRESS,
                     properties.containerCounted
                         ? "Container %s holds %llu bytes in %llu objects"
                         : "Container %s: the store's answer carries no counts (%llu, %llu)",
                     container.c_str(), static_cast<unsigned long long>(request.bytesUsed),
                     static_cast<unsigned long long>(request.objectCount));
  return 0;
}

}  // namespace
}  // namespace Nimbulon

using namespace Nimbulon;
namespace Common = Nimbulon::Common;

extern "C" {

sts_err_t stspi_get_server_config_v11(sts_server_handle_t serverHandle, char* buffer,
                                      uint32_t bufferSize, uint32_t* outLength) {
  // The handle is only converted here. contextOf accepts a null server and gives a context without
  // a log, and the tests inside the guarded call refuse it before anything is read through it.
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_get_server_config_v11", server);
  return guarded(context, [&]() -> sts_err_t {
    if (!usable(server) || buffer == nullptr || outLength == nullptr) return Codes::kInvalid;
    return getConfig(*server, buffer, bufferSize, outLength);
  });
}

sts_err_t stspi_set_server_config_v11(sts_server_handle_t serverHandle, const char* configText,
                                      char* errorBuffer, uint32_t errorBufferSize) {
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_set_server_config_v11", server);
  return guarded(context, [&]() -> sts_err_t {
    // The error buffer is required even for a text that turns out to be acceptable, because
    // whether it will be needed is known only after the text has been applied.
    if (!usable(server) || configText == nullptr || errorBuffer == nullptr) return Codes::kInvalid;
    return setConfig(*server, configText, errorBuffer, errorBufferSize);
  });
}

// Commands 13 and 14 are passed to the public configuration entry points, which make their own
// checks. The plug-in's own commands call local helpers that make none of the server, so their
// cases test it here.
sts_err_t stspi_ioctl(sts_server_handle_t serverHandle, int command, void* argument) {
  ServerHandle* server = toServer(serverHandle);
  EntryContext context = contextOf("stspi_ioctl", server);
  return guarded(context, [&]() -> sts_err_t {
    if (server == nullptr) return Codes::kInvalid;
    ScopedEntryLog scope(server->log.get(), server->hostSession,
                         {formatText("entry stspi_ioctl cmd=(%d)", command), "leave stspi_ioctl"});
    sts_err_t rv;
    switch (command) {
      case STS_IOCTL_GET_CONFIG: {
        if (argument == nullptr) return scope.withoutLeave(Codes::kInvalid);
        sts_config_request_t* request = static_cast<sts_config_request_t*>(argument);
        // Cleared before the call, so a refused request leaves an empty text and not what the
        // host's record held before.
        std::memset(request->text, 0, sizeof(request->text));
        request->length = 0;
        // The length is the host's to ask for again; it is not stored.
        uint32_t length = 0;
        rv = stspi_get_server_config_v11(serverHandle, request->text, kIoctlTextSize, &length);
        break;
      }
      case STS_IOCTL_SET_CONFIG: {
        if (argument == nullptr) return scope.withoutLeave(Codes::kInvalid);
        // Lives only for this case: the host gets the code alone, and the reasons of a refused
        // text are found in the log. The argument is the text itself here, not a record as in the
        // get-config command.
        char errorText[kIoctlErrorSize] = {0};
        rv = stspi_set_server_config_v11(serverHandle, static_cast<const char*>(argument),
                                         errorText, kIoctlErrorSize);
        break;
      }
      case NIMBULON_IOCTL_CHECK_IMAGE: {
        if (argument == nullptr || !usable(server)) return scope.withoutLeave(Codes::kInvalid);
        rv = checkImage(*server, *static_cast<nimbulon_image_check_t*>(argument));
        break;
      }
      case NIMBULON_IOCTL_LSU_USAGE: {
        if (argument == nullptr || !usable(server)) return scope.withoutLeave(Codes::kInvalid);
        rv = measureLsu(*server, *static_cast<nimbulon_lsu_usage_t*>(argument));
        break;
      }
      default:
        // The argument of an unknown command is not touched, since its type cannot be known.
        rv = Codes::kNotSupported;
        break;
    }
    return rv;
  });
}

}  // extern "C"
