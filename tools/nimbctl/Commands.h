// The commands and what they share: the global options, the lazily loaded
// plug-in and opened server session, and the option records of each command.
#ifndef NIMBCTL_COMMANDS_H
#define NIMBCTL_COMMANDS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Nimbctl.h"
#include "OpenRc.h"
#include "Output.h"
#include "Plugin.h"
#include "PluginLog.h"
#include "Progress.h"
#include "Session.h"

namespace nimbctl {

struct GlobalOptions {
  std::string plugin;
  std::string server;
  std::string user;
  std::string keyFile;
  uint32_t interfaceVersion = 11;
  bool json = false;
  bool quiet = false;
  // auto: a bar on a terminal, nothing otherwise; bar; lines (JSON lines
  // with --json); none.
  std::string progress = "auto";
  double progressInterval = 0.0;  // seconds; 0: not given (10 s)
};

class Context {
 public:
  Context(const Io& io, GlobalOptions options);
  ~Context();

  const Io& io() const { return io_; }
  const GlobalOptions& options() const { return options_; }
  Output& out() { return out_; }

  // Loaded on first use.
  Plugin& plugin();
  // Opened (and logged in) on first use.
  Server& server();

  bool progressEnabled() const { return !options_.quiet && io_.errIsTerminal; }
  // What --progress, --progress-interval, --json and --quiet ask for.
  ProgressStyle progressStyle() const;
  // A message on standard error ("nimbctl: ..."), unless --quiet.
  void note(const std::string& text) const;
  // A warning on standard error, always.
  void warn(const std::string& text) const;

  std::string pluginPath() const;
  // Where the plug-in of `library` finds its file `name` (nimbulon.conf,
  // cacert.pem), in the plug-in's order: beside the library when it is
  // there, else in the system configuration directory (NIMBULON_CONFIG_DIR,
  // else the one compiled in) when it is there, else beside the library.
  std::string pluginFile(const std::string& library, const std::string& name) const;
  // The login of the OS_* variables (an openrc file) when neither --server
  // nor NIMBULON_SERVER names the server and OS_AUTH_URL is set; nullptr
  // otherwise. Throws UsageError for OS_* values the plug-in cannot use.
  const OpenRc* openRc() const;
  // The version of the login: 3 when the session's configuration (this
  // run's, with the OS_* keys over the user's nimbulon.conf) says so.
  int authVersion() const;
  // The plug-in's log, known once the plug-in is loaded (nullptr before).
  const PluginLog* pluginLog() const { return log_.get(); }
  // The cause of the last failure in the plug-in's log lines of this run,
  // or the one kept by keepFailureCause().
  std::string pluginCause() const;
  // Keeps the cause of the failure being handled, before clean-up calls
  // add log lines of their own.
  void keepFailureCause() { keptCause_ = pluginCause(); }
  // Watches the plug-in's log for retries while a transfer runs and shows
  // them on the progress line (or as notes when there is none).
  std::unique_ptr<RetryWatch> watchRetries(Progress& progress) const;

  // Lines printed after the error message of a failed command (e.g. the
  // command that removes what it left behind).
  void addAfterword(const std::string& text) { afterwords_.push_back(text); }
  const std::vector<std::string>& afterwords() const { return afterwords_; }
  // "nimbctl [--plugin P] [--server S] [--user U] <args>", quoted for a shell.
  std::string commandLine(const std::vector<std::string>& args) const;

 private:
  void prepareLog();
  // With an openrc login: a private directory (0700) holding this run's
  // nimbulon.conf (the user's, with the OS_* keys set over it) and a link
  // to the user's cacert.pem; the plug-in is registered there. The user's
  // files are only read. Returns the path to register the plug-in at.
  std::string prepareRunConfig(const std::string& library);
  // The text of the configuration the plug-in will read.
  std::string effectiveConfig(const std::string& library) const;
  void preflight(const std::string& serverName) const;
  std::string serverName() const;
  std::string userName() const;
  std::string key() const;

