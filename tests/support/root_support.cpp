/*
 * Builds the command lines that tests expect and lets a fake host run a few file programs for
 * real. Sandboxed lays out a bwrap command and passes it through Elevated last, so that sudo ends
 * up in front of bwrap and not inside the sandbox. CarryOutFileCommands registers answers on the
 * host; each one takes the paths out of the command, checks them against the permitted directory
 * and only then hands the command to a real ProcessHost.
 */
#include "support/root_support.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

std::vector<std::string> Elevated(std::vector<std::string> argv, Elevation elevation) {
  if (elevation == Elevation::Sudo) argv.insert(argv.begin(), "sudo");
  return argv;
}

std::vector<std::string> Sandboxed(const fs::path& root, const std::vector<std::string>& args,
                                   Elevation elevation, const std::optional<fs::path>& resolver) {
  // bwrap carries out its mount options in the order given, so the bind of the tree on / has to
  // come first and the others land on top of it. --perms applies to the next operation alone: /tmp
  // gets mode 1777, /run does not.
  std::vector<std::string> argv = {
      "bwrap", "--bind", root.string(), "/",    "--dev",   "/dev", "--proc",  "/proc", "--ro-bind",
      "/sys",  "/sys",   "--tmpfs",     "/run", "--perms", "1777", "--tmpfs", "/tmp"};
  // Comes after the bind of the root, which would otherwise cover the resolver file.
  if (resolver) argv.insert(argv.end(), {"--ro-bind", resolver->string(), "/etc/resolv.conf"});
  argv.insert(argv.end(), {"--unshare-pid",
                           "--unshare-ipc",
                           "--unshare-uts",
                           "--die-with-parent",
                           "--new-session",
                           "--chdir",
                           "/",
                           "--cap-drop",
                           "ALL",
                           "--cap-add",
                           "CAP_CHOWN",
                           "--cap-add",
                           "CAP_DAC_OVERRIDE",
                           "--cap-add",
                           "CAP_FOWNER",
                           "--cap-add",
                           "CAP_FSETID",
                           "--cap-add",
                           "CAP_KILL",
                           "--cap-add",
                           "CAP_SETGID",
                           "--cap-add",
                           "CAP_SETUID",
                           "--cap-add",
                           "CAP_SETPCAP",
                           "--cap-add",
                           "CAP_SETFCAP",
                           "--cap-add",
                           "CAP_NET_RAW",
                           "--cap-add",
                           "CAP_NET_BIND_SERVICE",
                           "--cap-add",
                           "CAP_AUDIT_WRITE",
                           "--"});
  // Everything after the "--" belongs to the program, so options in `args` are not taken for
  // bwrap's own.
  argv.insert(argv.end(), args.begin(), args.end());
  return Elevated(std::move(argv), elevation);
}

NoProxyEnvironment::NoProxyEnvironment() {
  for (const char* name :
       {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) {
    // ScopedEnv cannot be copied, so the vector owns the objects through pointers; destroying them
    // brings the old values back.
    unset_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

std::vector<std::vector<std::string>> ArgvsOf(const FakeHost& host, const std::string& program) {
  std::vector<std::vector<std::string>> out;
  for (const auto& argv : host.argvs()) {
    // Looks at the first element only: a vector that starts with sudo is found under "sudo", not
    // under the program behind it.
    if (argv.front() == program) out.push_back(argv);
  }
  return out;
}

namespace {

// Compares the paths as text, after folding "." and "..", without asking the disk. With dir /t/a,
// /t/a/x/../y gives "y" and passes, /t/a/../b gives "../b" and fails, and /t/a itself gives "."
// and passes. A relative path against an absolute dir gives an empty result and fails.
bool below(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const auto rel = p.lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The arguments of a file program that name places it changes or reads.
std::vector<std::string> places(const std::vector<std::string>& argv) {
  const std::string& program = argv.front();
  std::vector<std::string> out;
  if (program == "ln") {
    out.push_back(argv.back());  // the link; its target is content
  } else {
    // chmod's first operand is the mode, not a place.
    bool modeSeen = program != "chmod";
    for (std::size_t i = 1; i < argv.size(); ++i) {
      // Options are skipped, and so is the mode after mkdir's -m, which would otherwise be taken
      // for a relative path and refused.
      if (argv[i].empty() || argv[i].front() == '-' ||
          (program == "mkdir" && argv[i - 1] == "-m")) {
        continue;
      }
      if (!modeSeen) {
        modeSeen = true;
        continue;
      }
      out.push_back(argv[i]);
    }
  }
  return out;
}

}  // namespace

void CarryOutFileCommands(FakeHost& host, const fs::path& allowed) {
  for (const char* program : {"cp", "mkdir", "chmod", "ln", "rm"}) {
    const auto respond = [allowed](const Command& command) -> Outcome {
      std::vector<std::string> argv = command.argv();
      // The real run goes without sudo, with the rights of the test process itself; dropping it
      // also puts the program's name in front, where places() looks for it.
      if (argv.front() == "sudo") argv.erase(argv.begin());
      for (const auto& place : places(argv)) {
        if (!below(place, allowed)) {
          ADD_FAILURE() << "refused to run " << Join(argv, " ") << ": " << place << " lies outside "
                        << allowed;
          return {vantrel::Fail("refused by the test"), {}};
        }
      }
      // In the C locale the programs' own words (quotes included) are the same everywhere.
      argv.insert(argv.begin(), "LC_ALL=C");
      ProcessHost real;
      return real.run("env", argv, OutputMode::Discard);
    };
    host.answer({program}, respond);
    host.answer({"sudo", program}, respond);
  }
}

}  // namespace vantrel::test
