// The command line: every command, its options and its --help, and the one
// place where failures become messages and exit codes.
#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <sstream>

#include "Commands.h"
#include "ErrorTable.h"
#include "Failure.h"
#include "System.h"

#ifndef NIMBCTL_VERSION
// Fallback for a build that passes no version: --version then prints "nimbctl unknown".
#define NIMBCTL_VERSION "unknown"
#endif

namespace nimbctl {
namespace {

// Shared by image put and image include. Each option is bound to a field of d by reference, so d
// has to outlive the parse. capture_default_str copies the field's value at the time of the call
// into the help, so defaults belong in DefinitionOptions and must be set before this runs. The two
// dates capture none because their defaults are worked out later, and the help describes them in
// words.
void addDefinitionOptions(CLI::App* cmd, DefinitionOptions& d) {
  const char* group = "Image definition";
  cmd->add_option("--date", d.date, "image date in seconds since 1970 (default: now)")
      ->type_name("TEXT")
      ->group(group);
  cmd->add_option("--full-date", d.fullDate,
                  "date of the full backup this image belongs to (default: the date)")
      ->type_name("TEXT")
      ->group(group);
  cmd->add_option("--policy", d.policy, "policy name")->capture_default_str()->group(group);
  cmd->add_option("--format", d.format, "image format")->capture_default_str()->group(group);
  cmd->add_option("--save-as", d.saveAs, "save-as attribute")->capture_default_str()->group(group);
  cmd->add_option("--flags", d.flags, "image flags")->capture_default_str()->group(group);
}

// Because the option is required, a command that uses it without --lsu ends in the parser and its
// action never runs.
CLI::Option* addLsu(CLI::App* cmd, std::string& lsu) {
  return cmd->add_option("--lsu", lsu, "storage unit (container) that holds the image")
      ->type_name("NAME")
      ->required();
}

// The size stays text here and is not checked by the parser, so a malformed one only shows up once
// the command runs. By the units in the help, 4MB means 4 000 000 bytes and 4MiB means 4 194 304.
void addPieceSize(CLI::App* cmd, std::string& size) {
  cmd->add_option("--piece-size", size,
                  "bytes per plug-in call; KB, MB, GB = 1000^n, K, KiB, M, MiB, G, GiB = 1024^n")
      ->capture_default_str()
      ->type_name("SIZE");
}

// Standard error gets the readable lines in either mode; with json the error object follows on
// standard output, so a script can parse one stream while a person reads the other. Only the first
// line of message gets the "nimbctl: " prefix, so a caller passing several lines has to prefix the
// later ones itself.
void printError(const Io& io, bool json, const std::string& message, const std::string& hint,
                const Json& error, const std::vector<std::string>& afterwords = {}) {
  std::fprintf(io.err, "nimbctl: %s\n", message.c_str());
  if (!hint.empty()) std::fprintf(io.err, "nimbctl: hint: %s\n", hint.c_str());
  for (const auto& w : afterwords) std::fprintf(io.err, "nimbctl: %s\n", w.c_str());
  std::fflush(io.err);
  if (json) {
    // The wrapping "error" key sets a failure apart at the top level of the output.
    std::string text = Json::object().set("error", error).dump(2);
    std::fprintf(io.out, "%s\n", text.c_str());
    std::fflush(io.out);
  }
}

// What the parsed command line asks for: the action of the chosen command.
using Action = std::function<int(Context&)>;

// The values every command's options are parsed into. They outlive the
// parse: the chosen action reads them when it runs.
struct CommandOptions {
  // Several commands bind the same member, for example lsu create, info and delete. They cannot
  // disturb each other, because the parser accepts exactly one command per run.
  GlobalOptions global;
  LsuOptions lsu;
  ImageOptions image;
  TransferOptions transfer;  // image put/get and meta put/get
  IncludeOptions include;
  CheckOptions check;
  ConfigOptions config;
  VerifyOptions verify;
};

// Has to run before any subcommand is added: CLI11 copies the fallthrough setting, the footer and
// the help-all flag from parent to child when the child is created. Later changes here would not
// reach commands that already exist.
void describeApp(CLI::App& app) {
  // Lets a subcommand hand options it does not know to its parent, so "nimbctl lsu list --json"
  // works as well as "nimbctl --json lsu list". For a nested command both levels must pass the
  // option on, which the inherited setting ensures.
  app.fallthrough();
  // Exactly one, not at least one. Together with the same rule on each command group, a successful
  // parse reaches a single leaf command and so sets one action.
  app.require_subcommand(1);
  app.footer("Connection and output options (--plugin, --server, --user, --key-file, "
             "--interface, --json, --quiet) go before or after the command; "
             "nimbctl --help lists them.\n"
             "Exit status: 0 success, 1 other failure, 2 usage, 3 difference found, "
             "4 not found, 5 credentials refused, 6 store or network unavailable, "
             "7 local file, 130 interrupted.");
  app.set_help_all_flag("--help-all", "help for every command");
  app.set_version_flag("--version", std::string("nimbctl ") + NIMBCTL_VERSION);
}

// The environment variables and fallback paths appear only in the help texts; no option is tied to
// a variable through CLI11. After the parse a field tells just what the command line said, and
// whoever reads GlobalOptions has to apply the fallbacks.
void addGlobalOptions(CLI::App& app, GlobalOptions& g) {
  const char* global = "Connection and output";
  app.add_option("--plugin", g.plugin,
                 "plug-in library (env NIMBULON_PLUGIN; default <nimbctl dir>/../lib/libnimbulon.so, "
                 "else the package's plug-in directory, docs/install.md)")
      ->type_name("PATH")
      ->group(global);
  app.add_option("--server", g.server,
                 "server name, e.g. nimbulon:swift.example.com/auth/v1.0 (env NIMBULON_SERVER)")
      ->type_name("NAME")
      ->group(global);
  app.add_option("--user", g.user, "account user name (env NIMBULON_USER)")
      ->type_name("NAME")
      ->group(global);
  app.add_option("--key-file", g.keyFile,
                 "file whose first line is the account key (else env NIMBULON_KEY, else a prompt)")
      ->type_name("PATH")
      ->group(global);
  // The parser itself refuses other versions, so --interface 12 is a usage error before any
  // plug-in work starts.
  app.add_option("--interface", g.interfaceVersion, "host interface version to register at")
      ->check(CLI::IsMember({9u, 10u, 11u}))
      ->capture_default_str()
      ->group(global);
  app.add_flag("--json", g.json, "print results as JSON on standard output")->group(global);
  app.add_flag("-q,--quiet", g.quiet, "no progress display and no notes")->group(global);
  app.add_option("--progress", g.progress,
                 "auto (a bar on a terminal, else nothing), bar, lines (a line on standard "
                 "error every interval and at the end; JSON lines with --json) or none")
      ->check(CLI::IsMember({"auto", "bar", "lines", "none"}))
      ->capture_default_str()
      ->type_name("MODE")
      ->group(global);
  // Zero and negative intervals are refused by the range, whose upper end of 86400 seconds is one
  // day. The default is written into the help by hand since none is captured.
  app.add_option("--progress-interval", g.progressInterval,
                 "seconds between progress lines (default 10; alone, it asks for lines "
                 "where there is no terminal)")
      ->check(CLI::Range(0.1, 86400.0))
      ->type_name("SECONDS")
      ->group(global);
}

// Each command's callback chooses its action; CLI11 runs the callback of
// the command that was given, after its options have been parsed.
template <typename Options>
void choose(CLI::App* cmd, Action& chosen, int (*command)(Context&, const Options&),
            const Options& o) {
  // The callback runs during the parse, long after choose has returned. command is a parameter and
  // therefore copied; o is a reference, so capturing it refers to the caller's options object,
  // which has to live until the action has run. Options is deduced from both the function and o,
  // so pairing a command with the wrong options does not compile.
  cmd->callback([&chosen, command, &o] {
    chosen = [command, &o](Context& c) { return command(c, o); };
  });
}

void addServerCommands(CLI::App& app, Action& chosen) {
  auto* server = app.add_subcommand("server", "the storage server (one account)");
  server->require_subcommand(1);
  // serverInfo takes no options and already fits Action, so it is assigned directly instead of
  // going through choose.
  server->add_subcommand("info", "log in and show the server and plug-in information")
      ->callback([&chosen] { chosen = serverInfo; });
}

void addLsuCommands(CLI::App& app, LsuOptions& o, Action& chosen) {
  auto* lsu = app.add_subcommand("lsu", "storage units (containers of the account)");
  lsu->require_subcommand(1);
  lsu->add_subcommand("list", "list the storage units of the server")->callback([&chosen] {
    chosen = lsuList;
  });
  auto* createCmd = lsu->add_subcommand("create", "create a storage unit");
  createCmd->add_option("name", o.name, "storage-unit name")->required();
  choose(createCmd, chosen, lsuCreate, o);
  auto* infoCmd = lsu->add_subcommand("info", "show a storage unit");
  infoCmd->add_option("name", o.name, "storage-unit name")->required();
  choose(infoCmd, chosen, lsuInfo, o);
  auto* deleteCmd = lsu->add_subcommand("delete", "delete an empty storage unit");
  deleteCmd->add_option("name", o.name, "storage-unit name")->required();
  choose(deleteCmd, chosen, lsuDelete, o);
}

void addImageCommands(CLI::App& app, CommandOptions& o, Action& chosen) {
  auto* image = app.add_subcommand("image", "backup images in a storage unit");
  image->require_subcommand(1);
  ImageOptions& imageOpts = o.image;
  TransferOptions& transfer = o.transfer;
  IncludeOptions& include = o.include;

  auto* listCmd = image->add_subcommand("list", "list the images of a storage unit");
  addLsu(listCmd, imageOpts.lsu);
  listCmd->add_flag("-l,--long", imageOpts.longList, "also show size, status and date");
  choose(listCmd, chosen, imageList, imageOpts);

  auto* infoCmd = image->add_subcommand("info", "show the properties of images");
  addLsu(infoCmd, imageOpts.lsu);
  infoCmd->add_option("image", imageOpts.images, "image name")->required();
  choose(infoCmd, chosen, imageInfo, imageOpts);

  auto* deleteCmd = image->add_subcommand("delete", "delete images");
  addLsu(deleteCmd, imageOpts.lsu);
  // A delete without a name is refused by the parser, so imageDelete is not started without one.
  deleteCmd->add_option("image", imageOpts.images, "image name")->required();
  choose(deleteCmd, chosen, imageDelete, imageOpts);

  auto* putCmd = image->add_subcommand("put", "back up a file (or standard input) as a new image");
  addLsu(putCmd, transfer.lsu);
  // CLI11 fills positionals in the order they are added, so the image comes first and the file
  // second. get keeps the same order although its data flows the other way; swapping the two lines
  // would swap their meaning.
  putCmd->add_option("image", transfer.image, "name of the new image")->required();
  putCmd->add_option("file", transfer.file, "file to store, - for standard input")->required();
  addPieceSize(putCmd, transfer.pieceSize);
  putCmd->add_flag("--keep-partial", transfer.keepPartial,
                   "keep the incomplete image when the upload fails");
  addDefinitionOptions(putCmd, transfer.definition);
  choose(putCmd, chosen, imagePut, transfer);

  auto* getCmd = image->add_subcommand("get", "restore an image into a file (or standard output)");
  addLsu(getCmd, transfer.lsu);
  getCmd->add_option("image", transfer.image, "image name")->required();
  getCmd->add_option("file", transfer.file, "file to write, - for standard output")->required();
  addPieceSize(getCmd, transfer.pieceSize);
  getCmd->add_flag("-f,--force", transfer.force, "replace an existing file");
  getCmd->add_flag("--allow-incomplete", transfer.allowIncomplete,
                   "restore an image that is not complete (what it holds)");
  choose(getCmd, chosen, imageGet, transfer);

  auto* includeCmd = image->add_subcommand(
      "include", "build a new image from ranges of existing ones, without copying data");
  addLsu(includeCmd, include.lsu);
  includeCmd->add_option("image", include.image, "name of the new image")->required();
  // The range is stored as text and not checked here. Order matters, since a range without DEST
  // starts where the one before ended: a:0:1000 followed by b:500:end places the rest of b, from
  // its byte 500, at offset 1000 of the new image.
  includeCmd
      ->add_option("--from", include.from,
                   "IMAGE:OFFSET:LENGTH[@DEST]: LENGTH bytes of IMAGE from OFFSET, placed at DEST "
                   "(default: right after the range before); LENGTH 'end' takes the rest")
      ->type_name("RANGE")
      ->required();
  includeCmd->add_flag("--keep-partial", include.keepPartial,
                       "keep the incomplete image when a range fails");
  addDefinitionOptions(includeCmd, include.definition);
  choose(includeCmd, chosen, imageInclude, include);

  auto* checkCmd = image->add_subcommand(
      "check", "read every object of an image and check it against the store's checksum");
  addLsu(checkCmd, o.check.lsu);
  checkCmd->add_option("image", o.check.image, "image name")->required();
  choose(checkCmd, chosen, imageCheck, o.check);
}

// Binds the same TransferOptions as image put and get. Only put offers --offset; for get the field
// keeps its initial value.
void addMetaCommands(CLI::App& app, TransferOptions& transfer, Action& chosen) {
  auto* meta = app.add_subcommand("meta", "the metadata stream kept beside an image");
  meta->require_subcommand(1);
  auto* putCmd = meta->add_subcommand("put", "store metadata for an image");
  addLsu(putCmd, transfer.lsu);
  putCmd->add_option("image", transfer.image, "image name")->required();
  putCmd->add_option("file", transfer.file, "metadata file, - for standard input")->required();
  putCmd->add_option("--offset", transfer.offset, "metadata offset to write at")
      ->capture_default_str();
  addPieceSize(putCmd, transfer.pieceSize);
  choose(putCmd, chosen, metaPut, transfer);
  auto* getCmd = meta->add_subcommand("get", "read the metadata of an image");
  addLsu(getCmd, transfer.lsu);
  getCmd->add_option("image", transfer.image, "image name")->required();
  getCmd->add_option("file", transfer.file, "file to write, - for standard output")
      ->required();
  addPieceSize(getCmd, transfer.pieceSize);
  getCmd->add_flag("-f,--force", transfer.force, "replace an existing file");
  choose(getCmd, chosen, metaGet, transfer);
}

void addConfigCommands(CLI::App& app, ConfigOptions& o, Action& chosen) {
  auto* config = app.add_subcommand("config", "the plug-in's configuration (nimbulon.conf)");
  config->require_subcommand(1);
  auto* getCmd = config->add_subcommand("get", "show the configuration of the session");
  // items holds bare keys for get and KEY=VALUE texts for set. It may be empty only for get, where
  // that means all keys; the text is not split at the equals sign here.
  getCmd->add_option("key", o.items, "keys to show (default: all)");
  getCmd->add_flag("--raw", o.raw, "show the plug-in's configuration text as is");
  choose(getCmd, chosen, configGet, o);
  auto* setCmd =
      config->add_subcommand("set", "change settings (they take effect at the next opening)");
  setCmd->add_option("setting", o.items, "KEY=VALUE")->required();
  choose(setCmd, chosen, configSet, o);
}

void addVerifyCommand(CLI::App& app, VerifyOptions& o, Action& chosen) {
  auto* verifyCmd = app.add_subcommand(
      "verify", "read an image back and compare it with a file or a SHA-256 (neither: print it)");
  addLsu(verifyCmd, o.lsu);
  verifyCmd->add_option("image", o.image, "image name")->required();
  verifyCmd->add_option("--file", o.file, "file to compare with, - for standard input")
      ->type_name("PATH");
  verifyCmd->add_option("--sha256", o.sha256, "expected SHA-256 (hex)")
      ->type_name("HEX");
  verifyCmd->add_option("--offset", o.offset, "image offset to start at")
      ->capture_default_str();
  // Captures no default, unlike the two offsets, because leaving it out means "to the end", which
  // the help says in words.
  verifyCmd->add_option("--length", o.length, "bytes to compare (default: to the end)")
      ->type_name("SIZE");
  verifyCmd->add_option("--file-offset", o.fileOffset, "file offset to start at")
      ->capture_default_str();
  addPieceSize(verifyCmd, o.pieceSize);
  choose(verifyCmd, chosen, verify, o);
}

// The whole command tree, in the order --help shows it.
void buildCommandTree(CLI::App& app, CommandOptions& o, Action& chosen) {
  // First, because the commands added below inherit its settings.
  describeApp(app);
  addGlobalOptions(app, o.global);
  addServerCommands(app, chosen);
  addLsuCommands(app, o.lsu, chosen);
  addImageCommands(app, o, chosen);
  addMetaCommands(app, o.transfer, chosen);
  addConfigCommands(app, o.config, chosen);
  addVerifyCommand(app, o.verify, chosen);
}

// Parses the command line. Returns the exit code when the parse ends the
// run (--help, --version, a usage error), nothing when a command is to run.
std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv,
                                    const Io& io) {
  try {
    // Also runs the callback of the given command, so the action is set by the time this returns
    // normally.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // exit writes help and version text to the first stream and errors to the second. Collecting
    // both in strings sends them to the caller's Io instead of the process's own streams.
    int code = app.exit(e, out, err);
    std::fputs(out.str().c_str(), io.out);
    std::fflush(io.out);
    // Help and version requests arrive as exceptions too, with code 0. CLI11's various non-zero
    // codes all become EXIT_USAGE below.
    if (code == 0) return EXIT_OK;
    std::string text = err.str();
    std::fprintf(io.err, "nimbctl: %s", text.c_str());
    // The empty test must come first, as back() on an empty string is undefined.
    if (text.empty() || text.back() != '\n') std::fputc('\n', io.err);
    std::fflush(io.err);
    return EXIT_USAGE;
  }
  return std::nullopt;
}

// A failed step: its message, the host code's text and the cause the
// plug-in logged, on standard error and, with --json, as the error object.
int reportFailure(const Failure& f, const Context& context, const Io& io, bool json) {
  // A difference found by a comparison gets its own kind, so a script can tell it from a step that
  // broke.
  Json error = Json::object().set("kind", f.exitCode() == EXIT_MISMATCH ? "mismatch" : "failure");
  error.set("step", f.step());
  error.set("code", f.code());
  // Code 0 means the failure did not come from a host call, so there is no text to look up.
  if (f.code() != 0) error.set("text", errorText(f.code()));
  if (!f.detail().empty()) error.set("detail", f.detail());
  if (!f.hint().empty()) error.set("hint", f.hint());
  error.set("message", f.what());
  std::string message = f.what();
  // The host code says little about why a plug-in call failed; the
  // plug-in's log of this run says more.
  // After Ctrl-C, nothing the plug-in logged is the cause.
  std::string cause = f.code() != 0 && !sys::interrupted() ? context.pluginCause() : "";
  // Skips a cause the message already quotes: with "read failed: timeout" and the cause "timeout",
  // nothing is added.
  if (!cause.empty() && message.find(cause) == std::string::npos) {
    error.set("cause", cause);
    // The prefix is written by hand because printError puts it before the first line only. The
    // cause and log path extend just the printed message; the object's "message" was set earlier
    // and stays as thrown.
    message += "\nnimbctl: cause: " + cause;
    if (context.pluginLog() != nullptr)
      message += " (from the plug-in's log " + context.pluginLog()->path() + ")";
  }
  if (!context.afterwords().empty()) {
    Json words = Json::array();
    for (const auto& w : context.afterwords()) words.push(w);
    error.set("afterwords", words);
  }
  printError(io, json, message, f.hint(), error, context.afterwords());
  return f.exitCode();
}

// Runs the chosen command; the one place where what it throws becomes a
// message and an exit code.
int dispatch(const Action& action, const GlobalOptions& g, const Io& io) {
  // Declared outside the try so that reportFailure can still ask it for the plug-in's log and the
  // afterwords after the action has thrown.
  Context context(io, g);
  int code = EXIT_OK;
  try {
    code = action(context);
  } catch (const UsageError& e) {
    printError(io, g.json, e.what(), "",
               Json::object().set("kind", "usage").set("message", e.what()));
    code = EXIT_USAGE;
  } catch (const Failure& f) {
    code = reportFailure(f, context, io, g.json);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand before the general one,
    // which would print the library's what() text instead.
    printError(io, g.json, "out of memory", "",
               Json::object().set("kind", "failure").set("message", "out of memory"));
    code = EXIT_FAILED;
  } catch (const std::exception& e) {
    printError(io, g.json, e.what(), "",
               Json::object().set("kind", "failure").set("message", e.what()));
    code = EXIT_FAILED;
  }
  // A signal that arrived outside the streaming loops still ends the
  // command as interrupted.
  if (sys::interrupted() && code != EXIT_USAGE) code = sys::interruptExitCode();
  // An interrupt replaces success and failure codes alike, so a command that finished its work
  // just after Ctrl-C does not report 0. A usage error keeps its code.
  return code;
}

}  // namespace

// options and action are declared before app and live to the end of the call, since the parser
// writes into them and the action reads options through references during dispatch. All state is
// local, so each call starts from fresh defaults.
int run(int argc, const char* const* argv, const Io& io) {
  CommandOptions options;
  Action action;
  CLI::App app{
      "nimbctl: a command-line host for the nimbulon storage-server plug-in. It loads\n"
      "libnimbulon.so and drives it through its entry points, as the backup\n"
      "application does. The key comes from NIMBULON_KEY, --key-file or a prompt.",
      "nimbctl"};
  buildCommandTree(app, options, action);
  if (std::optional<int> ended = parseCommandLine(app, argc, argv, io)) return *ended;
  // Calling an empty std::function would throw, so a parse that chose nothing ends here.
  if (!action) return EXIT_USAGE;
  return dispatch(action, options.global, io);
}

// args[0] is the program name, which the parser skips. The pointers refer into args, and the
// closing null is not counted: {"nimbctl", "lsu", "list"} gives four pointers and an argc of 3.
int run(const std::vector<std::string>& args, const Io& io) {
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return run(static_cast<int>(args.size()), argv.data(), io);
}

}  // namespace nimbctl
