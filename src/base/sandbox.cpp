#include "base/sandbox.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBwrap = "bwrap";

// Top-level places that get a fresh mount. Each must be a directory of the tree itself (or
// missing, then bwrap makes it there): through a link the mount point would be made, and the
// host's files reached, wherever the link points while the sandbox is being set up.
constexpr const char* kMountPoints[] = {"dev", "proc", "sys", "run", "tmp"};

// All capabilities go except these, which installing packages and managing accounts needs
// (ownership and modes of files, the setuid/setgid of apt's unprivileged helper user, file
// capabilities set by maintainer scripts). Gone with the rest are those that would let root
// leave the tree or reach past it: chroot, mount and other admin work, modules, ptrace, reboot,
// device nodes, opening files by handle, raw I/O, the host's network and clock.
constexpr const char* kKeptCapabilities[] = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FOWNER",           "CAP_FSETID",
    "CAP_KILL",    "CAP_SETGID",       "CAP_SETUID",           "CAP_SETPCAP",
    "CAP_SETFCAP", "CAP_NET_RAW",      "CAP_NET_BIND_SERVICE", "CAP_AUDIT_WRITE",
};

// sudo drops these from the environment; apt inside needs them behind a proxy.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "no_proxy",
                                           "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};

constexpr const char* kResolverInTree = "etc/resolv.conf";

// What lstat says about `path`: its mode, 0 when it does not exist, or the error.
Result<mode_t> entryType(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st.st_mode & S_IFMT;
  if (errno == ENOENT) return mode_t{0};
  return Fail(Error::system(fmt::format("lstat {}", path.string()), errno));
}

}  // namespace

Sandbox::Sandbox(Host& host, RootFiles& files, fs::path hostResolver)
    : host_(host), files_(files), hostResolver_(std::move(hostResolver)) {}

bool Sandbox::bindsResolver() const {
  struct stat st {};
  if (::stat(hostResolver_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto etc = entryType(files_.root() / "etc");
  auto resolver = entryType(files_.root() / kResolverInTree);
  // An entry of the image's own, even a dangling link, is the image's business.
  return etc && *etc == S_IFDIR && resolver && *resolver == 0;
}

Result<Command> Sandbox::prepare(const std::vector<std::string>& args, OutputMode output,
                                 std::optional<std::string> input,
                                 std::vector<std::string> secrets) const {
  if (args.empty()) return Fail("no program given to run in the sandbox");
  const std::string& program = args.front();
  for (const char* name : kMountPoints) {
    auto type = entryType(files_.root() / name);
    if (!type) return Wrap(fmt::format("cannot run {} in the sandbox", program), type.error());
    if (*type != 0 && *type != S_IFDIR) {
      return Fail("cannot run {} in the sandbox: /{} of the root filesystem is not a directory",
                  program, name);
    }
  }

  Command command;
  command.Program = kBwrap;
  command.Output = output;
  command.Input = std::move(input);
  command.Secrets = std::move(secrets);
  auto& a = command.Args;
  a = {"--bind", files_.root().string(), "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind",
       "/sys", "/sys", "--tmpfs", "/run",
       // World-writable and sticky like a real /tmp: apt's helper user checks signatures there.
       "--perms", "1777", "--tmpfs", "/tmp"};
  if (bindsResolver()) a.insert(a.end(), {"--ro-bind", hostResolver_.string(), "/etc/resolv.conf"});
  // A new session keeps the image's programs from pushing input into our terminal.
  a.insert(a.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent",
                     "--new-session", "--chdir", "/", "--cap-drop", "ALL"});
  for (const char* cap : kKeptCapabilities) a.insert(a.end(), {"--cap-add", cap});
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) {
      a.insert(a.end(), {"--setenv", name, value});
      // A proxy URL may carry a login ("http://user:password@host:port").
      if (std::string_view(value).find('@') != std::string_view::npos) {
        command.Secrets.emplace_back(value);
      }
    }
  }
  a.emplace_back("--");
  a.insert(a.end(), args.begin(), args.end());
  return command;
}

Outcome Sandbox::run(const std::vector<std::string>& args, OutputMode output,
                     std::optional<std::string> input, std::vector<std::string> secrets) {
  auto command = prepare(args, output, std::move(input), std::move(secrets));
  if (!command) return {Fail(command.error()), {}};
  if (!host_.find(kBwrap)) {
    return {Fail("cannot run {} in the sandbox: bwrap is not installed (Debian package "
                 "bubblewrap)",
                 args.front()),
            {}};
  }
  const bool resolver = bindsResolver();
  Outcome outcome = RunPrivileged(host_, std::move(*command));

  // bwrap binds the resolver onto an empty file that it creates in the tree; it must not
  // outlive the run. A file with content is someone else's and stays.
  struct stat st {};
  const fs::path mountPoint = files_.root() / kResolverInTree;
  if (resolver && ::lstat(mountPoint.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    // Also after an interruption: the tree must not keep it.
    if (auto s = files_.remove(kResolverInTree, /*release=*/true); !s && outcome.ok()) {
      outcome.Ended =
          Wrap(fmt::format("{} left /{} behind", args.front(), kResolverInTree), s.error());
    }
  }
  return outcome;
}

}  // namespace vantrel
