/*
 * Turns options, environment variables and configuration files into a logged-in session that lasts
 * for one run. The server name, the user and the key are sought in an option first, then in
 * nimbctl's own variable, then in the OS_* variables. The session is made on demand: server()
 * collects these, has plugin() prepare the log and, for an OS_* login, a private configuration
 * directory before the library loads, then checks the endpoint and logs in. Results are cached in
 * the Context, whose destructor takes them down in order. The parsers for sizes, dates, ranges and
 * configuration records use nothing of the Context.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "Failure.h"
#include "Preflight.h"
#include "System.h"
#include "common/ConfigFile.h"

namespace nimbctl {

Io Io::standard() {
  Io io;
  io.errIsTerminal = sys::isTerminal(stderr);
  io.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // A copy, because a later setEnv may invalidate what getenv points to.
    return std::string(value);
  };
  io.setEnv = [](const std::string& name, const std::string& value) {
    sys::setEnvironment(name, value);
  };
  io.promptSecret = [](const std::string& prompt) { return sys::promptSecret(prompt); };
  io.selfPath = sys::selfPath();
  return io;
}

Context::Context(const Io& io, GlobalOptions options)
    : io_(io), options_(std::move(options)), out_(io.out, options_.json) {}

// The order matters: the session goes before the plug-in it was made from, and the run's directory
// goes last because the loaded plug-in was pointed at it. A failed removal is just warned of, as a
// destructor must not throw.
Context::~Context() {
  server_.reset();
  plugin_.reset();
  if (!runConfigDir_.empty() && !sys::removeFlatDirectory(runConfigDir_))
    warn("could not remove this run's configuration directory \"" + runConfigDir_ + "\"");
}

void Context::note(const std::string& text) const {
  if (options_.quiet) return;
  std::fprintf(io_.err, "nimbctl: %s\n", text.c_str());
  std::fflush(io_.err);
}

void Context::warn(const std::string& text) const {
  std::fprintf(io_.err, "nimbctl: warning: %s\n", text.c_str());
  std::fflush(io_.err);
}

namespace {
// An empty variable counts as unset, so an empty NIMBULON_SERVER lets the next source in line
// decide.
std::optional<std::string> lookup(const Io& io, const char* name) {
  if (!io.env) return std::nullopt;
  auto value = io.env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}
}  // namespace

const char* const kOwnLogMaxSize = "16777216";
const char* const kOwnLogMaxFiles = "1";

std::string Context::pluginPath() const {
  if (!options_.plugin.empty()) return options_.plugin;
  if (auto env = lookup(io_, "NIMBULON_PLUGIN")) return *env;
  if (io_.selfPath.empty())
    throw UsageError("cannot tell where nimbctl lies; give the plug-in with --plugin PATH");
  // In this order: the build tree keeps the plug-in in lib/ beside bin/; the
  // package keeps it in a directory of its own under the library directory
  // (<bin>/../lib/<multiarch>/nimbulon); a flat plug-in directory has
  // nimbctl in its bin/.
  std::string bin = sys::dirName(io_.selfPath);
  std::string buildTree = bin + "/../lib/" + sys::kPluginFileName;
  for (const std::string& candidate :
       {buildTree, bin + "/" + NIMBCTL_PLUGIN_RELDIR + "/" + sys::kPluginFileName,
        bin + "/../" + sys::kPluginFileName}) {
    if (sys::exists(candidate)) return candidate;
  }
  return buildTree;
}

// Looks beside the plug-in first, then in the system directory. When neither has the file it
// returns the path beside the plug-in, so callers must cope with a missing file: readPluginConfig
// takes it for the defaults, prepareRunConfig tests for it.
std::string Context::pluginFile(const std::string& library, const std::string& name) const {
  std::string beside = sys::dirName(library) + "/" + name;
  if (sys::exists(beside)) return beside;
  std::string system = lookup(io_, "NIMBULON_CONFIG_DIR").value_or(NIMBCTL_SYSCONFDIR);
  if (!system.empty() && sys::exists(system + "/" + name)) return system + "/" + name;
  return beside;
}

// Must run before the plug-in loads, because the choice of log reaches it through the environment.
// A NIMBULON_LOG set by the user is taken as it is. Otherwise a private default file is tried,
// then a newly named one; if that fails too, path stays empty and no variable is set.
void Context::prepareLog() {
  if (log_) return;
  std::string path;
  if (auto configured = lookup(io_, "NIMBULON_LOG")) {
    path = *configured;
  } else {
    std::string tmp = lookup(io_, "TMPDIR").value_or("/tmp");
    path = defaultLogPath(tmp, sys::userId());
    std::string why;
    if (!sys::preparePrivateFile(path, why)) {
      std::string own = sys::createPrivateFile(
          tmp + "/nimbulon-" + std::to_string(sys::userId()) + "-");
      note("the log file \"" + path + "\" cannot be used (" + why + "); the plug-in logs to " +
           (own.empty() ? std::string("its default file") : "\"" + own + "\""));
      path = own;
    }
    if (!path.empty() && io_.setEnv) {
      io_.setEnv("NIMBULON_LOG", path);
      // nimbctl's own log keeps every line (a failure's cause is read back
      // from the progress lines around it) but not without end: 16 MiB
      // and one rotated file, unless the variables say otherwise.
      if (!lookup(io_, "NIMBULON_LOG_MAX_SIZE")) io_.setEnv("NIMBULON_LOG_MAX_SIZE", kOwnLogMaxSize);
      if (!lookup(io_, "NIMBULON_LOG_MAX_FILES")) io_.setEnv("NIMBULON_LOG_MAX_FILES", kOwnLogMaxFiles);
    }
  }
  log_.reset(new PluginLog(path));
}

// Loads the plug-in on first use. `registered` stays empty unless OS_* variables name the server;
// then it points into a directory with this run's own configuration.
Plugin& Context::plugin() {
  if (!plugin_) {
    prepareLog();
    std::string registered;
    if (openRc() != nullptr) {
      // Resolves links, so the plug-in's files are sought beside the real library and not beside a
      // link to it. An unresolvable path is used as given.
      std::string library = sys::realPath(pluginPath());
      if (library.empty()) library = pluginPath();
      registered = prepareRunConfig(library);
    }
    plugin_.reset(new Plugin(pluginPath(), options_.interfaceVersion, registered));
  }
  return *plugin_;
}

// openRc_ nests two optionals: the outer one says whether the question has been settled, the inner
// one whether an openrc login applies. A null result is therefore remembered too, and the
// environment is not read again.
const OpenRc* Context::openRc() const {
  if (!openRc_) {
    // The OS_* variables stand for the server only where nimbctl's own do
    // not: an openrc file sourced in the shell never redirects a login that
    // --server or NIMBULON_SERVER names (nor sends OS_PASSWORD to it).
    if (!options_.server.empty() || lookup(io_, "NIMBULON_SERVER"))
      openRc_.emplace(std::nullopt);
    else
      openRc_.emplace(readOpenRc(io_.env));
  }
  return openRc_->has_value() ? &**openRc_ : nullptr;
}

namespace {
// Where the plug-in's path is cut (a host path's bound, its NUL included).
constexpr size_t kHostPathBound = 260;

}  // namespace

// Fills a private directory with the user's configuration, the OS_* settings laid over it, and a
// link to the CA bundle. It returns a plug-in path inside that directory for the Plugin to
// register. openRc() must be non-null, which plugin() has tested.
std::string Context::prepareRunConfig(const std::string& library) {
  const OpenRc& rc = *openRc();
  const std::string userConfig = pluginFile(library, "nimbulon.conf");
  std::vector<Overridden> overridden;
  runConfigText_ = overlayConfig(readPluginConfig(userConfig), rc.settings, overridden);
  for (const Overridden& o : overridden) {
    const std::string from = " of \"" + userConfig + "\"";
    if (o.setting.value.empty())
      note(o.setting.key + "=" + o.previous + from + " is set aside for this run: " +
           o.setting.variable + " names the project");
    else
      note(o.setting.key + "=" + o.setting.value + " (from " + o.setting.variable +
           ") is used for this run instead of " + o.setting.key + "=" + o.previous + from);
  }
  const std::string step = "prepare this run's configuration (OS_* variables)";
  std::string tmp = lookup(io_, "TMPDIR").value_or("/tmp");
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  std::string why;
  std::string dir = sys::createPrivateDirectory(
      tmp + "/nimbctl-" + std::to_string(sys::userId()) + "-", why);
  if (dir.empty()) throw Failure(step, 0, "cannot create a directory in " + tmp + ": " + why,
                                 EXIT_LOCAL_IO);
  // Recorded as soon as the directory exists, so that the destructor removes it even if a later
  // step throws. From here on effectiveConfig() answers with the merged text.
  runConfigDir_ = dir;
  const std::string registered = dir + "/" + sys::kPluginFileName;
  if (registered.size() >= kHostPathBound)
    throw Failure(step, 0, "the directory's path \"" + dir + "\" is too long for the plug-in",
                  EXIT_LOCAL_IO)
        .withHint("set TMPDIR to a shorter directory");
  if (!sys::writeNewPrivateFile(dir + "/nimbulon.conf", runConfigText_, why))
    throw Failure(step, 0, "cannot write " + dir + "/nimbulon.conf: " + why, EXIT_LOCAL_IO);
  // The CA bundle stays the user's: a link, so nothing of it is copied.
  const std::string ca = pluginFile(library, "cacert.pem");
  if (sys::exists(ca)) {
    // A link's relative target would be read from the directory that holds the link, so the
    // resolved path is used where there is one.
    std::string target = sys::realPath(ca);
    if (target.empty()) target = ca;
    if (!sys::makeLink(target, dir + "/cacert.pem", why))
      throw Failure(step, 0, "cannot link " + dir + "/cacert.pem: " + why, EXIT_LOCAL_IO);
  }
  return registered;
}

std::string Context::effectiveConfig(const std::string& library) const {
  if (!runConfigDir_.empty()) return runConfigText_;
  return readPluginConfig(pluginFile(library, "nimbulon.conf"));
}

// Can be asked before the plug-in loads, as server() does to check the name's form. An openrc
// login brings its own version; otherwise the configuration decides.
int Context::authVersion() const {
  if (const OpenRc* rc = openRc()) return rc->authVersion;
  std::string library = sys::realPath(pluginPath());
  if (library.empty()) library = pluginPath();
  return readReachSettings(effectiveConfig(library)).authVersion;
}

std::string readPluginConfig(const std::string& path) {
  // The plug-in's own bound: a file it would refuse is not read here either.
  const uint64_t limit = Nimbulon::Common::ConfigFile::kMaxFileBytes;
  std::string text;
  int error = 0;
  const std::string step = "read the configuration \"" + path + "\"";
  switch (sys::readRegularFile(path, limit, text, error)) {
    case sys::FileRead::Ok:
    case sys::FileRead::Missing:  // the defaults, as for the plug-in
      return text;
    case sys::FileRead::NotRegular:
      throw Failure(step, 0, "not a regular file (a FIFO, a device or a directory)", EXIT_LOCAL_IO)
          .withHint("the plug-in reads only a regular nimbulon.conf and refuses the login "
                    "with this one");
    case sys::FileRead::TooLarge:
      throw Failure(step, 0, "larger than " + std::to_string(limit) + " bytes", EXIT_LOCAL_IO)
          .withHint("the plug-in refuses a configuration file of this size");
    case sys::FileRead::Failed:
    default:
      throw Failure(step, 0, sys::errnoText(error), EXIT_LOCAL_IO);
  }
}

// Tries the endpoint with the settings of this run. For an openrc login it must follow plugin():
// until then effectiveConfig() lacks the OS_* settings.
void Context::preflight(const std::string& name) const {
  std::string library = sys::realPath(pluginPath());
  if (library.empty()) library = pluginPath();
  ReachSettings settings = readReachSettings(effectiveConfig(library));
  Endpoint endpoint = parseServerName(name, settings.region, settings.authVersion);
  // Long enough for a busy endpoint's handshake (an identity service under
  // load took more than 3 s): the check must not fail a login that would
  // succeed, and it still names an unreachable endpoint long before the
  // plug-in's own time-outs and retries would.
  checkReachable(endpoint, pluginFile(library, "cacert.pem"), settings, 15000);
}

// A cause kept at the moment of failure wins over the log, which may have grown since. The process
// id is passed along because other processes may log to the same file. An empty result means that
// no cause is known.
std::string Context::pluginCause() const {
  if (!keptCause_.empty()) return keptCause_;
  if (!log_ || !log_->readable()) return "";
  return lastFailureCause(log_->newText(), sys::processId());
}

// Quiet beats an explicit mode. "auto" becomes a bar on a terminal, lines when an interval was
// given, and nothing otherwise; a mode that is neither lines nor none ends as a bar. With --json,
// lines turn into JSON lines while a bar stays a bar.
ProgressStyle Context::progressStyle() const {
  ProgressStyle style;
  if (options_.progressInterval > 0.0) style.interval = options_.progressInterval;
  std::string mode = options_.progress;
  // An interval asks for lines where the default would show nothing.
  if (mode == "auto")
    mode = io_.errIsTerminal ? "bar" : (options_.progressInterval > 0.0 ? "lines" : "none");
  if (options_.quiet || mode == "none") {
    style.mode = ProgressStyle::Mode::None;
  } else if (mode == "lines") {
    style.mode = options_.json ? ProgressStyle::Mode::JsonLines : ProgressStyle::Mode::Lines;
  } else {
    style.mode = ProgressStyle::Mode::Bar;
  }
  return style;
}

// The callback holds plain pointers to the display and to this Context, so the returned watch must
// be destroyed before both. Null is a normal result, for want of a readable log or in quiet mode;
// the callers' reset() then does nothing.
std::unique_ptr<RetryWatch> Context::watchRetries(Progress& progress) const {
  if (!log_ || !log_->readable() || options_.quiet) return nullptr;
  Progress* shown = &progress;
  const Context* self = this;
  return std::unique_ptr<RetryWatch>(new RetryWatch(
      log_.get(), sys::processId(), [shown, self](const std::optional<std::string>& cause) {
        if (shown->enabled())
          shown->setStatus(cause ? "retrying: " + *cause : "");
        else if (cause)
          self->note("retrying: " + *cause);
      }));
}

namespace {
// Leaves plain words alone and puts others in single quotes, where a quote inside has to close,
// escape and reopen them: it's becomes 'it'\''s'. Empty text becomes '', or the argument would
// vanish.
std::string shellQuoted(const std::string& text) {
  bool plain = !text.empty();
  for (char ch : text)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("_./:@%+=,-", ch) != nullptr))
      plain = false;
  if (plain) return text;
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  return out + "'";
}
}  // namespace

// Rebuilds the command from the options as given. Settings taken from the environment are left
// out, and the key appears only as the path of its file.
std::string Context::commandLine(const std::vector<std::string>& args) const {
  std::string line = "nimbctl";
  if (!options_.plugin.empty()) line += " --plugin " + shellQuoted(options_.plugin);
  if (!options_.server.empty()) line += " --server " + shellQuoted(options_.server);
  if (!options_.user.empty()) line += " --user " + shellQuoted(options_.user);
  if (!options_.keyFile.empty()) line += " --key-file " + shellQuoted(options_.keyFile);
  if (options_.interfaceVersion != 11)
    line += " --interface " + std::to_string(options_.interfaceVersion);
  for (const auto& arg : args) line += " " + shellQuoted(arg);
  return line;
}

std::string Context::serverName() const {
  if (!options_.server.empty()) return options_.server;
  if (auto env = lookup(io_, "NIMBULON_SERVER")) return *env;
  if (const OpenRc* rc = openRc()) return rc->serverName;
  throw UsageError("no server name: give --server NAME, set NIMBULON_SERVER "
                   "(for example nimbulon:swift.example.com/auth/v1.0) or source an openrc "
                   "file (OS_AUTH_URL)");
}

std::string Context::userName() const {
  if (!options_.user.empty()) return options_.user;
  if (auto env = lookup(io_, "NIMBULON_USER")) return *env;
  if (const OpenRc* rc = openRc()) {
    if (!rc->user.empty()) return rc->user;
    throw UsageError("no user name: give --user NAME, set NIMBULON_USER or " + rc->userVariable +
                     " (OS_AUTH_URL names the server)");
  }
  throw UsageError("no user name: give --user NAME or set NIMBULON_USER");
}

// Tries the key file, NIMBULON_KEY, the openrc key variable and the prompt, in that order. A key
// file, once named, settles the matter: if it is unreadable or empty this throws and does not move
// on to the next source.
std::string Context::key() const {
  if (!options_.keyFile.empty()) {
    const std::string step = "read key file \"" + options_.keyFile + "\"";
    // A pipe (a shell's process substitution) is read as it comes; a
    // directory is refused and a device without a line end is read only as
    // far as a key can reach.
    if (sys::isDirectory(options_.keyFile))
      throw Failure(step, 0, "it is a directory", EXIT_LOCAL_IO);
    std::FILE* in = std::fopen(options_.keyFile.c_str(), "rb");
    if (in == nullptr) throw Failure(step, 0, sys::errnoText(errno), EXIT_LOCAL_IO);
    if (sys::readableByOthers(options_.keyFile))
      warn("key file \"" + options_.keyFile + "\" can be read by other users (chmod 600 it)");
    constexpr size_t kMaxKeyLine = 64 * 1024;
    std::string key;
    int c;
    // The size is tested before the next byte is taken, so reading stops at 65,537 bytes, one more
    // than allowed; that surplus byte is how the test below knows an overlong line.
    while (key.size() <= kMaxKeyLine && (c = std::fgetc(in)) != EOF && c != '\n')
      key.push_back(static_cast<char>(c));
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed) {
      sys::wipe(key);
      throw Failure(step, 0, sys::errnoText(error), EXIT_LOCAL_IO);
    }
    if (key.size() > kMaxKeyLine) {
      sys::wipe(key);
      throw Failure(step, 0, "its first line is longer than " + std::to_string(kMaxKeyLine) +
                                 " bytes: it holds no key",
                    EXIT_LOCAL_IO);
    }
    while (!key.empty() && (key.back() == '\r' || key.back() == '\n')) key.pop_back();
    // The carriage return of a CRLF line has been taken off by now, so a file whose first line is
    // blank counts as holding no key.
    if (key.empty()) throw UsageError("key file \"" + options_.keyFile + "\" holds no key");
    return key;
  }
  if (auto env = lookup(io_, "NIMBULON_KEY")) return *env;
  if (const OpenRc* rc = openRc())
    if (auto env = lookup(io_, rc->keyVariable.c_str())) return *env;
  if (io_.promptSecret) {
    auto key = io_.promptSecret("Key for " + userName() + ": ");
    // Ctrl-C at the prompt ends the read: the user chose to stop.
    if (sys::interrupted())
      throw Failure("ask for the key", 0, "interrupted", sys::interruptExitCode());
    if (key && !key->empty()) return *key;
  }
  if (const OpenRc* rc = openRc())
    throw UsageError("no key: set " + rc->keyVariable + " or NIMBULON_KEY, give --key-file "
                     "FILE, or run nimbctl on a terminal to be asked for it");
  throw UsageError("no key: set NIMBULON_KEY, give --key-file FILE, or run nimbctl on a "
                   "terminal to be asked for it");
}

namespace {
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Reconsiders a refused login by what the log says. With no cause, or with HTTP code 401 or 403,
// the failure stays a matter of credentials. Another cause, such as HTTP code 503, gets
// EXIT_FAILED and loses the hint it came with.
void judgeRefusedLogin(Failure& f, const std::string& cause, const std::string& server) {
  // The plug-in answers "authorization failure" for every login it refuses;
  // its log says whether the store refused the credentials.
  if (cause.empty() || cause.find("HTTP code 401") != std::string::npos ||
      cause.find("HTTP code 403") != std::string::npos)
    return;
  f.withExitCode(EXIT_FAILED);
  if (cause.find("not an authentication endpoint") != std::string::npos)
    f.withHint("the text after the last colon of " + quoted(server) +
               " must be the host and path of the authentication endpoint "
               "(for example nimbulon:swift.example.com/auth/v1.0)");
  else
    f.withHint("");
}
}  // namespace

// Logs in on first use; after a failure server_ is still null, so another call starts over. The
// name, the user and the key come before the plug-in, the endpoint check and the login, so a
// missing setting is reported before anything loads.
Server& Context::server() {
  if (!server_) {
    // Everything the user must supply is checked before the plug-in loads.
    std::string name = serverName();
    std::string user = userName();
    // The form of the name is checked before anything loads; the CA bundle
    // and the endpoint once the plug-in's directory is known. A version-3
    // name may carry a port; a configuration that cannot be read yet is
    // named by the checks after the plug-in loads.
    int version = 1;
    try {
      version = authVersion();
    } catch (const std::exception&) {
    }
    // Called for its exception alone; the result is dropped, so the region given here does not
    // reach the login. A malformed name is thus reported before the user is asked for a key.
    parseServerName(name, "US", version);
    std::string secret = key();
    try {
      Plugin& p = plugin();
      preflight(name);
      server_.reset(new Server(p, name, user, std::move(secret)));
    } catch (Failure& f) {
      sys::wipe(secret);
      if (f.code() == STS_EAUTH) judgeRefusedLogin(f, pluginCause(), name);
      const OpenRc* rc = openRc();
      // Replaces just the stock hint about the user name. If judgeRefusedLogin has changed the
      // hint, the refusal was not about credentials and advice on the OS_* variables would
      // mislead.
      if (f.code() == STS_EAUTH && rc != nullptr && f.hint().rfind("check the user name", 0) == 0)
        f.withHint("check " + rc->userVariable + " and " + rc->keyVariable +
                   (rc->applicationCredential
                        ? std::string()
                        : ", OS_USER_DOMAIN_NAME and the project (OS_PROJECT_NAME, "
                          "OS_PROJECT_DOMAIN_NAME or OS_PROJECT_ID)") +
                   " for the identity service at " + rc->authUrl +
                   " (--user, NIMBULON_USER, --key-file and NIMBULON_KEY come first)");
      throw;
    } catch (...) {
      sys::wipe(secret);
      throw;
    }
  }
  return *server_;
}

namespace {

// The units as the conventions have them: KB, MB, ... are powers of 1000,
// KiB, MiB, ... (and Ki, Mi, ...) powers of 1024. A bare K, M, G, T, P, E
// stays a power of 1024, as nimbctl has always read it ("--piece-size 64K").
std::map<std::string, uint64_t> sizeUnits() {
  // The first round gives k, ki and kib the value 1024 and kb 1000; the last one reaches 2^60,
  // which still fits 64 bits.
  std::map<std::string, uint64_t> units{{"b", 1}};
  uint64_t decimal = 1;
  uint64_t binary = 1;
  for (const char* prefix : {"k", "m", "g", "t", "p", "e"}) {
    decimal *= 1000;
    binary *= 1024;
    const std::string p(prefix);
    units[p] = binary;
    units[p + "b"] = decimal;
    units[p + "i"] = binary;
    units[p + "ib"] = binary;
  }
  return units;
}

}  // namespace

// "64K" and "64 KiB" give 65,536, "64KB" gives 64,000. Signs, fractions and leading spaces are
// refused: in "1.5G" the digits stop at the point, and what follows is not all letters.
uint64_t parseSize(const std::string& text, const char* what) {
  // Whole numbers only, then an optional unit; CLI11 maps the unit and
  // refuses a product that does not fit.
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  size_t unitAt = digits;
  while (unitAt < text.size() && text[unitAt] == ' ') ++unitAt;
  bool letters = true;
  for (size_t i = unitAt; i < text.size(); ++i)
    letters = letters && std::isalpha(static_cast<unsigned char>(text[i]));
  if (digits == 0 || !letters)
    throw UsageError(std::string("invalid ") + what + " \"" + text +
                     "\" (a whole number with an optional unit: KB = 1000, KiB = K = 1024, MB, "
                     "MiB, GB, GiB, TB, TiB)");
  static const CLI::AsNumberWithUnit convert(sizeUnits());
  // A copy that convert rewrites: "64KB" goes in and the product "64000" comes back in the same
  // string.
  std::string number = text;
  std::string error;
  try {
    error = convert(number);
  } catch (const CLI::ValidationError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    const bool large = error.find("overflow") != std::string::npos ||
                       error.find("could not be converted") != std::string::npos;
    throw UsageError(std::string(what) + " \"" + text + "\" " +
                     (large ? std::string("is too large") : "is not a size: " + error));
  }
  errno = 0;
  const unsigned long long value = std::strtoull(number.c_str(), nullptr, 10);
  if (errno == ERANGE) throw UsageError(std::string(what) + " \"" + text + "\" is too large");
  return static_cast<uint64_t>(value);
}

size_t parsePieceSize(const std::string& text) {
  uint64_t size = parseSize(text, "piece size");
  // A piece of 0 bytes would leave imageGet's loop going round without ever advancing. 1 GiB
  // itself is allowed.
  if (size == 0 || size > (1ull << 30))
    throw UsageError("the piece size must lie between 1 byte and 1 GiB");
  return static_cast<size_t>(size);
}

std::optional<int64_t> parseEpochSeconds(const std::string& text) {
  // Twelve digits are enough for the limit below and too few to overflow stoll. As signs are
  // refused too, a result is never negative, which isoDate() depends on.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (char ch : text)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  int64_t value = std::stoll(text);
  // Up to the end of the year 9999, the last one ISO 8601 writes in four digits.
  if (value > 253402300799LL) return std::nullopt;
  return value;
}

// For 1714564800 the divisions give day 19,844 and 43,200 seconds, or 12:00:00. `seconds` must not
// be negative, since they round towards zero.
std::string isoDate(int64_t seconds) {
  // Days since 1970 to a civil date (proleptic Gregorian), without the C
  // library's time zone state.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Counts in eras of 400 years, 146,097 days each, with years that begin in March so that the
  // leap day comes last. The day above becomes 739,312: era 5, day 8827 of it, year 24 in it,
  // hence 2024.
  days += 719468;
  int64_t era = days / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0. Day 61 of that year gives mp 2, day 1 and month 5:
  // 2024-05-01.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year but belong to the next calendar year.
  if (month <= 2) ++year;
  char text[128];  // room for six 64-bit fields: never cut
  std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::string showDate(const std::string& stored) {
  auto seconds = parseEpochSeconds(stored);
  return seconds ? isoDate(*seconds) : stored;
}

// Sorted by destination, the ranges must join without gap or overlap, beginning at 0. 0+100 and
// 100+50 pass; a second range at 120 leaves 100..120 empty, one at 80 overlaps. Lengths must be
// settled beforehand: for "end", parseIncludeRange sets toEnd and no length.
void checkIncludeLayout(const std::vector<IncludeRange>& ranges) {
  std::vector<std::pair<uint64_t, uint64_t>> placed;  // destination, end
  for (const auto& r : ranges) {
    if (r.length > ~0ull - r.destination)
      throw UsageError("the range of \"" + r.image + "\" at " + std::to_string(r.destination) +
                       " reaches beyond the largest offset");
    placed.emplace_back(r.destination, r.destination + r.length);
  }
  std::sort(placed.begin(), placed.end());
  uint64_t end = 0;
  for (const auto& p : placed) {
    if (p.first > end)
      throw UsageError("the ranges leave bytes " + std::to_string(end) + ".." +
                       std::to_string(p.first) + " of the new image empty; the image is read "
                       "only up to its first gap, so it could never be restored whole");
    // The smaller of the two ends is shown, for a range that lies inside the one before: 20+30
    // within 0+100 overlaps at 20..50.
    if (p.first < end)
      throw UsageError("the ranges overlap at bytes " + std::to_string(p.first) + ".." +
                       std::to_string(std::min(end, p.second)) + " of the new image");
    end = p.second;
  }
}

ImageDef DefinitionOptions::make(const std::string& name) const {
  ImageDef def;
  def.name = name;
  if (!date.empty() && !parseEpochSeconds(date))
    throw UsageError("--date \"" + date + "\" is not a date in seconds since 1970 "
                     "(for example 1714564800 for 2024-05-01T12:00:00Z)");
  if (!fullDate.empty() && !parseEpochSeconds(fullDate))
    throw UsageError("--full-date \"" + fullDate + "\" is not a date in seconds since 1970");
  def.date = date.empty() ? std::to_string(static_cast<long long>(std::time(nullptr))) : date;
  // Relies on def.date being filled in already: with neither date given, both become the same
  // current second.
  def.fullDate = fullDate.empty() ? def.date : fullDate;
  def.policy = policy;
  def.format = format;
  def.saveAs = saveAs;
  def.flags = flags;
  return def;
}

// Works from the right, so the image name may itself hold colons. "a:b:0:1MiB@4K" gives
// destination 4096, length 1,048,576, offset 0 and image "a:b". An @ marks a destination only
// after the last colon; in "x@y:0:end" it belongs to the name.
IncludeRange parseIncludeRange(const std::string& text) {
  const std::string form = " (the form is IMAGE:OFFSET:LENGTH[@DESTINATION])";
  IncludeRange range;
  std::string rest = text;
  size_t at = rest.rfind('@');
  size_t lastColon = rest.rfind(':');
  if (at != std::string::npos && (lastColon == std::string::npos || at > lastColon)) {
    range.destination = parseSize(rest.substr(at + 1), "destination offset");
    range.hasDestination = true;
    rest = rest.substr(0, at);
  }
  size_t second = rest.rfind(':');
  // A colon at 0 would leave no name, and would make second - 1 below wrap.
  if (second == std::string::npos || second == 0)
    throw UsageError("invalid range \"" + text + "\"" + form);
  size_t first = rest.rfind(':', second - 1);
  if (first == std::string::npos || first == 0)
    throw UsageError("invalid range \"" + text + "\"" + form);
  range.image = rest.substr(0, first);
  range.offset = parseSize(rest.substr(first + 1, second - first - 1), "offset");
  std::string length = rest.substr(second + 1);
  if (length == "end") {
    range.toEnd = true;
  } else {
    range.length = parseSize(length, "length");
    if (range.length == 0) throw UsageError("empty range \"" + text + "\"");
  }
  return range;
}

namespace {
// Keeps empty parts: "a,,b" gives three and empty text gives one. replaceConfigValue needs this to
// put a record back together field for field.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string afterEquals(const std::string& field) {
  size_t eq = field.find('=');
  return eq == std::string::npos ? std::string() : field.substr(eq + 1);
}
}  // namespace

// Records are parted by semicolons, fields by commas. The key comes from the first field and the
// value from the fourth, so "a=K,b=1,c=2,d=V" yields K and V. Comments, records of fewer than four
// fields and those without a key are left out.
std::vector<ConfigRecord> parseConfigText(const std::string& text) {
  std::vector<ConfigRecord> records;
  for (const std::string& item : split(text, ';')) {
    if (item.empty() || item[0] == '#') continue;
    std::vector<std::string> fields = split(item, ',');
    if (fields.size() < 4) continue;
    ConfigRecord record;
    record.text = item;
    record.key = afterEquals(fields[0]);
    record.value = afterEquals(fields[3]);
    for (const std::string& field : fields) {
      size_t eq = field.find('=');
      if (eq == std::string::npos)
        record.fields.emplace_back(field, "");
      else
        record.fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    }
    if (!record.key.empty()) records.push_back(std::move(record));
  }
  return records;
}

// Needs a record from parseConfigText, which guarantees the fourth field. With W as the value,
// "d=V" becomes "d=W" and the other fields keep their text. A field without = is replaced whole:
// npos + 1 is 0, so nothing of it is kept.
std::string replaceConfigValue(const ConfigRecord& record, const std::string& value) {
  std::vector<std::string> fields = split(record.text, ',');
  size_t eq = fields[3].find('=');
  fields[3] = fields[3].substr(0, eq + 1) + value;
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ",";
    out += fields[i];
  }
  return out;
}

}  // namespace nimbctl
