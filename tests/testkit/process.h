// Real child processes for end-to-end tests: run a program to its end with
// its two output streams kept apart, or keep a server running beside the
// test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velko::testkit {

// The test's environment with env's entries ("NAME=value") put over it.
std::vector<std::string> MergedEnv(const std::vector<std::string>& env);

struct ProcessResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up on PATH when it has no "/") with the test's
// environment plus env ("NAME=value" entries, replacing the test's own),
// input on standard input (then closed), and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::string& input = "");

// What a program wrote on a pseudo-terminal, and how it ended.
struct TerminalResult {
  std::string screen;  // everything written on the terminal, echoes included
  int status = -1;     // as RunProcess's status
};

// Runs argv[0] (a path) with a new pseudo-terminal as its controlling
// terminal and its standard streams, typing answers[i] and a newline after
// the (i+1)-th time prompt appears on the screen (as a person would, once the
// prompt is there). An answer may hold control characters ("\x03" is
// Ctrl+C). Waits for the program to end, at most a minute.
TerminalResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& prompt,
                             const std::vector<std::string>& answers);

// What a killed run of this program can leave: a process working in dir
// (its working directory) as the leader of a group of its own, our child.
// Returns once it runs there, or -1.
pid_t StartGroupWorkingIn(const std::string& dir);

// A program left running, with standard output on a pipe and standard
// error in a file. Killed (SIGTERM, then SIGKILL) and reaped when it goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& errFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of standard output without its newline; "" when the
  // output ends first or nothing comes within a generous limit.
  std::string ReadLine();
  // Ends the program and returns how it ended (as RunProcess's status).
  int Stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  int status_ = -1;
};

}  // namespace velko::testkit
