/*
 * Changes files below a root directory by running cp, mkdir, chmod, ln and rm with the host's
 * privileges. A path is first resolved against the root, and act then runs the tool and names the
 * place in any error. File content takes two steps: stage writes it to a temporary file in the
 * work directory without elevation, and install copies that file to its target.
 */
#include "base/root_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {
namespace fs = std::filesystem;

Outcome RunPrivileged(Host& host, Command command) {
  const bool viaSudo = host.elevation() == Elevation::Sudo;
  Outcome outcome = host.run(host.privileged(std::move(command)));
  // sudo is looked up only after a failure, so that a missing sudo is told apart from a command
  // that ran and failed.
  if (!outcome.ok() && viaSudo && !host.find("sudo")) {
    outcome.Ended = Wrap("sudo could not run", outcome.error());
  }
  return outcome;
}

Outcome RunPrivileged(Host& host, std::string program, std::vector<std::string> args,
                      OutputMode output) {
  Command command;
  command.Program = std::move(program);
  command.Args = std::move(args);
  command.Output = output;
  return RunPrivileged(host, std::move(command));
}

// An empty temp_ means that this object owns no file.
RootFiles::Staged::~Staged() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

RootFiles::Staged::Staged(Staged&& other) noexcept
    : temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  // A moved-from path has an unspecified value; without the clear, the old object could delete the
  // file that the new one now owns.
  other.temp_.clear();
}

namespace {

// Absolute, so that no argument of ours can start with "-" or depend on where we were started.
fs::path absoluteNormal(const fs::path& path) {
  std::error_code ec;
  fs::path made = fs::absolute(path, ec);
  // Normalizing is textual and follows no links: "out/../root" started from /work becomes
  // /work/root. If the current directory can't be read, the path is used as given.
  return (ec ? path : made).lexically_normal();
}

}  // namespace

RootFiles::RootFiles(Host& host, const fs::path& root, const fs::path& workDir)
    : host_(host), root_(absoluteNormal(root)), workDir_(absoluteNormal(workDir)) {}

Result<fs::path> RootFiles::resolve(std::string_view path, LastLink last) const {
  auto resolved = ConfinedPath(root_, path, last);
  if (!resolved) return Wrap("failed to resolve path inside the root filesystem", resolved.error());
  return resolved;
}

Result<RootFiles::Staged> RootFiles::stage(std::string_view path, std::string_view content,
                                           mode_t mode) const {
  auto target = resolve(path);
  if (!target) return Fail(target.error());
  // Only the last name is used, so etc/hosts becomes temp_hosts. Two staged files of the same name
  // would share this path, so the first must be installed and gone before the second is staged.
  fs::path temp = workDir_ / ("temp_" + fs::path(path).filename().string());
  // A file left from before would keep its own mode; a fresh one gets `mode`.
  ::unlink(temp.c_str());
  if (auto s = WriteFile(temp, content, mode); !s) {
    return Wrap("failed to create temp file", s.error());
  }
  return Staged(std::move(temp), std::move(*target));
}

Status RootFiles::install(const Staged& staged) {
  // cp would put the file inside a directory of that name instead of failing.
  struct stat st {};
  // stat follows links, so a link to a directory is refused too. A target that doesn't exist yet
  // fails the stat and goes on to cp.
  if (::stat(staged.target().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(Error::system(fmt::format("cp {}", staged.target().string()), EISDIR));
  }
  // cp gives a new target the temporary file's mode, less the umask; an existing target keeps its
  // own mode.
  return act("cp", {staged.temp().string(), staged.target().string()}, staged.target());
}

Status RootFiles::write(std::string_view path, std::string_view content, mode_t mode) {
  auto staged = stage(path, content, mode);
  if (!staged) return Fail(staged.error());
  // The temporary file lives until staged goes out of scope, after cp has ended, and is removed
  // whether or not the copy worked.
  return install(*staged);
}

Status RootFiles::makeDirs(std::string_view path, mode_t mode) {
  auto dir = resolve(path);
  if (!dir) return Fail(dir.error());
  // The mode is passed in octal digits, 0755 as "755". With -p an existing directory is no error
  // and keeps its mode, and -m applies to the last directory, not to parents made on the way.
  return act("mkdir", {"-p", "-m", fmt::format("{:o}", mode), dir->string()}, *dir);
}

Status RootFiles::changeMode(std::string_view path, mode_t mode) {
  auto target = resolve(path);
  if (!target) return Fail(target.error());
  return act("chmod", {fmt::format("{:o}", mode), target->string()}, *target);
}

Status RootFiles::symlink(std::string_view target, std::string_view linkPath) {
  auto link = resolve(linkPath, LastLink::Keep);
  if (!link) return Fail(link.error());
  std::vector<std::string> args = {"-s"};
  // A target that looks like an option must still reach ln as the link's content.
  if (!target.empty() && target.front() == '-') args.emplace_back("--");
  args.emplace_back(target);
  args.push_back(link->string());
  return act("ln", std::move(args), *link);
}

Status RootFiles::remove(std::string_view path, bool release) {
  // The link itself is to be removed, so the last component isn't followed to what it points at.
  auto target = resolve(path, LastLink::Keep);
  if (!target) return Fail(target.error());
  // With -f a missing file counts as success; without -r a directory is an error.
  return act("rm", {"-f", target->string()}, *target, release);
}

Status RootFiles::act(std::string program, std::vector<std::string> args, const fs::path& place,
                      bool release) {
  // Built before program is moved into the command below.
  const std::string what = fmt::format("{} {}", program, place.string());
  Command command;
  command.Program = std::move(program);
  command.Args = std::move(args);
  command.Output = OutputMode::Discard;
  // A release step still runs after an interruption, when the process host refuses other commands.
  command.Release = release;
  if (Outcome o = RunPrivileged(host_, std::move(command)); !o.ok()) {
    return Wrap(what, o.error());
  }
  return Ok();
}

}  // namespace vantrel
