// The configuration text of the host applied to a configuration.
#include "frontend/ConfigText.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/ContainerName.h"
#include "common/CurlSupport.h"
#include "common/StringUtil.h"
#include "records/Codes.h"

namespace Nimbulon {

using Common::ConfigFile;
using Common::SEV_PROGRESS;

// The rule itself is kept in Common::ContainerName; this constant and the three functions below
// only pass it on, so a change belongs there.
const char* const kForbiddenContainerCharacters = Common::ContainerName::kForbiddenCharacters;

bool hasForbiddenContainerCharacters(const std::string& name) {
  return Common::ContainerName::hasForbiddenCharacters(name);
}

bool hasControlCharacters(const std::string& name) {
  return Common::ContainerName::hasControlCharacters(name);
}

bool hasValidContainerLength(const std::string& name) {
  return Common::ContainerName::hasValidLength(name);
}

namespace {

// Used in messages only. Which records name a container is decided by `containerKey` in
// applyConfigText.
constexpr const char* kContainerKeyName = "NIMB_CONTAINER_NAME";

// The part of a field after its first "="; nothing when there is none.
std::optional<std::string> valueOfField(const std::string& field) {
  // Only the first "=" splits, so "a=b=c" gives "b=c". A field "a=" gives an empty value, which is
  // not the same as no value: the record still counts as well formed.
  std::string::size_type eq = field.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return field.substr(eq + 1);
}

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Text from the host reaches messages and log lines through this, in printable form and limited in
// length.
std::string shown(const std::string& text) {
  return ConfigFile::printable(text, ConfigFile::kMaxKeyBytes);
}

// The checks of one storage-unit record; appends the reasons of a refusal.
sts_err_t checkContainerName(const std::string& value, std::string& message) {
  // The checks do not stop at the first hit, so one refusal names each rule that the value breaks.
  // They share one code, so their order affects the message only.
  sts_err_t rv = 0;
  if (hasForbiddenContainerCharacters(value)) {
    message += std::string(" Invalid characters in ") + kContainerKeyName + "=" + shown(value) +
               " " + kForbiddenContainerCharacters + " are not allowed.";
    rv = Codes::kSoftware;
  }
  if (hasControlCharacters(value)) {
    message += std::string(" Control characters in ") + kContainerKeyName + " are not allowed.";
    rv = Codes::kSoftware;
  }
  if (!hasValidContainerLength(value)) {
    message += " Please choose a container name between 3 to 255 characters";
    rv = Codes::kSoftware;
  }
  return rv;
}

}  // namespace

// Changes `config` record by record. When a later record is refused, the earlier ones are already
// in it, which is why the caller has to drop the object after a refusal.
sts_err_t applyConfigText(ConfigFile& config, const char* text, std::string& message,
                          const Common::Log* log, const sts_session_def_v7_t* session) {
  std::vector<std::string> records;
  // A null text counts as an empty one: no record is applied, and only the proxy check at the end
  // can refuse.
  Common::Tokenizer(text != nullptr ? text : "", ";").getTokens(records, false);
  const std::string containerKey = config.getConfVarName("LSU");

  for (const std::string& record : records) {
    if (record.empty() || isBlank(record)) continue;
    // Only the very first character counts, so " #x" is taken as a record and refused for having
    // too few fields. Records are split first, so a ";" inside a comment ends it.
    if (record[0] == '#') {
      if (log != nullptr) log->logmsg(session, SEV_PROGRESS, "Comment:%s", shown(record).c_str());
      continue;
    }
    std::vector<std::string> fields;
    Common::Tokenizer(record, ",").getTokens(fields, true);
    // "a=KEY,b,c,d=5" gives the key "KEY" and the value "5"; the second and third fields, and
    // those after the fourth, are not read. Since "," and ";" split the text first, neither can be
    // part of a value.
    const std::optional<std::string> keyField =
        fields.size() < 4 ? std::nullopt : valueOfField(fields[0]);
    const std::optional<std::string> valueField =
        fields.size() < 4 ? std::nullopt : valueOfField(fields[3]);
    if (!keyField || !valueField) {
      message += " Invalid configuration record \"" + shown(record) +
                 "\": a record needs at least four fields, the key after \"=\" in the first "
                 "and the value after \"=\" in the fourth.";
      return Codes::kSoftware;
    }
    const std::string& key = *keyField;
    const std::string& value = *valueField;

    // Other keys are judged by the ConfigFile, whose error text becomes the reason. Container
    // records go on below, where each adds one name, so a text may carry several of them.
    if (!Common::StringUtil::equalIgnoreCase(key, containerKey)) {
      int rv = config.setVarValStr(key.c_str(), value.c_str(), false);
      if (rv != 0) {
        message += config.getLastErrorString();
        return static_cast<sts_err_t>(rv);
      }
      continue;
    }

    if (log != nullptr)
      log->logmsg(session, SEV_PROGRESS, "%s=%s", shown(key).c_str(), shown(value).c_str());
    sts_err_t rv = checkContainerName(value, message);
    if (rv != 0) return rv;
    config.addUserLsu(value);
  }

  // Checked after the loop because type, address and port are separate records that may come in
  // any order; halfway through, a valid set could look wrong. Keys absent from the text are judged
  // by the value `config` already held.
  const std::string typeText = config.getVarValStr("PROXY_TYPE");
  const std::string ipText = config.getVarValStr("PROXY_IP");
  const uint64_t port = config.getIntVal("PROXY_PORT");
  if (!Common::CurlProxy::isValidProxy(Common::CurlProxy::strToType(typeText), ipText, port)) {
    message += " Proxy settings are not valid. Type = " + shown(typeText) + " IP = " +
               shown(ipText) + " port = " + std::to_string(port) + ".";
    return Codes::kSoftware;
  }
  return 0;
}

}  // namespace Nimbulon
