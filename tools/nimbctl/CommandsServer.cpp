// Commands on the server session, its storage units and its configuration.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Commands.h"
#include "common/ContainerName.h"
#include "Failure.h"
#include "System.h"

namespace nimbctl {
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The widest result is "0x" and eight digits, eleven bytes with the terminator, so the buffer
// cannot cut it short. Leading zeros are kept: 26 gives "0x0000001a".
std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

// The settings that decide how fast image data moves: buffers per image for
// uploads, the read cache and its windows. A key the plug-in does not know
// is left out.
const char* const kTransferKeys[] = {"WRITE_BUFFER_NUM", "WRITE_BUFFER_SIZE", "READ_BUFFER_SIZE",
                                     "READ_BUFFER_NUM"};

// The session's transfer settings and the file they come from, as
// "KEY=value ... (from <file>)"; `json` gets them as members.
std::string transferSettings(const std::vector<ConfigRecord>& records, const std::string& file,
                             Json& json) {
  std::string line;
  // Walks the key table, not the records, so the settings come out in the table's order whatever
  // order the plug-in reports them in.
  for (const char* key : kTransferKeys) {
    auto record = std::find_if(records.begin(), records.end(),
                               [&](const ConfigRecord& r) { return r.key == key; });
    if (record == records.end()) continue;
    if (!line.empty()) line += " ";
    line += record->key + "=" + record->value;
    // At most 19 digits count as a number: the largest, 9999999999999999999, is still below 2^64,
    // so std::stoull cannot throw. "16" becomes the JSON number 16, while an empty value, "1M" or
    // a text of 20 digits stays a string.
    bool number = !record->value.empty() && record->value.size() < 20 &&
                  std::all_of(record->value.begin(), record->value.end(),
                              [](unsigned char ch) { return ch >= '0' && ch <= '9'; });
    json.set(record->key, number ? Json(static_cast<uint64_t>(std::stoull(record->value)))
                                 : Json(record->value));
  }
  // Context::pluginFile() returns a path even when no file is there, so existence is tested here.
  // It decides both the wording and whether the JSON gets a "file" member.
  if (sys::exists(file)) {
    json.set("file", file);
    return line + " (from " + file + ")";
  }
  return line + " (defaults: no nimbulon.conf beside the plug-in)";
}

// Returns the value of the first record with this key. `otherwise` stands in for a missing record,
// not for an empty value: a record that is there with nothing in it yields "".
std::string valueOf(const std::vector<ConfigRecord>& records, const char* key,
                    const std::string& otherwise = "") {
  auto record = std::find_if(records.begin(), records.end(),
                             [&](const ConfigRecord& r) { return r.key == key; });
  return record == records.end() ? otherwise : record->value;
}

std::string lowerText(std::string text) {
  // std::tolower is undefined for negative arguments other than EOF, and a plain char may be
  // negative for non-ASCII bytes, hence the detour through unsigned char.
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// How the session logged in, from its configuration (the session's own, so
// an openrc login's keys are those shown) and the plug-in's login line of
// this run (the token's expiry). Version 1.0 has no project, region or
// interface: their members are null and their lines are left out.
Json authentication(Context& c, const std::vector<ConfigRecord>& records) {
  Json j = Json::object();
  // Just the exact value "3" selects version 3; a missing key or another value is shown as version
  // 1.0.
  const bool v3 = valueOf(records, "AUTH_VERSION", "1") == "3";
  j.set("version", v3 ? "3" : "1.0");
  if (!v3) {
    c.out().line("authentication:    version 1.0");
    // The same members that a version 3 login sets, so a script finds every key whichever version
    // was used and has to test for null alone.
    for (const char* key : {"method", "project", "user_domain", "region", "interface",
                            "token_expires"})
      j.set(key, Json());
    return j;
  }
  // A missing AUTH_METHOD, or one with another value, is reported as a password login.
  const bool credential = valueOf(records, "AUTH_METHOD") == "APPLICATION_CREDENTIAL";
  j.set("method", credential ? "application_credential" : "password");
  c.out().line(std::string("authentication:    version 3, ") +
               (credential ? "application credential" : "password"));
  if (credential) {
    // The credential is bound to its project; the login names none.
    j.set("project", Json());
    j.set("user_domain", Json());
    c.out().line("project:           - (the application credential's own)");
  } else {
    const std::string id = valueOf(records, "AUTH_PROJECT_ID");
    const std::string name = valueOf(records, "AUTH_PROJECT_NAME");
    const std::string domain = valueOf(records, "AUTH_PROJECT_DOMAIN");
    // The id wins over the name when both are configured. The object has the members id, name and
    // domain in either case, with null for what was not used to pick the project, so a configured
    // name is not shown beside an id.
    if (!id.empty()) {
      j.set("project", Json::object().set("id", id).set("name", Json()).set("domain", Json()));
      c.out().line("project:           id " + id);
    } else if (!name.empty()) {
      j.set("project", Json::object().set("id", Json()).set("name", name).set("domain", domain));
      c.out().line("project:           " + name + " (domain " + domain + ")");
    } else {
      j.set("project", Json());
      c.out().line("project:           - (none: the token is not scoped)");
    }
    j.set("user_domain", valueOf(records, "AUTH_USER_DOMAIN"));
    c.out().line("user domain:       " + valueOf(records, "AUTH_USER_DOMAIN"));
  }
  // No region set reads as "any" on the text line but as null in the JSON, where "any" could be
  // taken for a region's name.
  const std::string region = valueOf(records, "CATALOG_REGION");
  j.set("region", region.empty() ? Json() : Json(region));
  c.out().line("region:            " + (region.empty() ? std::string("any") : region));
  const std::string endpoint = lowerText(valueOf(records, "ENDPOINT_INTERFACE", "PUBLIC"));
  j.set("interface", endpoint);
  c.out().line("interface:         " + endpoint);
  // The expiry lives in the plug-in; its login line of this run tells it.
  std::optional<std::string> expiry;
  const PluginLog* log = c.pluginLog();
  // The process id is passed along because the log may hold lines of other processes. No log, an
  // unreadable one, no login line and an empty expiry all end in the same null below.
  if (log != nullptr && log->readable()) expiry = tokenExpiry(log->newText(), sys::processId());
  if (expiry && !expiry->empty()) {
    j.set("token_expires", *expiry);
    c.out().line("token expires:     " + *expiry);
  } else {
    j.set("token_expires", Json());
    c.out().line("token expires:     not known (the plug-in's log of this run has no login "
                 "line with it; LOG_LEVEL=PROGRESS writes one)");
  }
  return j;
}

}  // namespace

int serverInfo(Context& c) {
  // Opens the session and logs in if that has not happened yet. A refused login throws here,
  // before anything is printed, which is why the login can be reported as accepted further down
  // without another test.
  Server& server = c.server();
  Plugin& plugin = c.plugin();
  ServerInfo info = server.info();
  Output& out = c.out();
  out.line("server:            " + info.name);
  out.line("plug-in:           " + plugin.path());
  out.line("storage type:      " + plugin.typeName());
  out.line("description:       " + plugin.description());
  out.line("plug-in version:   " + plugin.versionText());
  out.line("interface version: " + std::to_string(plugin.version()) + " (asked for " +
           std::to_string(plugin.requestedVersion()) + ")");
  out.line("server record:     " + std::to_string(info.kind) + ", flags " + hex32(info.flags1) +
           " " + hex32(info.flags2));
  std::string configText;
  std::string configProblem;
  // A Failure while reading the configuration costs just the transfer and authentication parts;
  // its text is kept and shown in their place, and the rest of the report still appears. Other
  // exceptions pass through.
  try {
    configText = server.configText();
  } catch (const Failure& f) {
    configProblem = f.what();
  }
  const std::vector<ConfigRecord> records = parseConfigText(configText);
  // Filled by transferSettings() as a side effect while the text line is built, so that call has
  // to come before the object is put into the result. Without a configuration it stays an empty
  // object, whereas the login member becomes null.
  Json transfers = Json::object();
  out.line("transfers:         " +
           (configProblem.empty()
                ? transferSettings(records, c.pluginFile(plugin.path(), "nimbulon.conf"), transfers)
                : "not reported (" + configProblem + ")"));
  Json login = configProblem.empty() ? authentication(c, records) : Json();
  if (!configProblem.empty()) out.line("authentication:    not reported (" + configProblem + ")");
  out.line("login:             accepted");
  Json j = Json::object();
  j.set("server", info.name);
  j.set("plugin", Json::object()
                      .set("path", plugin.path())
                      .set("type", plugin.typeName())
                      .set("description", plugin.description())
                      .set("version", plugin.versionText())
                      .set("interface", static_cast<uint64_t>(plugin.version()))
                      .set("interface_requested", plugin.requestedVersion()));
  j.set("record", Json::object()
                      .set("kind", info.kind)
                      .set("flags_1056", info.flags1)
                      .set("flags_1092", info.flags2));
  j.set("transfers", transfers);
  j.set("authentication", login);
  j.set("login", true);
  out.result(j);
  return EXIT_OK;
}

int lsuList(Context& c) {
  Server& server = c.server();
  std::vector<std::string> names = server.lsuNames();
  Json list = Json::array();
  for (const auto& name : names) {
    c.out().line(name);
    list.push(name);
  }
  // A note goes to standard error, so standard output stays empty for a script that reads one name
  // per line. With --json the empty array already says it.
  if (names.empty() && !c.out().json()) c.note("the server has no storage units");
  c.out().result(Json::object().set("server", server.name()).set("storage_units", list));
  return EXIT_OK;
}

int lsuCreate(Context& c, const LsuOptions& o) {
  // The plug-in's rule for a container that a user asks for, before any
  // request: a "/" would otherwise address an object inside a container.
  const std::string problem = Nimbulon::Common::ContainerName::problem(o.name);
  if (!problem.empty())
    throw UsageError("storage unit name " + quoted(o.name) + " cannot be a container name: " +
                     problem);
  Server& server = c.server();
  // Decides the wording and the "created" member, not the action: createLsu() is called either
  // way, and its failure ends the command before anything is reported.
  bool existed = false;
  try {
    server.lsuInfo(o.name);
    existed = true;
  } catch (const Failure&) {
    // Absent (or not describable): creation tells the real state.
  }
  server.createLsu(o.name);
  c.out().line(existed ? "storage unit " + quoted(o.name) + " exists already"
                       : "created storage unit " + quoted(o.name));
  c.out().result(Json::object().set("storage_unit", o.name).set("created", !existed));
  return EXIT_OK;
}

int lsuInfo(Context& c, const LsuOptions& o) {
  LsuInfo info = c.server().lsuInfo(o.name);
  // The host's record reports no usage; the store counts it.
  LsuUsage usage = c.server().lsuUsage(o.name);
  c.out().line("storage unit: " + info.name);
  c.out().line("server:       " + info.server);
  c.out().line("capacity:     " + std::to_string(info.capacity));
  if (usage.counted) {
    c.out().line("used:         " + std::to_string(usage.bytes) + " bytes (" +
                 humanBytes(usage.bytes) + ") in " + std::to_string(usage.objects) +
                 " objects, as the store counts them");
  } else {
    c.out().line("used:         " + std::to_string(info.used) +
                 " (the plug-in's record; the store gave no counts)");
  }
  // "used" holds the best figure there is: the store's count when it gave one, else the plug-in's
  // record. bytes_used and object_count appear with a count alone, so their absence tells a reader
  // which of the two "used" is.
  Json result = Json::object()
                    .set("storage_unit", info.name)
                    .set("server", info.server)
                    .set("capacity", info.capacity)
                    .set("used", usage.counted ? usage.bytes : info.used);
  if (usage.counted) {
    result.set("bytes_used", usage.bytes);
    result.set("object_count", usage.objects);
  }
  // The record's own figure is given in both cases, so it can be compared with the store's count.
  result.set("record_used", info.used);
  c.out().result(result);
  return EXIT_OK;
}

int lsuDelete(Context& c, const LsuOptions& o) {
  auto lsu = c.server().openLsu(o.name);
  // A failure throws from here, so the lines below are reached after a completed removal alone.
  lsu->remove();
  c.out().line("deleted storage unit " + quoted(o.name));
  c.out().result(Json::object().set("storage_unit", o.name).set("deleted", true));
  return EXIT_OK;
}

// The proxy keys' built-in defaults are placeholders that mean "no proxy";
// listed bare they would read as settings.
bool isUnsetProxyDefault(const ConfigRecord& record) {
  // rfind() with position 0 can match at the start alone, which makes this a prefix test: "<your_"
  // followed by anything is a placeholder.
  if (record.key == "PROXY_TYPE" || record.key == "PROXY_IP")
    return record.value.rfind("<your_", 0) == 0;
  // 70000 lies above 65535, the highest TCP port, so it cannot be mistaken for a port someone
  // configured.
  return record.key == "PROXY_PORT" && record.value == "70000";
}

int configGet(Context& c, const ConfigOptions& o) {
  std::string text = c.server().configText();
  // Raw output is the plug-in's text unparsed; keys given along with it are neither checked nor
  // used as a filter.
  if (o.raw) {
    c.out().line(text);
    c.out().result(Json::object().set("text", text));
    return EXIT_OK;
  }
  std::vector<ConfigRecord> records = parseConfigText(text);
  // All requested keys are checked before the first line is printed, so a misspelt one gives an
  // error and no partial listing.
  for (const auto& key : o.items) {
    bool known = std::any_of(records.begin(), records.end(),
                             [&](const ConfigRecord& r) { return r.key == key; });
    if (!known) throw UsageError("unknown configuration key \"" + key + "\"");
  }
  Json list = Json::array();
  // Goes through the records, not the requested keys: the output follows the plug-in's order, and
  // a key asked for twice is listed once. No keys at all means every record.
  for (const auto& record : records) {
    if (!o.items.empty() &&
        std::find(o.items.begin(), o.items.end(), record.key) == o.items.end())
      continue;
    // A single requested key prints its bare value, ready for a shell variable, and without the
    // proxy remark, which would become part of the value.
    if (o.items.size() == 1)
      c.out().line(record.value);
    else
      c.out().line(record.key + "=" + record.value +
                   (isUnsetProxyDefault(record) ? "  # not set: no proxy" : ""));
    Json fields = Json::object();
    for (const auto& field : record.fields) fields.set(field.first, field.second);
    list.push(
        Json::object().set("key", record.key).set("value", record.value).set("fields", fields));
  }
  c.out().result(Json::object().set("config", list));
  return EXIT_OK;
}

int configSet(Context& c, const ConfigOptions& o) {
  if (o.items.empty()) throw UsageError("config set needs at least one KEY=VALUE");
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& item : o.items) {
    // The first "=" splits the item, so a value may contain more of them: "A=b=c" sets A to "b=c".
    // "A=" is accepted and sets an empty value, while "=b" has no key and is refused.
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0)
      throw UsageError("\"" + item + "\" is not of the form KEY=VALUE");
    std::string value = item.substr(eq + 1);
    // The plug-in's text form separates records with ";" and fields with ",":
    // a value holding either would be read as more than one setting.
    if (value.find_first_of(";,\n\r") != std::string::npos)
      throw UsageError("the value of " + item.substr(0, eq) +
                       " must not contain \";\", \",\" or a line break");
    changes.emplace_back(item.substr(0, eq), value);
  }
  // With an openrc login the plug-in reads a copy of nimbulon.conf made for
  // this run, so a change would be lost with it.
  if (c.openRc() != nullptr)
    throw UsageError("config set changes nimbulon.conf, but this run's login comes from the "
                     "OS_* variables (OS_AUTH_URL), whose settings the plug-in reads from a "
                     "copy made for this run only; run config set with --server or "
                     "NIMBULON_SERVER");
  Server& server = c.server();
  // The current records serve two ends: they tell which keys exist, and each change is written as
  // the existing record with its value replaced.
  std::vector<ConfigRecord> records = parseConfigText(server.configText());
  std::string text;
  for (const auto& change : changes) {
    auto record = std::find_if(records.begin(), records.end(),
                               [&](const ConfigRecord& r) { return r.key == change.first; });
    if (record == records.end())
      throw UsageError("unknown configuration key \"" + change.first +
                       "\" (nimbctl config get lists the keys)");
    // The changes are collected into one text, joined by the record separator. An unknown key
    // throws while it is still being built, so one bad key among several leaves the configuration
    // untouched.
    if (!text.empty()) text += ";";
    text += replaceConfigValue(*record, change.second);
  }
  // One call carries all changes, and the confirmations follow it, so a failure here prints no
  // "set" line.
  server.applyConfig(text);
  Json list = Json::array();
  for (const auto& change : changes) {
    c.out().line("set " + change.first + "=" + change.second);
    list.push(Json::object().set("key", change.first).set("value", change.second));
  }
  c.out().line("the new settings take effect when a server is next opened");
  c.out().result(Json::object().set("set", list));
  return EXIT_OK;
}

}  // namespace nimbctl
