// zelcam: take frames, cool, move filters and check a set-up from the shell.
// Built on the library's public C interface only. This file reads the
// global options and hands the rest to the command's row of the table.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "zelcam_version.h"

namespace zelcmd {

// Zero until SIGINT or SIGTERM arrives, then that signal's number. The first signal is merely
// recorded here and does not end the program by itself.
std::atomic<int> g_interrupt{0};

}  // namespace zelcmd

using namespace zelcmd;

namespace {

// exchange stores the new number and yields the old one in a single step, so SIGTERM after SIGINT
// counts as the second signal too. The signal is blocked while its handler runs: the raised one
// takes effect on return, by its default action.
void on_signal(int sig) {
  // A second Ctrl-C ends the program at once.
  if (g_interrupt.exchange(sig) != 0) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Line buffering sends a printed line out at its newline, also when standard output is a pipe or
  // a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Context ctx;
  std::string command;
  std::vector<std::string> rest;
  bool help = false;
  std::optional<std::string> eth;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Tries one option in both spellings. For "--eth X" it takes the next word and moves i past
    // it; for "--eth=X" it takes what follows the equals sign. Gives 1 on a match, 0 for another
    // word and -1 when the value is missing.
    auto value = [&](const std::string &name, std::string *out) -> int {
      if (a == name) {
        if (i + 1 >= argc) return -1;
        *out = argv[++i];
        return 1;
      }
      if (a.rfind(name + "=", 0) == 0) {
        *out = a.substr(name.size() + 1);
        return 1;
      }
      return 0;
    };
    std::string v;
    int r;
    if (a == "--") {
      // Words after "--" are not tested as global options, and none of them becomes the command.
      for (++i; i < argc; ++i) rest.push_back(argv[i]);
      break;
    }
    if ((r = value("--camera", &v)) != 0) {
      if (r < 0) return usage_error(command, "--camera needs a camera id");
      ctx.camera = v;
    } else if ((r = value("--eth", &v)) != 0) {
      if (r < 0) return usage_error(command, "--eth needs ADDRESS[:PORT]");
      eth = v;
    } else if ((r = value("--config", &v)) != 0) {
      if (r < 0) return usage_error(command, "--config needs a file");
      ctx.config = v;
    } else if (a == "--verbose" || a == "-v") {
      ctx.verbose = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version" && command.empty()) {
      std::printf("zelcam %s (libzelcam %s)\n", ZELCAM_VERSION, ZELCAM_VERSION);
      return kOk;
    } else if (command.empty() && (a.empty() || a[0] != '-')) {
      command = a;
    } else {
      // Options not known here wait for parse_args, even those that stood before the command.
      rest.push_back(a);
    }
  }
  // "zelcam help cool" is handled as "zelcam cool --help"; a bare "zelcam help" leaves the command
  // empty.
  if (command == "help") {
    command = rest.empty() ? "" : rest[0];
    help = true;
  }
  // Help that was asked for goes to standard output with kOk. A missing command is an error: the
  // text goes to standard error with kUsage.
  if (help || command.empty()) {
    const std::optional<std::string> text = help_text(command);
    if (!text) return usage_error("", "unknown command \"" + command + "\"");
    std::fputs(text->c_str(), help ? stdout : stderr);
    return help ? kOk : kUsage;
  }
  const Command *cmd = find_command(command);
  if (cmd == nullptr || cmd->run == nullptr)
    return usage_error("", "unknown command \"" + command + "\"");
  // The command's own options, before anything reaches a camera.
  Args args;
  std::string why;
  if (!parse_args(rest, cmd->options, &args, &why)) return usage_error(command, why);
  if (args.positional.size() > cmd->max_positional || args.positional.size() < cmd->min_positional)
    return usage_error(command, cmd->positional_error != nullptr ? cmd->positional_error
                                : args.positional.empty()
                                    ? std::string("an argument is missing")
                                    : "unexpected argument " + args.positional[0]);

  // The option wins over the environment, and an empty ZELCAM_ETH counts as unset.
  if (!eth) {
    if (const char *env = std::getenv("ZELCAM_ETH"); env != nullptr && *env != '\0') eth = env;
  }
  if (eth) {
    std::string why;
    ctx.adapter = parse_adapter(*eth, &why);
    if (!ctx.adapter) return usage_error(command, "--eth " + *eth + ": " + why);
  }
  if (!ctx.config.empty() && access(ctx.config.c_str(), R_OK) != 0)
    return fail({kUsage, "--config " + ctx.config + ": " + std::strerror(errno)});

  // The braces zero sa_flags, so SA_RESTART is off and a blocking system call can return with
  // EINTR when a signal comes.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  configure_library(ctx);

  // The file's IP and Port replace the adapter address at every load.
  if (ctx.adapter && command != "config") {
    struct Seen {
      std::string file, ip, port;
      int ip_line = 0, port_line = 0;
    } seen;
    // The callback captures nothing, as a C function pointer requires, and reaches seen through
    // user. A later note for the same key replaces an earlier one; a line of 0 means the key was
    // not seen.
    zelcam_check_config(
        0, nullptr, 0,
        [](const zelcam_config_note *n, void *user) {
          auto *s = static_cast<Seen *>(user);
          if (!n->setting || n->line <= 0) return;
          s->file = n->file;
          if (std::strcmp(n->key, "IP") == 0) {
            s->ip = n->value;
            s->ip_line = n->line;
          } else if (std::strcmp(n->key, "Port") == 0) {
            s->port = n->value;
            s->port_line = n->line;
          }
        },
        &seen);
    if (seen.ip_line > 0 && seen.ip != ctx.adapter->host)
      warning(seen.file + ":" + std::to_string(seen.ip_line) + " sets IP = " + seen.ip +
              ", which the library uses instead of " + ctx.adapter->host);
    if (seen.port_line > 0 && seen.port != std::to_string(ctx.adapter->port))
      warning(seen.file + ":" + std::to_string(seen.port_line) + " sets Port = " + seen.port +
              ", which the library uses instead of " + std::to_string(ctx.adapter->port));
  }

  return cmd->run(ctx, args);
}
