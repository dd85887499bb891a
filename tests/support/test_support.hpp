#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/host.hpp"

namespace vantrel::test {

// A fresh directory below /tmp, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories.
void Write(const std::filesystem::path& path, const std::string& content);
// The whole file, or std::nullopt when it cannot be read.
std::optional<std::string> Slurp(const std::filesystem::path& path);

// The permission bits (with setuid, setgid and sticky) of `path` itself, links not followed; 0
// when it cannot be read.
mode_t ModeOf(const std::filesystem::path& path);

// Puts an executable shell script named `name` into `dir`.
void WriteStub(const std::filesystem::path& dir, const std::string& name,
               const std::string& script_body);

// How a program run by `RunProgram` ended.
struct ProgramResult {
  int ExitCode = -1;  // -1 when killed by a signal
  std::string Out;
  std::string Err;
};

struct ProgramOptions {
  std::filesystem::path Cwd;                              // empty: the current directory
  std::map<std::string, std::optional<std::string>> Env;  // overrides; nullopt removes
  std::optional<std::string> StdinText;                   // empty: the null device
  // Standard input read from this file, opened before the program starts (so with the
  // starting process's rights); takes the place of `stdin_text`.
  std::filesystem::path StdinFile;
  bool StderrOnTerminal = false;  // standard error is a terminal
};

// Runs a program (absolute path or found on PATH) with separate standard output and error.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// A pseudo-terminal in raw mode (no line-end translation): what is written to `terminal()`
// is read back from the other side.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int terminal() const { return terminal_; }
  // The terminal side's device path, under which a child opens it.
  const std::filesystem::path& name() const { return name_; }
  // Closes this process's copy of the terminal side, so that reading ends when every other
  // holder has closed it too.
  void closeTerminal();
  // Everything written so far, without waiting for more (or, after closeTerminal, until every
  // writer is gone).
  std::string read();

 private:
  int controller_ = -1;
  int terminal_ = -1;
  std::filesystem::path name_;
};

// While it lives, this process's standard error is `fd`.
class StderrTo {
 public:
  explicit StderrTo(int fd);
  ~StderrTo();
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_;
};

// A program started in the background as RunProgram starts it (termination signals at their
// defaults). Should the test not wait for it, it is killed and waited for when the object goes
// away.
class SpawnedProgram {
 public:
  SpawnedProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  // -1 when it could not be started; `wait` then tells why in `err`.
  pid_t pid() const;
  // Waits for its end. `exit_code` is -1 when a signal ended it.
  ProgramResult wait();

 private:
  TempDir scratch_;
  std::unique_ptr<StartedProgram> program_;
  std::string start_error_;
  std::unique_ptr<PseudoTerminal> terminal_;  // its standard error, with stderr_on_terminal
};

// The children of this process (of all its threads).
std::set<pid_t> ChildrenOfThisProcess();

// The processes below `ancestor` (its children, theirs, ...), each as "<pid> <name>".
std::vector<std::string> DescendantsOf(pid_t ancestor);

// Waits until a descendant of `ancestor` whose name is one of `names` runs, and gives that name;
// empty when `ancestor` ends or `timeout` passes first.
std::string WaitForDescendant(pid_t ancestor, const std::vector<std::string>& names,
                              std::chrono::seconds timeout);

// Processes anywhere on the machine that work inside `dir`: their root (a chroot), their
// current directory or their command line names it. Each as "<pid> <name>: <why>".
std::vector<std::string> ProcessesWithin(const std::filesystem::path& dir);

// PATH with `dir` in front of the current value.
std::string PathWith(const std::filesystem::path& dir);

// Sets (or, with std::nullopt, removes) an environment variable of this process for the
// object's lifetime; the old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vantrel::test
