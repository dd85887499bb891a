#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vantrel::test {

// An ordinary account made for one test, set up as a person who builds images as themselves
// has it: password-less sudo through a file of its own in /etc/sudoers.d (checked with
// `visudo -cf` before it is put in place), subordinate id ranges in /etc/subuid and
// /etc/subgid, and rootless podman with storage of its own (vfs driver, its own storage.conf).
// Everything of the account lies in one directory below /tmp, which it owns: HOME,
// XDG_RUNTIME_DIR and podman's storage. Programs run as it in the environment that a login
// gives it (PATH from /etc/login.defs), not in the test's.
//
// When the object goes away, also when a test stops half way, the account's processes are
// ended by their ids, then the sudoers file, the subordinate ranges, the account with its
// group, sudo's records of it and the directory are removed. Accounts that an earlier run could
// not remove (it was killed) are removed the same way when the next one is made.
class OrdinaryUser {
 public:
  OrdinaryUser();
  ~OrdinaryUser();
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;

  // Why such an account cannot be had here (not root, a tool missing, rootless podman
  // refused), empty when it can.
  const std::string& skip() const { return skip_; }
  // What went wrong although it should have worked, empty when nothing did.
  const std::string& failure() const { return failure_; }

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The account's own directory; everything else of it lies below.
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::filesystem::path home() const { return dir() / "home"; }

  // Runs `argv` as the account in its login environment plus `env`; `options.env` is not used.
  ProgramResult run(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {},
                    ProgramOptions options = {}) const;
  // Runs podman as the account; true when it exited with status 0.
  bool podman(const std::vector<std::string>& args, std::string* out = nullptr,
              std::string* err = nullptr, const ProgramOptions& options = {}) const;

  // The processes that run as the account now.
  std::set<pid_t> processes() const;

 private:
  std::string make();
  std::string makeAccount();
  std::string grantSudo();
  std::string setUpPodman();
  std::map<std::string, std::string> loginEnvironment() const;

  std::string skip_;
  std::string failure_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool account_ = false;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace vantrel::test
