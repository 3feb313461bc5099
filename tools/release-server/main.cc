// release-server: the development account-and-manifest server.
//
//   release-server --dir DIR [--host 127.0.0.1] [--port 0] [--accounts FILE]
//                  [--cert PEM --key PEM] [--approve-after-polls N]
//                  [--code-lifetime SECONDS] [--unavailable]
//                  [--cut-once PATH=BYTES] [--stall PATH] [--fail PATH]
//                  [--connection-rate BYTES_PER_SECOND] [--one-connection]
//   release-server --hash-password   (reads a password on standard input and
//                                     prints an accounts-file "password_hash")
//
// The first line on standard output is the base URL; one line per request
// goes to standard error. SIGTERM or SIGINT stops it cleanly.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "release-server/accounts.h"
#include "release-server/server.h"
#include "flag_value.h"

namespace {

constexpr char kUsage[] =
    "usage: release-server --dir DIR [--host 127.0.0.1] [--port 0] [--accounts FILE]\n"
    "                      [--cert PEM --key PEM] [--approve-after-polls N] [--code-lifetime SECONDS]\n"
    "                      [--unavailable] [--cut-once PATH=BYTES] [--stall PATH] [--fail PATH]\n"
    "                      [--connection-rate BYTES_PER_SECOND] [--one-connection]\n"
    "       release-server --hash-password < password\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "release-server: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

int hashPassword() {
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) return usage("no password on standard input");
  auto entry = velko::tools::HashPassword(password);
  if (!entry) {
    std::fprintf(stderr, "release-server: %s\n", entry.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", entry->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velko::tools::ServerOptions o;
  std::string accounts = VELKO_DEFAULT_ACCOUNTS;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--hash-password") return hashPassword();
    if (arg == "--unavailable") {
      o.Unavailable = true;
      continue;
    }
    if (arg == "--one-connection") {
      o.OneConnection = true;
      continue;
    }
    std::string value;
    if (!velko::tools::FlagValue(arg, i, argc, argv, value)) return usage(arg + " needs a value");
    int64_t n = 0;
    if (arg == "--dir") {
      o.Dir = value;
    } else if (arg == "--host") {
      o.Host = value;
    } else if (arg == "--port") {
      if (!parseInt(value, n) || n < 0 || n > 65535) return usage("--port needs 0 to 65535");
      o.Port = static_cast<int>(n);
    } else if (arg == "--accounts") {
      accounts = value;
    } else if (arg == "--cert") {
      o.CertFile = value;
    } else if (arg == "--key") {
      o.KeyFile = value;
    } else if (arg == "--approve-after-polls") {
      if (!parseInt(value, n) || n < 0 || n > 1000000) return usage("--approve-after-polls needs a count");
      o.ApproveAfterPolls = static_cast<int>(n);
    } else if (arg == "--code-lifetime") {
      if (!parseInt(value, n) || n < 0 || n > 86400) return usage("--code-lifetime needs 0 to 86400 seconds");
      o.CodeLifetimeSeconds = n;
    } else if (arg == "--cut-once") {
      // PATH=BYTES: the path may itself hold "=", the count follows the last one.
      auto eq = value.rfind('=');
      if (eq == std::string::npos || value.empty() || value[0] != '/' || !parseInt(value.substr(eq + 1), n) || n < 0) {
        return usage("--cut-once needs PATH=BYTES");
      }
      o.CutOnce[value.substr(0, eq)] = n;
    } else if (arg == "--stall") {
      if (value.empty() || value[0] != '/') return usage("--stall needs a path");
      o.Stall.insert(value);
    } else if (arg == "--connection-rate") {
      if (!parseInt(value, n) || n < 1) return usage("--connection-rate needs bytes per second");
      o.ConnectionRate = n;
    } else if (arg == "--fail") {
      if (value.empty() || value[0] != '/') return usage("--fail needs a path");
      o.Fail.insert(value);
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (o.Dir.empty()) return usage("--dir is required");
  auto users = velko::tools::LoadAccounts(accounts);
  if (!users) {
    std::fprintf(stderr, "release-server: accounts: %s\n", users.error().message().c_str());
    return 1;
  }
  o.Users = std::move(*users);

  // Signals go to one waiting thread, not to whichever thread the kernel picks.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  velko::tools::ReleaseServer server(std::move(o));
  if (auto err = server.Bind()) {
    std::fprintf(stderr, "release-server: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%s\n", server.BaseURL().c_str());
  std::fflush(stdout);

  std::thread([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "release-server: stopping on signal %d\n", sig);
    server.Stop();
  }).detach();

  if (!server.Run()) {
    std::fprintf(stderr, "release-server: the server loop ended with an error\n");
    return 1;
  }
  return 0;
}
