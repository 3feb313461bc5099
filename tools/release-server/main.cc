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
#include <vector>

#include "command_line.h"
#include "release-server/accounts.h"
#include "release-server/server.h"

namespace {

// Printed after every problem message that usage reports.
constexpr char kUsage[] =
    "usage: release-server --dir DIR [--host 127.0.0.1] [--port 0] [--accounts FILE]\n"
    "                      [--cert PEM --key PEM] [--approve-after-polls N] [--code-lifetime SECONDS]\n"
    "                      [--unavailable] [--cut-once PATH=BYTES] [--stall PATH] [--fail PATH]\n"
    "                      [--connection-rate BYTES_PER_SECOND] [--one-connection]\n"
    "       release-server --hash-password < password\n";

// Exit status 2 marks a command-line mistake, apart from the status 1 used for runtime failures.
int usage(const std::string& problem) {
  std::fprintf(stderr, "release-server: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

// Rejects an empty string, trailing characters, a leading "+" or blank, and values that overflow
// int64_t. A leading "-" parses, so callers check the lower bound themselves. For example, "12x"
// fails and "-3" gives -3.
bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Reads only the first line of standard input, so one trailing newline is not hashed. An empty
// line is a usage error. A failure to get random bytes exits with 1.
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
  // The build-time default path, replaced by --accounts.
  std::string accounts = VELKO_DEFAULT_ACCOUNTS;
  // Kept as text and range-checked after parsing, so a bad value gets its own usage message.
  std::string port, approveAfterPolls, codeLifetime, connectionRate;
  std::vector<std::string> cutOnce, stall, fail;
  bool hashPasswordMode = false;
  velko::core::FlagSet fs("release-server");
  fs.String(&o.Dir, "dir", "the release directory to serve");
  fs.String(&o.Host, "host", "the address to listen on");
  fs.String(&port, "port", "the port to listen on (0: any free one)");
  fs.String(&accounts, "accounts", "the test accounts file");
  fs.String(&o.CertFile, "cert", "TLS certificate (PEM)");
  fs.String(&o.KeyFile, "key", "TLS key (PEM)");
  fs.String(&approveAfterPolls, "approve-after-polls", "device codes are approved after N polls");
  fs.String(&codeLifetime, "code-lifetime", "device codes expire after SECONDS");
  fs.Bool(&o.Unavailable, "unavailable", "answer every request with 503");
  fs.Bool(&o.OneConnection, "one-connection", "serve one connection at a time");
  fs.Bool(&hashPasswordMode, "hash-password", "print an accounts-file password_hash for the password on stdin");
  fs.String(&connectionRate, "connection-rate", "bytes per second per connection");
  // These may be given more than once: every value counts.
  auto gather = [](std::vector<std::string>& into) {
    return [&into](const std::string& v) {
      into.push_back(v);
      return velko::core::Error();
    };
  };
  fs.Func("cut-once", "cut the body of PATH once after BYTES (PATH=BYTES)", gather(cutOnce));
  fs.Func("stall", "stall every answer for PATH", gather(stall));
  fs.Func("fail", "fail every request for PATH", gather(fail));
  // When the parser yields a value, main exits with it at once.
  if (auto done = velko::tools::ParseCommandLine(fs, argc, argv, "release-server", kUsage)) return *done;
  // Leftover arguments are rejected rather than ignored.
  if (!fs.Args().empty()) return usage("unknown option " + fs.Args().front());
  // Checked before the other values, so --hash-password needs no --dir and loads no accounts file.
  if (hashPasswordMode) return hashPassword();
  // Reused for each numeric flag in turn.
  int64_t n = 0;
  if (fs.Given("port")) {
    // Zero asks Bind for any free port.
    if (!parseInt(port, n) || n < 0 || n > 65535) return usage("--port needs 0 to 65535");
    o.Port = static_cast<int>(n);
  }
  if (fs.Given("approve-after-polls")) {
    // With 0, the server approves a code on its first poll, since it compares the poll count
    // before raising it.
    if (!parseInt(approveAfterPolls, n) || n < 0 || n > 1000000) return usage("--approve-after-polls needs a count");
    o.ApproveAfterPolls = static_cast<int>(n);
  }
  if (fs.Given("code-lifetime")) {
    // Limits the lifetime to one day at most.
    if (!parseInt(codeLifetime, n) || n < 0 || n > 86400) return usage("--code-lifetime needs 0 to 86400 seconds");
    o.CodeLifetimeSeconds = n;
  }
  for (const std::string& v : cutOnce) {
    // PATH=BYTES: the path may itself hold "=", the count follows the last one.
    auto eq = v.rfind('=');
    // Example: "/a=b=100" splits at the last "=" into the path "/a=b" and the count 100. "/a="
    // fails because nothing follows the "=".
    if (eq == std::string::npos || v.empty() || v[0] != '/' || !parseInt(v.substr(eq + 1), n) || n < 0) {
      return usage("--cut-once needs PATH=BYTES");
    }
    // A later value for the same path replaces an earlier one.
    o.CutOnce[v.substr(0, eq)] = n;
  }
  for (const std::string& v : stall) {
    // Must start with "/" because the server matches it against request paths.
    if (v.empty() || v[0] != '/') return usage("--stall needs a path");
    o.Stall.insert(v);
  }
  if (fs.Given("connection-rate")) {
    // Must be at least one byte per second, since the server divides by this rate.
    if (!parseInt(connectionRate, n) || n < 1) return usage("--connection-rate needs bytes per second");
    o.ConnectionRate = n;
  }
  for (const std::string& v : fail) {
    if (v.empty() || v[0] != '/') return usage("--fail needs a path");
    o.Fail.insert(v);
  }
  // Checked after the hash-password branch, which needs no directory.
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
  // Blocked before any server thread exists, so every thread created later inherits the mask. Only
  // sigwait below then receives SIGTERM and SIGINT.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  velko::tools::ReleaseServer server(std::move(o));
  // Fails for a non-loopback host, a lone --cert or --key, an unusable certificate, or a port that
  // cannot be bound.
  if (auto err = server.Bind()) {
    std::fprintf(stderr, "release-server: %s\n", err.message().c_str());
    return 1;
  }
  // The URL carries the real port, even when port 0 was asked for.
  std::printf("%s\n", server.BaseURL().c_str());
  // Flushed at once, since stdout is fully buffered when it goes to a pipe.
  std::fflush(stdout);

  // The detached thread holds a reference to server, which outlives it because Run returns only
  // after Stop.
  std::thread([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "release-server: stopping on signal %d\n", sig);
    // Stop wakes stalled and paced answers and ends the listen loop, so Run below returns.
    server.Stop();
  }).detach();

  // Run returns false when nothing is bound or the listen loop reports failure.
  if (!server.Run()) {
    std::fprintf(stderr, "release-server: the server loop ended with an error\n");
    return 1;
  }
  return 0;
}
