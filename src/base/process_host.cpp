#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/child_output.hpp"
#include "base/host.hpp"
#include "base/interrupt.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace vantrel {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void chdir(const std::filesystem::path& dir) {
    posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  explicit SpawnAttr(bool defaultTerminationSignals) {
    posix_spawnattr_init(&attr_);
    // The parent ignores SIGPIPE (see ProcessHost), the child must get the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (defaultTerminationSignals) {
      for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr_, &mask);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Status statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) {
    const int code = WEXITSTATUS(wstatus);
    if (code == 0) return Ok();
    return Fail("exit status {}", code);
  }
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    const char* name = ::sigabbrev_np(sig);
    return Fail("signal: SIG{}", name != nullptr ? name : std::to_string(sig).c_str());
  }
  return Fail("unknown wait status {}", wstatus);
}

// A started child until it has been waited for. While it runs, a termination signal that
// reaches us is passed on to it (unless it is a release step); should it not end within the
// grace period, it is asked again with SIGTERM and then killed.
class Child {
 public:
  Child(pid_t pid, bool forward, std::chrono::milliseconds grace)
      : pid_(pid), forward_(forward), grace_(grace) {
    if (!forward_) return;
    SetInterruptTarget(pid_);
    // A signal that came between the start and the line above found no one to pass it to.
    if (const int signal = InterruptSignal(); signal != 0) ::kill(pid_, signal);
  }
  ~Child() {
    if (forward_) SetInterruptTarget(0);
    if (!reaped_) {
      // Only reached when the child was never waited for: it must not be left running.
      ::kill(pid_, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether an interruption is being dealt with: waits then poll instead of blocking.
  bool stopping() const { return forward_ && InterruptSignal() != 0; }

  // Escalates when the child outlives the grace period after the interruption.
  void tick() {
    if (!stopping()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    if (escalated_ == 0 && now - *since_ >= grace_) {
      ::kill(pid_, SIGTERM);
      escalated_ = 1;
    } else if (escalated_ == 1 && now - *since_ >= 2 * grace_) {
      ::kill(pid_, SIGKILL);
      escalated_ = 2;
    }
  }

  // Whether the child has ended, without reaping it: until it is reaped its id cannot be
  // given to another process, so a late signal can only ever reach this one.
  bool ended(bool block) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
  }

  Status wait() {
    constexpr auto kPoll = std::chrono::milliseconds(20);
    while (!ended(!stopping())) {
      if (stopping()) {
        tick();
        std::this_thread::sleep_for(kPoll);
      }
    }
    if (forward_) SetInterruptTarget(0);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0) {
      if (errno != EINTR) {
        reaped_ = true;  // nothing left to reap
        return Fail(Error::system("wait", errno));
      }
    }
    reaped_ = true;
    return statusOf(wstatus);
  }

 private:
  pid_t pid_;
  bool forward_;
  std::chrono::milliseconds grace_;
  std::optional<std::chrono::steady_clock::time_point> since_;
  int escalated_ = 0;
  bool reaped_ = false;
};

// Where Debian keeps the administration programs, which a build also runs without root rights
// on files of the user's own (sfdisk, mkfs.ext4 -V, debugfs, e2fsck). An ordinary user's PATH
// lacks these directories, so they are searched after PATH; they belong to root, so this adds
// no place that the environment could choose.
constexpr const char* kSystemProgramDirs[] = {"/usr/local/sbin", "/usr/sbin", "/sbin"};

// PATH look-up in `path`, a colon-separated list of directories.
std::optional<std::filesystem::path> findIn(const std::string& program, const std::string& path) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const std::string& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (executable(candidate)) return std::filesystem::path(candidate);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const char* dir : kSystemProgramDirs) {
    const std::string candidate = std::string(dir) + "/" + program;
    if (executable(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

// Our environment with the command's changes, as "NAME=value" entries.
std::vector<std::string> childEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) {
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The parent's ends of the pipes to a started child.
struct ParentEnds {
  UniqueFd StdinWriter;
  UniqueFd CaptureReader;
  UniqueFd ForwardReader;
  UniqueFd ErrorsReader;
};

// The descriptors a child starts with, as file actions of posix_spawn. The parent's copies of
// the child's ends are held here and closed when it goes, once the child runs.
class ChildWiring {
 public:
  Status openNullDevice() {
    auto in = OpenFd("/dev/null", O_RDONLY);
    if (!in) return Fail(in.error());
    auto out = OpenFd("/dev/null", O_WRONLY);
    if (!out) return Fail(out.error());
    nullIn_ = std::move(*in);
    nullOut_ = std::move(*out);
    return Ok();
  }
  // The child writes `childFd` into a pipe whose other end `reader` gets.
  Status pipeFromChild(int childFd, UniqueFd& reader) { return pipe(childFd, true, reader); }
  // The child reads `childFd` from a pipe whose other end `writer` gets.
  Status pipeToChild(int childFd, UniqueFd& writer) { return pipe(childFd, false, writer); }
  Status file(const std::filesystem::path& path, int flags, int childFd) {
    auto file = OpenFd(path.string(), flags, 0644);
    if (!file) return Fail(file.error());
    actions_.dup(file->get(), childFd);
    childEnds_.push_back(std::move(*file));
    return Ok();
  }
  void nullDevice(int childFd) {
    actions_.dup(childFd == STDIN_FILENO ? nullIn_.get() : nullOut_.get(), childFd);
  }
  void dup(int from, int to) { actions_.dup(from, to); }
  void chdir(const std::filesystem::path& dir) { actions_.chdir(dir); }
  posix_spawn_file_actions_t* get() { return actions_.get(); }

 private:
  Status pipe(int childFd, bool childWrites, UniqueFd& ours) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    UniqueFd& theirs = childWrites ? p->Write : p->Read;
    actions_.dup(theirs.get(), childFd);
    childEnds_.push_back(std::move(theirs));
    ours = std::move(childWrites ? p->Read : p->Write);
    return Ok();
  }

  FileActions actions_;
  std::vector<UniqueFd> childEnds_;
  UniqueFd nullIn_;
  UniqueFd nullOut_;
};

constexpr int kWriteFile = O_WRONLY | O_CREAT | O_TRUNC;

Status wireStdin(const Command& command, ChildWiring& wiring, ParentEnds& ends) {
  if (!command.StdinFile.empty()) return wiring.file(command.StdinFile, O_RDONLY, STDIN_FILENO);
  if (command.Input) return wiring.pipeToChild(STDIN_FILENO, ends.StdinWriter);
  wiring.nullDevice(STDIN_FILENO);
  return Ok();
}

// Standard error comes through a pipe in every mode that does not capture it, so that its last
// lines can say why the child failed; it is shown only where the mode shows it. For a child in
// the background nothing reads a pipe, so its standard error goes to the null device unless a
// file is named.
Status wireOutputs(const Command& command, bool background, ChildWiring& wiring, ParentEnds& ends) {
  const bool errorsToFile = !command.StderrFile.empty();
  const bool errorsWithStdout = errorsToFile && command.Output == OutputMode::StdoutToFile &&
                                command.StderrFile == command.StdoutFile;
  if (errorsToFile && !errorsWithStdout) {
    if (auto s = wiring.file(command.StderrFile, kWriteFile, STDERR_FILENO); !s) return s;
  } else if (background && !errorsToFile) {
    wiring.nullDevice(STDERR_FILENO);
  } else if (command.Output != OutputMode::CaptureCombined && !errorsToFile) {
    if (auto s = wiring.pipeFromChild(STDERR_FILENO, ends.ErrorsReader); !s) return s;
  }
  switch (command.Output) {
    case OutputMode::Discard:
      wiring.nullDevice(STDOUT_FILENO);
      return Ok();
    case OutputMode::PassThrough:
      if (!command.DiscardStdout) return wiring.pipeFromChild(STDOUT_FILENO, ends.ForwardReader);
      wiring.nullDevice(STDOUT_FILENO);
      return Ok();
    case OutputMode::CaptureStdout:
      return wiring.pipeFromChild(STDOUT_FILENO, ends.CaptureReader);
    case OutputMode::CaptureCombined:
      if (auto s = wiring.pipeFromChild(STDOUT_FILENO, ends.CaptureReader); !s) return s;
      if (!errorsToFile) wiring.dup(STDOUT_FILENO, STDERR_FILENO);
      return Ok();
    case OutputMode::StdoutToFile:
      if (auto s = wiring.file(command.StdoutFile, kWriteFile, STDOUT_FILENO); !s) return s;
      if (errorsWithStdout) wiring.dup(STDOUT_FILENO, STDERR_FILENO);
      return Ok();
  }
  return Ok();
}

// Gives the child the descriptors that `command` asks for and starts it.
Result<pid_t> spawnChild(const Command& command, ParentEnds& ends, bool background) {
  const auto env = command.Environment.find("PATH");
  const auto resolved = env != command.Environment.end() && env->second
                            ? findIn(command.Program, *env->second)
                            : FindOnPath(command.Program);
  if (!resolved) {
    return Fail("exec: \"{}\": executable file not found in $PATH", command.Program);
  }

  ChildWiring wiring;
  if (auto s = wiring.openNullDevice(); !s) return Fail(s.error());
  if (auto s = wireStdin(command, wiring, ends); !s) return Fail(s.error());
  if (auto s = wireOutputs(command, background, wiring, ends); !s) return Fail(s.error());
  if (!command.WorkingDirectory.empty()) wiring.chdir(command.WorkingDirectory);

  std::vector<std::string> argvStorage = command.argv();
  std::vector<char*> argv = pointersTo(argvStorage);
  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  if (!command.Environment.empty()) {
    envStorage = childEnvironment(command.Environment);
    envp = pointersTo(envStorage);
  }

  SpawnAttr attr(command.DefaultTerminationSignals);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), wiring.get(), attr.get(), argv.data(),
                               envp.empty() ? environ : envp.data());
  if (rc != 0) return Fail(Error::system(fmt::format("exec: \"{}\"", command.Program), rc));
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> FindOnPath(const std::string& program) {
  const char* env = std::getenv("PATH");
  std::string path;
  if (env != nullptr) {
    path = env;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    ::confstr(_CS_PATH, path.data(), n);
    if (!path.empty() && path.back() == '\0') path.pop_back();
  }
  return findIn(program, path);
}

ProcessHost::ProcessHost() {
  elevation_ = ::geteuid() == 0 ? Elevation::Direct : Elevation::Sudo;
  // A child that exits before reading all of its input must not kill us with SIGPIPE; the
  // failed write is noticed and the child's exit status tells the rest.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

std::optional<std::filesystem::path> ProcessHost::find(const std::string& program) {
  return FindOnPath(program);
}

Outcome ProcessHost::run(const Command& command) {
  notifyStarted(command);
  const auto started = std::chrono::steady_clock::now();
  std::string errors;
  Outcome outcome = spawnAndWait(command, errors);
  notifyEnded(command, outcome.Ended,
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started));
  outcome.Output = Redact(std::move(outcome.Output), command.Secrets);
  outcome.Ended = withErrorTail(std::move(outcome.Ended), command, errors);
  return outcome;
}

Outcome ProcessHost::spawnAndWait(const Command& command, std::string& errors) {
  // After an interruption only release steps run; everything else is refused at once.
  if (InterruptSignal() != 0 && !command.Release) return {Fail(InterruptedError()), {}};
  ParentEnds ends;
  const auto pid = spawnChild(command, ends, false);
  if (!pid) return {Fail(pid.error()), {}};

  ChildOutput output(command, activityDisplay());
  if (ends.StdinWriter.valid()) {
    output.feed(ends.StdinWriter.release(), command.Input.value_or(""));
  }
  if (ends.CaptureReader.valid()) output.capture(ends.CaptureReader.release());
  if (ends.ForwardReader.valid()) {
    output.forward(ends.ForwardReader.release(),
                   passThroughStdout() == Stream::Stderr ? STDERR_FILENO : STDOUT_FILENO);
  }
  if (ends.ErrorsReader.valid()) {
    output.keepErrors(ends.ErrorsReader.release(),
                      command.Output == OutputMode::PassThrough ? STDERR_FILENO : -1);
  }
  Child child(*pid, !command.Release, stopGrace_);
  output.run(*pid, [&child] { child.tick(); });

  Outcome outcome;
  outcome.Ended = child.wait();
  outcome.Output = output.captured();
  errors = output.errors();
  return outcome;
}

Result<StartedProgram> ProcessHost::start(const Command& command) {
  if (InterruptSignal() != 0 && !command.Release) return Fail(InterruptedError());
  if (command.Output != OutputMode::Discard && command.Output != OutputMode::StdoutToFile) {
    return Fail("{}: a program in the background cannot have its output captured or shown",
                command.Program);
  }
  if (command.Input && command.StdinFile.empty()) {
    return Fail("{}: a program in the background reads its input from a file", command.Program);
  }
  ParentEnds ends;
  const auto pid = spawnChild(command, ends, true);
  if (!pid) return Fail(pid.error());
  return StartedProgram(*pid);
}

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), wstatus_(other.wstatus_) {}

StartedProgram& StartedProgram::operator=(StartedProgram&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    wstatus_ = other.wstatus_;
  }
  return *this;
}

StartedProgram::~StartedProgram() { end(); }

void StartedProgram::end() {
  if (pid_ <= 0 || wstatus_) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

void StartedProgram::reaped(int wstatus) { wstatus_ = wstatus; }

bool StartedProgram::running() {
  if (pid_ <= 0 || wstatus_) return false;
  int wstatus = 0;
  const pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
  if (got == pid_) reaped(wstatus);
  return got == 0;
}

Status StartedProgram::wait() {
  if (pid_ <= 0) return Fail("no program was started");
  if (!wstatus_) {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0) {
      if (errno != EINTR) return Fail(Error::system("wait", errno));
    }
    reaped(wstatus);
  }
  return statusOf(*wstatus_);
}

std::optional<int> StartedProgram::exitCode() const {
  if (!wstatus_ || !WIFEXITED(*wstatus_)) return std::nullopt;
  return WEXITSTATUS(*wstatus_);
}

Status StartedProgram::stop(std::chrono::milliseconds grace) {
  if (!running()) return wait();
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (running()) ::kill(pid_, SIGKILL);
  return wait();
}

}  // namespace vantrel
