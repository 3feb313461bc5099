// The development account-and-manifest server: serves a release directory
// (manifests per channel, artifacts with Range), the device sign-in
// endpoints with fixed test accounts, and misbehaviour on request for tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/error.h"
#include "release-server/accounts.h"

namespace velko::tools {

struct ServerOptions {
  std::string Dir;                 // the release directory, read on every request
  std::string Host = "127.0.0.1";  // loopback only
  int Port = 0;                    // 0: any free port
  std::string CertFile, KeyFile;   // both set: https
  Accounts Users;
  // Polls answered "pending" before a code approves itself; -1: only the
  // /device page approves.
  int ApproveAfterPolls = -1;
  int64_t CodeLifetimeSeconds = 600;
  bool Unavailable = false;                // login answers 503
  std::map<std::string, int64_t> CutOnce;  // path -> body bytes of its first answer
  std::set<std::string> Stall;             // paths whose bodies never come
  std::set<std::string> Fail;              // paths answered with 500
  // Bytes per second each answer's body is held to, as a CDN caps every
  // connection; 0: no cap.
  int64_t ConnectionRate = 0;
  // An artifact answers 503 while another answer for it is still being
  // sent, as servers that allow one connection per client do.
  bool OneConnection = false;
};

class ReleaseServer {
 public:
  explicit ReleaseServer(ServerOptions opts);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // Binds the listening socket; afterwards BaseURL() names it.
  core::Error Bind();
  // "http://127.0.0.1:<port>" (https with a certificate).
  std::string BaseURL() const;
  // Serves until Stop(); returns false when the loop could not run.
  bool Run();
  // Releases stalled answers and ends Run(). Safe from another thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True for the hosts the server may bind.
bool LoopbackHost(const std::string& host);

}  // namespace velko::tools
