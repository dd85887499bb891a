#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_host.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {

// The argument vector that runs `args` in the sandbox on `root`, as the privileged runner
// starts it with `elevation`; `resolver` is the host file bound as the tree's
// /etc/resolv.conf, if any. Spelled out here once, so every test asserts the same command.
std::vector<std::string> Sandboxed(const std::filesystem::path& root,
                                   const std::vector<std::string>& args,
                                   Elevation elevation = Elevation::Sudo,
                                   const std::optional<std::filesystem::path>& resolver = {});

// `argv` as the privileged runner starts it with `elevation`.
std::vector<std::string> Elevated(std::vector<std::string> argv, Elevation elevation);

// No proxy variable of the test's environment may reach a sandbox command while this lives.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

// The argument vectors of the commands that ran `program`, in order.
std::vector<std::vector<std::string>> ArgvsOf(const FakeHost& host, const std::string& program);

// Lets the fake host really carry out the file programs of the confined file operations (cp,
// mkdir, chmod, ln, rm), with or without sudo in front, so that a test sees the argument
// vectors, what they did and how they ended (their messages in the C locale). Every path they name
// must lie below `allowed`, else the command is not run and the test fails. Rules added later take
// precedence.
void CarryOutFileCommands(FakeHost& host, const std::filesystem::path& allowed);

}  // namespace vantrel::test
