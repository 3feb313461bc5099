// Runs a server program as a child process for a test: starts it, reads the
// base URL it prints as its first line, and stops it with SIGTERM. Its
// standard error (the request log) goes to a file the test can read.
//
//   auto srv = ServerProcess::Start(ReleaseServerBinary(), {"--dir", dir});
//   ASSERT_TRUE(srv) << srv.error();
//   client.Get(ctx, (*srv)->URL() + "/api/manifest/mirevant/latest");
//   EXPECT_EQ((*srv)->Stop(), 0);
//   EXPECT_THAT((*srv)->Log(), HasSubstr("GET /api/manifest/mirevant/latest 200"));
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace velko::testkit {

class ServerProcess {
 public:
  // Starts program with args and waits (up to a generous safety limit) for
  // the first line of its standard output.
  static core::Result<std::unique_ptr<ServerProcess>> Start(const std::string& program,
                                                            const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The first line the server printed: its base URL.
  const std::string& URL() const { return url_; }
  // Sends SIGTERM and waits for the exit; the exit status, or 128 plus the
  // signal number when a signal ended it. Later calls return the same.
  int Stop();
  // Everything the server wrote to standard error so far.
  std::string Log() const;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string url_;
  std::string logPath_;
  std::string logDir_;
};

// The built tools, found through the build directory.
std::string ReleaseServerBinary();
std::string SampleReleaseBinary();

}  // namespace velko::testkit