  const Io& io_;
  GlobalOptions options_;
  Output out_;
  std::vector<std::string> afterwords_;
  std::string keptCause_;
  std::unique_ptr<PluginLog> log_;
  // The OS_* login, read once (the outer optional: whether it was read).
  mutable std::optional<std::optional<OpenRc>> openRc_;
  // This run's configuration directory (openrc login), removed at the end.
  std::string runConfigDir_;
  std::string runConfigText_;
  // Destroyed in reverse: the session is closed before the plug-in goes.
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<Server> server_;
};

// The text of the plug-in's nimbulon.conf at `path` ("" when there is
// none); throws Failure for a file the plug-in would refuse to read.
std::string readPluginConfig(const std::string& path);

// "1048576", "64K", "1M", "1MiB", "2G" (binary multiples).
uint64_t parseSize(const std::string& text, const char* what);
// A piece size between 1 byte and 1 GiB.
size_t parsePieceSize(const std::string& text);

// The fields of a new image's definition.
struct DefinitionOptions {
  std::string date;      // default: now, seconds since 1970
  std::string fullDate;  // default: the date
  std::string policy = "nimbctl";
  std::string format = "raw";
  uint32_t saveAs = 0;
  uint32_t flags = 0;

  // Checks the dates (decimal seconds since 1970) and fills the definition.
  ImageDef make(const std::string& name) const;
};

struct LsuOptions {
  std::string name;
};

struct ImageOptions {
  std::string lsu;
  std::vector<std::string> images;
  bool longList = false;
};

struct TransferOptions {
  std::string lsu;
  std::string image;
  std::string file;
  std::string pieceSize = "1MiB";
  std::string offset = "0";  // metadata offset (meta put)
  bool force = false;        // replace an existing output file
  bool keepPartial = false;  // keep an image whose upload failed
  bool allowIncomplete = false;  // restore an image that is not complete
  DefinitionOptions definition;
};

struct IncludeOptions {
  std::string lsu;
  std::string image;
  std::vector<std::string> from;
  bool keepPartial = false;
  DefinitionOptions definition;
};

struct VerifyOptions {
  std::string lsu;
  std::string image;
  std::string file;
  std::string sha256;
  std::string pieceSize = "1MiB";
  std::string offset = "0";
  std::string length;
  std::string fileOffset = "0";
};

struct CheckOptions {
  std::string lsu;
  std::string image;
};

struct ConfigOptions {
  std::vector<std::string> items;  // keys (get) or KEY=VALUE (set)
  bool raw = false;
};

int serverInfo(Context& c);
int lsuList(Context& c);
int lsuCreate(Context& c, const LsuOptions& o);
int lsuInfo(Context& c, const LsuOptions& o);
int lsuDelete(Context& c, const LsuOptions& o);
int imageList(Context& c, const ImageOptions& o);
int imageInfo(Context& c, const ImageOptions& o);
int imageDelete(Context& c, const ImageOptions& o);
int imagePut(Context& c, const TransferOptions& o);
int imageGet(Context& c, const TransferOptions& o);
int imageInclude(Context& c, const IncludeOptions& o);
int imageCheck(Context& c, const CheckOptions& o);
int metaPut(Context& c, const TransferOptions& o);
int metaGet(Context& c, const TransferOptions& o);
int configGet(Context& c, const ConfigOptions& o);
int configSet(Context& c, const ConfigOptions& o);
int verify(Context& c, const VerifyOptions& o);

// Closes what a failed command left of a new image and deletes it, unless
// `keep` (--keep-partial) asks to leave it in the store.
void discardPartial(Context& c, const Lsu& lsu, std::unique_ptr<Image> image, bool keep);

// One range of an include: IMG:OFFSET:LENGTH[@DEST]; LENGTH "end" means to
// the end of the source image, a missing @DEST right after the range before.
struct IncludeRange {
  std::string image;
  uint64_t offset = 0;
  bool toEnd = false;
  uint64_t length = 0;
  bool hasDestination = false;
  uint64_t destination = 0;
};
IncludeRange parseIncludeRange(const std::string& text);
// Fails (UsageError) when the placed ranges leave a gap before the end of
// the new image or overlap: such an image could never be read back whole.
void checkIncludeLayout(const std::vector<IncludeRange>& ranges);

// Dates: decimal seconds since 1970, shown as "2024-05-01T12:00:00Z".
// nullopt for text that is not such a number.
std::optional<int64_t> parseEpochSeconds(const std::string& text);
std::string isoDate(int64_t seconds);
// The ISO form of a stored date, or the text itself when it is no number.
std::string showDate(const std::string& stored);

// A configuration record of the plug-in's text form.
struct ConfigRecord {
  std::string key;
  std::string value;
  std::vector<std::pair<std::string, std::string>> fields;  // label, value
  std::string text;                                         // as received
};
std::vector<ConfigRecord> parseConfigText(const std::string& text);
// The record with its value replaced, in the plug-in's form.
std::string replaceConfigValue(const ConfigRecord& record, const std::string& value);

}  // namespace nimbctl

#endif
