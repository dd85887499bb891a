/*
 * Checks the short label made from a command line, which names the program doing the work and not
 * the wrappers that start it.
 */
#include "base/child_output.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

TEST(ActivityLabel, NamesTheProgramBehindSudoAndChroot) {
  struct Case {
    std::vector<std::string> Argv;
    std::string Label;
  };
  // Chroot is dropped together with the root directory after it, and program names lose their
  // directories. The subcommand stays for apt-get but not for cp, whose arguments are options and
  // paths.
  const std::vector<Case> cases = {
      {{"sudo", "/usr/sbin/chroot", "/w/rootfs", "apt-get", "install", "-y"}, "apt-get install"},
      {{"/usr/sbin/chroot", "/w/rootfs", "locale-gen"}, "locale-gen"},
      {{"podman", "pull", "debian:trixie"}, "podman pull"},
      {{"ostree", "commit", "--repo=/w/repo"}, "ostree commit"},
      {{"sudo", "mkfs.ext4", "/dev/loop0p1"}, "mkfs.ext4"},
      {{"sudo", "cp", "-a", "/w/rootfs/.", "/w/mount/"}, "cp"},
      {{"/usr/bin/qemu-img", "create", "-f", "qcow2"}, "qemu-img create"},
      {{"sudo"}, "sudo"},
  };
  for (const Case& c : cases) {
    Command command;
    command.Program = c.Argv.front();
    command.Args.assign(c.Argv.begin() + 1, c.Argv.end());
    EXPECT_EQ(ActivityLabel(command), c.Label);
  }
}
}  // namespace
}  // namespace vantrel
