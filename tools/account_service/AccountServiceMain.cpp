// zhp-account-service: a local stand-in for the maker's account service, so that the program can be
// signed in to on a computer without that cloud. See usage() for what it does.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "AccountServer.h"
#include "core/DurableFile.h"

namespace {

const char* const kUsage =
    "Usage: zhp-account-service [--folder DIR] [--port N] [--address-file FILE]\n"
    "\n"
    "A local account service for the Zolva Harth Processor on this computer: sign-in, token refresh\n"
    "and log upload as the program's cloud client speaks them, over TLS on 127.0.0.1 only.\n"
    "\n"
    "  The first sign-in of an e-mail makes a local account with that password (at least 8\n"
    "  characters); later sign-ins check the password. Passwords are kept only as argon2id hashes.\n"
    "  On its first run the service makes its own certificate authority; clients trust it by\n"
    "  ZOLVA_CA_OVERRIDE (the PEM text of DIR/authority.pem) and reach the service by\n"
    "  ZOLVA_CONNECT_AUTH_TEST_SERVER and ZOLVA_CONNECT_LOG_TEST_SERVER (scripts/run sets them).\n"
    "  Calculation jobs and blob storage answer \"not available on this computer\".\n"
    "\n"
    "  --folder DIR         where keys, certificates, accounts and uploaded logs are kept (made with\n"
    "                       mode 0700; default $XDG_CONFIG_HOME/Zolva/account-service, else\n"
    "                       ~/.config/Zolva/account-service); logs/ keeps the newest 1000 entries\n"
    "                       within 64 MiB\n"
    "  --port N             the port on 127.0.0.1 (default: any free port)\n"
    "  --address-file FILE  once serving, write the address (127.0.0.1:PORT) to FILE\n"
    "  --help               this text\n"
    "\n"
    "Stops cleanly on SIGTERM or SIGINT. Exit status: 0 after a stop, 1 when it cannot serve, 2 for\n"
    "a wrong command line.\n";

std::mutex g_sayMutex;

void say(const std::string& line) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard<std::mutex> lock(g_sayMutex);
  std::fprintf(stderr, "%s zhp-account-service: %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

[[noreturn]] void wrongUsage(const std::string& problem) {
  std::fprintf(stderr, "zhp-account-service: %s (see --help)\n", problem.c_str());
  std::exit(2);
}

std::string defaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::string(config) + "/Zolva/account-service";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("Neither XDG_CONFIG_HOME nor HOME is set: give --folder");
  return std::string(home) + "/.config/Zolva/account-service";
}

}  // namespace

int main(int argc, char** argv) {
  // Every server thread would otherwise reserve an allocation arena of its own (64 MiB of address
  // space each): with the hashes' own 64 MiB, a capped address space ran out at a few dozen
  // threads, and threads that could not start left calls unanswered.
  mallopt(M_ARENA_MAX, 2);
  std::string folder, addressFile;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) wrongUsage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--folder") {
      folder = value();
    } else if (arg == "--port") {
      const std::string text = value();
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end || errno || n < 0 || n > 65535)
        wrongUsage("--port takes 0 to 65535, not '" + text + "'");
      port = static_cast<int>(n);
    } else if (arg == "--address-file") {
      addressFile = value();
    } else {
      wrongUsage("unknown argument '" + arg + "'");
    }
  }

  // Everything the service writes is private: keys, accounts and logs alike.
  ::umask(077);
  // Each connection takes a descriptor, and any local process may open many: with the soft limit
  // of a desktop session (often 1024) idle connections alone would leave none for the next client.
  struct rlimit descriptors {};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  // The stop signals are taken by sigwait below; every thread the server starts inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  try {
    accountservice::ServerOptions options;
    options.folder = folder.empty() ? defaultFolder() : folder;
    options.port = port;
    options.say = say;
    accountservice::AccountServer server(options);
    if (server.madeAuthority()) say("made a new certificate authority: " + server.authorityPath());
    say("serving the accounts of " + options.folder + " on " + server.address());
    if (!addressFile.empty()) utils::writeFileDurably(addressFile, server.address() + "\n");

    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    say(std::string("stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    server.shutdown();
  } catch (const std::exception& e) {
    say(std::string("cannot serve: ") + e.what());
    return 1;
  }
  say("stopped");
  return 0;
}
