// quillsec: a command-line tool over the library's public interface. It sends
// requests to devices, plays a device itself, builds and reads frames, and
// shows the whole library at work with `quillsec demo`.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "commands.h"
#include "quillsec.h"

namespace {

using namespace quillsec::tool;

// Turns a command line into one call of a subcommand's run function and its outcome into the exit
// status. Options before the command are handled by hand in main; what follows the command name is
// parsed by args against that command's own option table. Run functions report errors by throwing,
// and main is the one place where those become a message and a status. Adding a subcommand to this
// table makes it both callable and listed in the usage text.
const command commands[] = {
    {&send_def, run_send}, {&serve_def, run_serve},   {&demo_def, run_demo},
    {&pack_def, run_pack}, {&unpack_def, run_unpack},
};

// Names must match exactly, with no abbreviations. The result points into the static table, so it
// stays valid and needs no release; null means there is no such command.
const command *find_command(const std::string &name) {
  for (const command &c : commands) {
    if (name == c.def->name) return &c;
  }
  return nullptr;
}

// The caller picks the stream: stdout when help was asked for, stderr when the command is missing,
// so that an error doesn't mix with piped output.
void print_usage(std::FILE *to) {
  std::fprintf(to,
               "usage: quillsec [-v] COMMAND [options] [arguments]\n"
               "       quillsec --version\n"
               "\n"
               "Framed requests over TCP or TLS, a device peer and frame tools, over the\n"
               "quillsec library.\n"
               "\n"
               "commands:\n");
  for (const command &c : commands) {
    std::fprintf(to, "  %-8s %s\n", c.def->name, c.def->summary);
  }
  std::fprintf(to,
               "\n"
               "  -v, --verbose  show the library's log lines on standard error\n"
               "  -V, --version  show the versions of the tool, the library and OpenSSL\n"
               "  -h, --help     show this help; `quillsec COMMAND --help` shows a command's\n"
               "\n"
               "AES keys are read from a file (--key-file) or an environment variable\n"
               "(--key-env, default QUILLSEC_KEY), never from the command line.\n");
}

// The tool's own version (the header it was built with), the library's
// that is loaded, and OpenSSL's.
void print_version() {
  std::printf("quillsec %s\nlibrary %s\n%s\n", QUILLSEC_VERSION_STRING, ssl_version(),
              OpenSSL_version(OPENSSL_VERSION));
}

}  // namespace

int main(int argc, char **argv) {
  // A peer that goes away must not kill the tool; writes report the error.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> rest(argv + 1, argv + argc);
  bool verbose = false;
  // Takes any number of leading -v flags. The first other word ends the loop and is treated as the
  // command, so a -v further on is left for args to parse.
  while (!rest.empty() && (rest.front() == "-v" || rest.front() == "--verbose")) {
    verbose = true;
    rest.erase(rest.begin());
  }
  if (rest.empty()) {
    print_usage(stderr);
    return exit_usage;
  }
  std::string name = rest.front();
  rest.erase(rest.begin());
  if (name == "-V" || name == "--version") {
    print_version();
    return exit_ok;
  }
  if (name == "-h" || name == "--help") {
    print_usage(stdout);
    return exit_ok;
  }
  // "help pack" is rewritten as "pack --help" and goes through the normal path, so both print the
  // same text and an unknown name gets the usual error. Words after the command name are dropped.
  if (name == "help") {
    if (rest.empty()) {
      print_usage(stdout);
      return exit_ok;
    }
    name = rest.front();
    rest = {"--help"};
  }
  const command *cmd = find_command(name);
  if (!cmd) {
    std::fprintf(stderr, "quillsec: unknown command '%s' (see quillsec --help)\n", name.c_str());
    return exit_usage;
  }
  try {
    args a(*cmd->def, rest);
    // Help and version are answered before run is called, so they need no key, input or positional
    // arguments.
    if (a.help()) {
      std::fputs(help_text(*cmd->def).c_str(), stdout);
      return exit_ok;
    }
    if (a.has("version")) {
      print_version();
      return exit_ok;
    }
    // Must come before run, since the library would otherwise print its log lines by default. A -v
    // on either side of the command turns them on.
    show_library_log(verbose || a.verbose());
    return cmd->run(a);
  } catch (const failure &f) {
    std::fprintf(stderr, "quillsec %s: %s\n", name.c_str(), f.what());
    return f.status();
  } catch (const std::bad_alloc &) {
    // The handlers go from specific to general: failure and bad_alloc both derive from
    // std::exception, so putting that one first would swallow them and lose the status that
    // failure carries.
    std::fprintf(stderr, "quillsec %s: out of memory\n", name.c_str());
    return exit_software;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quillsec %s: %s\n", name.c_str(), e.what());
    return exit_software;
  }
}
