#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/host.hpp"
#include "base/interrupt.hpp"

extern char** environ;

namespace vantrel {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::system("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::system(fmt::format("open {}", path), errno));
  return Fd(fd);
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void dup(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    // The parent ignores SIGPIPE (see ProcessHost), the child must get the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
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
    if (code == 0) return ok();
    return fail("exit status {}", code);
  }
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    const char* name = ::sigabbrev_np(sig);
    return fail("signal: SIG{}", name != nullptr ? name : std::to_string(sig).c_str());
  }
  return fail("unknown wait status {}", wstatus);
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
        return fail(Error::system("wait", errno));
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

// Feeds `input` to the child and collects its output until both ends are done. Using poll for
// both directions keeps a child that writes much before reading its input from blocking us.
// After an interruption the loop also ends once the child has, so that a descendant that
// still holds the pipe cannot keep us from releasing what we hold.
void exchange(Fd& in, const std::string& input, Fd& out, std::string& captured, Child& child) {
  // Non-blocking ends, so that a full pipe in one direction never stops us serving the other.
  for (const Fd* fd : {&in, &out}) {
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  std::size_t written = 0;
  if (in.valid() && input.empty()) in.reset();
  char buf[65536];
  while (in.valid() || out.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    int in_index = -1;
    int out_index = -1;
    if (in.valid()) {
      in_index = static_cast<int>(n);
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (out.valid()) {
      out_index = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    const bool stopping = child.stopping();
    if (stopping) child.tick();
    const int ready = ::poll(fds, n, stopping ? 100 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      const ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) in.reset();  // the child closed its end
      if (written == input.size()) in.reset();
    }
    if (out_index >= 0 && fds[out_index].revents != 0) {
      const ssize_t r = ::read(out.get(), buf, sizeof buf);
      if (r > 0) {
        captured.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();
      }
    }
    if (stopping && child.ended(false)) break;
  }
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const std::string& candidate) {
    struct stat st{};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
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
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos
                                                                     : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (executable(candidate)) return std::filesystem::path(candidate);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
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
  return find_on_path(program);
}

Outcome ProcessHost::run(const Command& command) {
  if (InterruptSignal() != 0 && !command.release) return {fail(InterruptedError()), {}};
  const auto resolved = find_on_path(command.program);
  if (!resolved) {
    return {fail("exec: \"{}\": executable file not found in $PATH", command.program), {}};
  }

  auto null_in = open_fd("/dev/null", O_RDONLY);
  auto null_out = open_fd("/dev/null", O_WRONLY);
  if (!null_in) return {fail(null_in.error()), {}};
  if (!null_out) return {fail(null_out.error()), {}};

  FileActions actions;
  Fd child_in_keep;  // parent's copies of the child's ends, closed once the child runs
  Fd child_out_keep;
  Fd stdin_writer;
  Fd output_reader;

  if (command.input) {
    auto p = make_pipe();
    if (!p) return {fail(p.error()), {}};
    actions.dup(p->read.get(), STDIN_FILENO);
    child_in_keep = std::move(p->read);
    stdin_writer = std::move(p->write);
  } else {
    actions.dup(null_in->get(), STDIN_FILENO);
  }

  switch (command.output) {
    case OutputMode::Discard:
      actions.dup(null_out->get(), STDOUT_FILENO);
      actions.dup(null_out->get(), STDERR_FILENO);
      break;
    case OutputMode::PassThrough:
      if (command.discard_stdout) actions.dup(null_out->get(), STDOUT_FILENO);
      break;
    case OutputMode::CaptureStdout:
    case OutputMode::CaptureCombined: {
      auto p = make_pipe();
      if (!p) return {fail(p.error()), {}};
      actions.dup(p->write.get(), STDOUT_FILENO);
      actions.dup(command.output == OutputMode::CaptureCombined ? p->write.get() : null_out->get(),
                  STDERR_FILENO);
      child_out_keep = std::move(p->write);
      output_reader = std::move(p->read);
      break;
    }
    case OutputMode::StdoutToFile: {
      auto file = open_fd(command.stdout_file.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!file) return {fail(file.error()), {}};
      actions.dup(file->get(), STDOUT_FILENO);
      actions.dup(null_out->get(), STDERR_FILENO);
      child_out_keep = std::move(*file);
      break;
    }
  }

  std::vector<std::string> argv_storage = command.argv();
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr attr;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), actions.get(), attr.get(), argv.data(),
                               environ);
  child_in_keep.reset();
  child_out_keep.reset();
  if (rc != 0) {
    return {fail(Error::system(fmt::format("exec: \"{}\"", command.program), rc)), {}};
  }

  Child child(pid, !command.release, stopGrace_);
  Outcome outcome;
  exchange(stdin_writer, command.input.value_or(""), output_reader, outcome.output, child);
  outcome.status = child.wait();
  return outcome;
}

}  // namespace vantrel
