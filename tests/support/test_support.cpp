/*
 * Gives tests scratch directories, scoped changes to the process's environment and standard error,
 * programs run in the background or to their end, and a view of running processes through /proc.
 * RunProgram is a SpawnedProgram that is waited for at once; its output goes to files in a
 * TempDir, or standard error to a PseudoTerminal, and wait collects both. The scoped classes
 * change state of the whole process and put it back in their destructors, so nested ones must end
 * in reverse order. The process queries are snapshots, and processes may come and go while they
 * are taken.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/host.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = "/tmp/vantrel-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Tests run as root and some leave root-owned, read-only trees; make them removable first.
  std::error_code ec;
  // The error code keeps the walk from throwing inside a destructor. Each directory gets its owner
  // bits before the increment that descends into it, so one without read permission can still be
  // entered.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test a link to a directory would change
    // the mode of its target, possibly outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  (void)RemoveTree(path_);
}

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::optional<std::string> Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteStub(const fs::path& dir, const std::string& name, const std::string& script_body) {
  const fs::path p = dir / name;
  Write(p, "#!/bin/sh\n" + script_body + "\n");
  // Replaces the mode instead of adding to it, so the stub ends up as 0755 whatever the umask.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied into a string at once, because the pointer from getenv may no longer hold after the
  // setenv or unsetenv below.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

PseudoTerminal::PseudoTerminal() {
  termios raw{};
  ::cfmakeraw(&raw);
  // Both ends are then marked close-on-exec. A child that inherited the terminal end would keep it
  // open, and read would go on waiting after closeTerminal.
  if (::openpty(&controller_, &terminal_, nullptr, &raw, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(controller_, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
  char name[256];
  if (::ttyname_r(terminal_, name, sizeof name) == 0) name_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  closeTerminal();
  ::close(controller_);
}

// May be called more than once: the -1 guards against a second close and also tells read that it
// may now wait for the other writers.
void PseudoTerminal::closeTerminal() {
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = -1;
}

std::string PseudoTerminal::read() {
  std::string text;
  char buf[4096];
  // While this process holds the terminal side, only what is there now is read.
  const int wait = terminal_ >= 0 ? 0 : -1;
  while (true) {
    pollfd p{controller_, POLLIN, 0};
    // With a wait of 0 this ends the loop as soon as nothing is pending; with -1 it blocks until
    // there is data or the last writer hangs up.
    if (::poll(&p, 1, wait) <= 0) break;
    const ssize_t n = ::read(controller_, buf, sizeof buf);
    if (n <= 0) break;  // EIO: every writer has closed the terminal side
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

StderrTo::StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) {
  // Text still buffered belongs to the old descriptor, so it is flushed before the switch; the
  // destructor does the same before switching back.
  std::fflush(stderr);
  ::dup2(fd, STDERR_FILENO);
}

StderrTo::~StderrTo() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string PathWith(const fs::path& dir) {
  const char* current = std::getenv("PATH");
  return dir.string() + ":" + (current != nullptr ? current : "/usr/bin:/bin");
}

SpawnedProgram::SpawnedProgram(const std::vector<std::string>& argv,
                               const ProgramOptions& options) {
  // An empty `argv` makes at(0) throw std::out_of_range.
  Command command;
  command.Program = argv.at(0);
  command.Args.assign(argv.begin() + 1, argv.end());
  // A file cannot fill up the way a pipe does, so the program never blocks on standard output
  // while wait is busy reading the terminal.
  command.Output = OutputMode::StdoutToFile;
  command.StdoutFile = scratch_ / "stdout";
  if (!options.StdinFile.empty()) {
    command.StdinFile = options.StdinFile;
  } else if (options.StdinText) {
    Write(scratch_ / "stdin", *options.StdinText);
    command.StdinFile = scratch_ / "stdin";
  }
  if (options.StderrOnTerminal) {
    terminal_ = std::make_unique<PseudoTerminal>();
    // Passed by path, so the child opens the terminal itself and needs none of this process's
    // descriptors.
    command.StderrFile = terminal_->name();
  } else {
    command.StderrFile = scratch_ / "stderr";
  }
  command.WorkingDirectory = options.Cwd;
  command.Environment = options.Env;
  // Whatever the test runner ignores or blocks, the program gets the termination signals at
  // their defaults, as from a shell.
  command.DefaultTerminationSignals = true;
  ProcessHost host;
  auto started = host.start(command);
  if (started) {
    program_ = std::make_unique<StartedProgram>(std::move(*started));
  } else {
    // A failed start does not throw; the message is kept until wait returns it in Err with exit
    // code -1.
    start_error_ = "spawn failed: " + started.error().message();
  }
}

// Killed before its terminal and scratch directory go.
SpawnedProgram::~SpawnedProgram() { program_.reset(); }

pid_t SpawnedProgram::pid() const { return program_ ? program_->pid() : -1; }

// Gives the result once. Afterwards program_ is empty, so pid() returns -1 and a second call
// returns exit code -1 with no output.
ProgramResult SpawnedProgram::wait() {
  ProgramResult result;
  if (!program_) {
    result.Err = start_error_;
    return result;
  }
  if (terminal_) {
    // Read until the program and everything it started have let go of the terminal, so that
    // a full terminal never stops them.
    terminal_->closeTerminal();
    result.Err = terminal_->read();
  }
  (void)program_->wait();
  result.ExitCode = program_->exitCode().value_or(-1);
  program_.reset();
  result.Out = Slurp(scratch_ / "stdout").value_or("");
  if (!terminal_) result.Err = Slurp(scratch_ / "stderr").value_or("");
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  return SpawnedProgram(argv, options).wait();
}

namespace {

struct ProcessEntry {
  pid_t Pid;
  pid_t Parent;
  std::string Name;
};

// Every process of the machine with its parent and name, from /proc/<pid>/stat.
std::vector<ProcessEntry> allProcesses() {
  std::vector<ProcessEntry> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the directory was read gives an empty string here and is skipped
    // below for want of parentheses.
    const std::string stat = Slurp(entry.path() / "stat").value_or("");
    // "pid (name) state ppid ...", where the name may itself hold blanks and parentheses.
    const auto open = stat.find('(');
    // The last parenthesis ends the name, since the fields after it hold none. "12 (a) b) S 1"
    // gives the name "a) b", the state S and the parent 1.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    all.push_back(
        {static_cast<pid_t>(std::stol(id)), parent, stat.substr(open + 1, close - open - 1)});
  }
  return all;
}

// Whether `pid` has ended. A child that has ended but not been waited for still answers
// kill(pid, 0); its state in /proc is Z.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = Slurp(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
  const auto close = stat.rfind(')');
  // An empty stat means the process went away after the kill above, which counts as ended too.
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

}  // namespace

std::set<pid_t> ChildrenOfThisProcess() {
  std::set<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The kernel lists children under the thread that started them, so each thread's file is read
    // and the set merges them.
    std::istringstream in(Slurp(task.path() / "children").value_or(""));
    for (pid_t pid = 0; in >> pid;) pids.insert(pid);
  }
  return pids;
}

// Walks one snapshot of the process table with a stack, so the order of the result is not by pid.
// A process whose parent has died hangs below another one by then and is found only if that one is
// a descendant too.
std::vector<std::string> DescendantsOf(pid_t ancestor) {
  const auto all = allProcesses();
  std::vector<pid_t> frontier = {ancestor};
  std::vector<std::string> found;
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& p : all) {
      if (p.Parent != parent) continue;
      found.push_back(std::to_string(p.Pid) + " " + p.Name);
      frontier.push_back(p.Pid);
    }
  }
  return found;
}

// Looks again every 5 ms, so a descendant that lives for less than that can be missed. The kernel
// cuts process names to 15 characters, so a longer entry in `names` does not match an ordinary
// program.
std::string WaitForDescendant(pid_t ancestor, const std::vector<std::string>& names,
                              std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ended(ancestor)) return {};
    for (const auto& line : DescendantsOf(ancestor)) {
      // Split at the first blank only, so a name that holds blanks stays whole.
      const std::string name = line.substr(line.find(' ') + 1);
      if (std::find(names.begin(), names.end(), name) != names.end()) return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

std::vector<std::string> ProcessesWithin(const fs::path& dir) {
  const std::string prefix = dir.string();
  const auto within = [&](const std::string& path) {
    // The added slash keeps /tmp/ab from counting as inside /tmp/a.
    return path == prefix || path.rfind(prefix + "/", 0) == 0;
  };
  std::vector<std::string> found;
  for (const auto& p : allProcesses()) {
    const fs::path proc = fs::path("/proc") / std::to_string(p.Pid);
    std::error_code ec;
    std::string why;
    // The first reason that fits is reported. A link that cannot be read sets `ec` and falls
    // through to the next test.
    if (const auto root = fs::read_symlink(proc / "root", ec); !ec && within(root.string())) {
      why = "root " + root.string();
    } else if (const auto cwd = fs::read_symlink(proc / "cwd", ec); !ec && within(cwd.string())) {
      why = "in " + cwd.string();
    } else {
      std::string cmdline = Slurp(proc / "cmdline").value_or("");
      // The arguments in cmdline are separated by NUL bytes; blanks make them readable in the
      // message. The search also finds the directory within a longer argument, such as
      // --root=<dir>.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(prefix) != std::string::npos) why = "runs " + cmdline;
    }
    if (!why.empty()) found.push_back(std::to_string(p.Pid) + " " + p.Name + ": " + why);
  }
  return found;
}

}  // namespace vantrel::test
