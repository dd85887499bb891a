#include "base/root_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {
namespace fs = std::filesystem;

Outcome RunPrivileged(Host& host, Command command) {
  const bool viaSudo = host.elevation() == Elevation::Sudo;
  Outcome outcome = host.run(host.privileged(std::move(command)));
  if (!outcome.ok() && viaSudo && !host.find("sudo")) {
    outcome.status = wrap("sudo could not run", outcome.error());
  }
  return outcome;
}

Outcome RunPrivileged(Host& host, std::string program, std::vector<std::string> args,
                      OutputMode output) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.output = output;
  return RunPrivileged(host, std::move(command));
}

RootFiles::Staged::~Staged() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

RootFiles::Staged::Staged(Staged&& other) noexcept
    : temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  other.temp_.clear();
}

namespace {

// Absolute, so that no argument of ours can start with "-" or depend on where we were started.
fs::path absoluteNormal(const fs::path& path) {
  std::error_code ec;
  fs::path made = fs::absolute(path, ec);
  return (ec ? path : made).lexically_normal();
}

}  // namespace

RootFiles::RootFiles(Host& host, fs::path root, fs::path workDir)
    : host_(host), root_(absoluteNormal(root)), workDir_(absoluteNormal(workDir)) {}

Result<fs::path> RootFiles::Resolve(std::string_view path, LastLink last) const {
  auto resolved = confined_path(root_, path, last);
  if (!resolved) return wrap("failed to resolve path inside the root filesystem", resolved.error());
  return resolved;
}

Result<RootFiles::Staged> RootFiles::Stage(std::string_view path, std::string_view content,
                                           mode_t mode) const {
  auto target = Resolve(path);
  if (!target) return fail(target.error());
  fs::path temp = workDir_ / ("temp_" + fs::path(path).filename().string());
  // A file left from before would keep its own mode; a fresh one gets `mode`.
  ::unlink(temp.c_str());
  if (auto s = write_file(temp, content, mode); !s) {
    return wrap("failed to create temp file", s.error());
  }
  return Staged(std::move(temp), std::move(*target));
}

Status RootFiles::Install(const Staged& staged) {
  // cp would put the file inside a directory of that name instead of failing.
  struct stat st {};
  if (::stat(staged.target().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail(Error::system(fmt::format("cp {}", staged.target().string()), EISDIR));
  }
  return act("cp", {staged.temp().string(), staged.target().string()}, staged.target());
}

Status RootFiles::Write(std::string_view path, std::string_view content, mode_t mode) {
  auto staged = Stage(path, content, mode);
  if (!staged) return fail(staged.error());
  return Install(*staged);
}

Status RootFiles::MakeDirs(std::string_view path, mode_t mode) {
  auto dir = Resolve(path);
  if (!dir) return fail(dir.error());
  return act("mkdir", {"-p", "-m", fmt::format("{:o}", mode), dir->string()}, *dir);
}

Status RootFiles::ChangeMode(std::string_view path, mode_t mode) {
  auto target = Resolve(path);
  if (!target) return fail(target.error());
  return act("chmod", {fmt::format("{:o}", mode), target->string()}, *target);
}

Status RootFiles::Symlink(std::string_view target, std::string_view linkPath) {
  auto link = Resolve(linkPath, LastLink::Keep);
  if (!link) return fail(link.error());
  std::vector<std::string> args = {"-s"};
  // A target that looks like an option must still reach ln as the link's content.
  if (!target.empty() && target.front() == '-') args.emplace_back("--");
  args.emplace_back(target);
  args.push_back(link->string());
  return act("ln", std::move(args), *link);
}

Status RootFiles::Remove(std::string_view path, bool release) {
  auto target = Resolve(path, LastLink::Keep);
  if (!target) return fail(target.error());
  return act("rm", {"-f", target->string()}, *target, release);
}

Status RootFiles::act(std::string program, std::vector<std::string> args, const fs::path& place,
                      bool release) {
  const std::string what = fmt::format("{} {}", program, place.string());
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.output = OutputMode::Discard;
  command.release = release;
  if (Outcome o = RunPrivileged(host_, std::move(command)); !o.ok()) {
    return wrap(what, o.error());
  }
  return ok();
}

}  // namespace vantrel
