// nimbctl's entry: the command line in, an exit code out. The streams, the
// environment and the key prompt come in through Io, so the whole program
// can also run inside a test process.
#ifndef NIMBCTL_NIMBCTL_H
#define NIMBCTL_NIMBCTL_H

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbctl {

struct Io {
  FILE* in = stdin;    // data for "-" inputs
  FILE* out = stdout;  // results, and data for "-" outputs
  FILE* err = stderr;  // messages and the progress display
  // Whether `err` is a terminal (the progress display is drawn only there).
  bool errIsTerminal = false;
  // Environment look-up (NIMBULON_SERVER, NIMBULON_USER, NIMBULON_KEY,
  // NIMBULON_PLUGIN).
  std::function<std::optional<std::string>(const std::string& name)> env;
  // Sets a variable of the process environment, which the plug-in reads
  // (NIMBULON_LOG); empty in tests that point the plug-in's log themselves.
  std::function<void(const std::string& name, const std::string& value)> setEnv;
  // Asks for the key without echo; nullopt when there is nobody to ask.
  std::function<std::optional<std::string>(const std::string& prompt)> promptSecret;
  // nimbctl's own path, for the default plug-in location.
  std::string selfPath;

  // The real process: standard streams, getenv, the terminal.
  static Io standard();
};

// argv[0] is the program name.
int run(int argc, const char* const* argv, const Io& io);
int run(const std::vector<std::string>& args, const Io& io);

}  // namespace nimbctl

#endif
