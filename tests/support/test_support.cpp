#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/files.hpp"
#include "base/host.hpp"

extern char** environ;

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
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  (void)remove_tree(path_);
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_stub(const fs::path& dir, const std::string& name, const std::string& script_body) {
  const fs::path p = dir / name;
  write(p, "#!/bin/sh\n" + script_body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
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
  if (::openpty(&controller_, &terminal_, nullptr, &raw, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(controller_, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  closeTerminal();
  ::close(controller_);
}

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
    if (::poll(&p, 1, wait) <= 0) break;
    const ssize_t n = ::read(controller_, buf, sizeof buf);
    if (n <= 0) break;  // EIO: every writer has closed the terminal side
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

StderrTo::StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) {
  std::fflush(stderr);
  ::dup2(fd, STDERR_FILENO);
}

StderrTo::~StderrTo() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string path_with(const fs::path& dir) {
  const char* current = std::getenv("PATH");
  return dir.string() + ":" + (current != nullptr ? current : "/usr/bin:/bin");
}

ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  TempDir scratch;
  const std::string out_path = (scratch / "stdout").string();
  const std::string err_path = (scratch / "stderr").string();
  const std::string in_path = (scratch / "stdin").string();
  write(in_path, options.stdin_text.value_or(""));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, options.stdin_text ? in_path.c_str() : "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::optional<PseudoTerminal> terminal;
  if (options.stderr_on_terminal) {
    terminal.emplace();
    posix_spawn_file_actions_adddup2(&actions, terminal->terminal(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> env_storage;
  for (const auto& [key, value] : env) env_storage.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> c_argv;
  for (auto& a : args) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  // Resolve the program with the PATH the child will see, as the shell would.
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    const char* saved = std::getenv("PATH");
    const std::string saved_copy = saved != nullptr ? saved : "";
    if (env.count("PATH") != 0) ::setenv("PATH", env["PATH"].c_str(), 1);
    if (auto found = find_on_path(program)) program = found->string();
    ::setenv("PATH", saved_copy.c_str(), 1);
  }

  ProgramResult result;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, c_argv.data(),
                               envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  if (terminal) {
    // Read until the program and everything it started have let go of the terminal, so that
    // a full terminal never stops them.
    terminal->closeTerminal();
    result.err = terminal->read();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp(out_path).value_or("");
  if (!terminal) result.err = slurp(err_path).value_or("");
  return result;
}

}  // namespace vantrel::test
