#include "base/sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/fake_host.hpp"
#include "support/root_support.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

class SandboxTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"etc", "dev", "proc", "sys", "tmp"})
      fs::create_directories(root_ / dir);
    test::Write(root_ / "etc/resolv.conf", "nameserver 127.0.0.1\n");
    test::Write(hostResolver_, "nameserver 127.0.0.53\n");
  }

  test::NoProxyEnvironment noProxies_;
  test::TempDir tmp_;
  fs::path root_ = tmp_ / "rootfs";
  fs::path hostResolver_ = tmp_ / "host/resolv.conf";
  FakeHost host_;
  RootFiles files_{host_, root_, tmp_.path()};
  Sandbox sandbox_{host_, files_, hostResolver_};
};

TEST_F(SandboxTest, RunsTheProgramInBubblewrapWithRootRights) {
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    host_.clear();
    host_.setElevation(elevation);
    const Outcome o = sandbox_.run({"chpasswd"}, OutputMode::PassThrough, "alice:pw\n");
    ASSERT_TRUE(o.ok()) << o.error().message();
    ASSERT_EQ(host_.commands().size(), 1u);
    const Command& c = host_.commands().front();
    EXPECT_EQ(c.argv(), test::Sandboxed(root_, {"chpasswd"}, elevation));
    EXPECT_EQ(c.Output, OutputMode::PassThrough);
    EXPECT_EQ(c.Input, "alice:pw\n");
  }
}

TEST_F(SandboxTest, HostResolverIsBoundOnlyWhenTheImageHasNone) {
  struct Case {
    const char* Name;
    std::function<void()> Arrange;
    bool Bound;
  };
  const std::vector<Case> cases = {
      {"the image has its own file", [] {}, false},
      {"the image has none", [&] { fs::remove(root_ / "etc/resolv.conf"); }, true},
      {"the image has a dangling link",
       [&] {
         fs::remove(root_ / "etc/resolv.conf");
         fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", root_ / "etc/resolv.conf");
       },
       false},
      {"the image's etc is a link",
       [&] {
         fs::remove_all(root_ / "etc");
         fs::create_directories(root_ / "private/etc");
         fs::create_symlink("/private/etc", root_ / "etc");
       },
       false},
      {"the host has none",
       [&] {
         fs::remove(root_ / "etc/resolv.conf");
         fs::remove(hostResolver_);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    c.Arrange();
    host_.clear();
    ASSERT_TRUE(sandbox_.run({"apt-get", "update"}).ok());
    EXPECT_EQ(host_.argvs(),
              (std::vector<Argv>{test::Sandboxed(
                  root_, {"apt-get", "update"}, Elevation::Sudo,
                  c.Bound ? std::optional<fs::path>(hostResolver_) : std::nullopt)}));
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "private");
  }
}

// bwrap makes an empty file in the tree to bind the resolver onto; it goes with the run.
TEST_F(SandboxTest, ResolverMountPointDoesNotOutliveTheRun) {
  fs::remove(root_ / "etc/resolv.conf");
  const fs::path mountPoint = root_ / "etc/resolv.conf";
  const Argv install =
      test::Sandboxed(root_, {"apt-get", "install", "-y", "vim"}, Elevation::Sudo, hostResolver_);
  struct Case {
    const char* Name;
    std::string Left;  // what the run leaves at the mount point; "-": nothing
    int Status;
    bool Removed;
  };
  const std::vector<Case> cases = {
      {"success", "", 0, true},
      {"failure", "", 100, true},
      {"nothing made", "-", 0, false},
      {"a file with content is not ours", "nameserver 10.0.0.1\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeHost fresh;
    test::CarryOutFileCommands(fresh, tmp_.path());
    FakeHost::Reply reply;
    reply.ExitStatus = c.Status;
    reply.Effect = [&](const Command&) {
      if (c.Left != "-") test::Write(mountPoint, c.Left);
    };
    fresh.on(install, reply);
    RootFiles rf(fresh, root_, tmp_.path());
    Sandbox box(fresh, rf, hostResolver_);

    const Outcome o = box.run({"apt-get", "install", "-y", "vim"});
    EXPECT_EQ(o.ok(), c.Status == 0);
    std::vector<Argv> expected = {install};
    if (c.Removed) expected.push_back({"sudo", "rm", "-f", mountPoint.string()});
    EXPECT_EQ(fresh.argvs(), expected);
    EXPECT_EQ(fs::exists(mountPoint), !c.Removed && c.Left != "-");
    fs::remove(mountPoint);
  }

  // A mount point that cannot be removed fails a run that succeeded.
  fs::remove(mountPoint);
  FakeHost stuck;
  stuck.fail({"sudo", "rm"});
  FakeHost::Reply leave;
  leave.Effect = [&](const Command&) { test::Write(mountPoint, ""); };
  stuck.on(install, leave);
  RootFiles rf(stuck, root_, tmp_.path());
  Sandbox box(stuck, rf, hostResolver_);
  const Outcome o = box.run({"apt-get", "install", "-y", "vim"});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(),
            "apt-get left /etc/resolv.conf behind: rm " + mountPoint.string() + ": exit status 1");
}

// Through a link, bwrap would make and mount its mount points wherever the link leads.
TEST_F(SandboxTest, MountPointThatIsNoDirectoryIsRefused) {
  for (const char* name : {"dev", "proc", "sys", "run", "tmp"}) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(std::string(name) + (link ? " link" : " file"));
      fs::remove_all(root_ / name);
      if (link) {
        fs::create_symlink(tmp_ / "elsewhere", root_ / name);
      } else {
        test::Write(root_ / name, "");
      }
      const Outcome o = sandbox_.run({"locale-gen"});
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message(),
                fmt::format("cannot run locale-gen in the sandbox: /{} of the root filesystem is "
                            "not a directory",
                            name));
      fs::remove(root_ / name);
    }
  }
  EXPECT_TRUE(host_.commands().empty());
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));
  // A missing one is made by bwrap inside the tree.
  EXPECT_TRUE(sandbox_.run({"locale-gen"}).ok());
}

TEST_F(SandboxTest, ProxyVariablesReachThePrograms) {
  test::ScopedEnv http("http_proxy", "http://127.0.0.1:3128");
  test::ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:3129");
  test::ScopedEnv none("NO_PROXY", "localhost");
  ASSERT_TRUE(sandbox_.run({"apt-get", "update"}).ok());
  Argv expected = test::Sandboxed(root_, {"apt-get", "update"});
  const auto dashes = std::find(expected.begin(), expected.end(), "--");
  expected.insert(dashes,
                  {"--setenv", "http_proxy", "http://127.0.0.1:3128", "--setenv", "HTTPS_PROXY",
                   "http://127.0.0.1:3129", "--setenv", "NO_PROXY", "localhost"});
  EXPECT_EQ(host_.argvs().front(), expected);
}

TEST_F(SandboxTest, FailuresSayWhichProgramCouldNotRun) {
  struct Case {
    const char* Name;
    std::function<void(FakeHost&)> Arrange;
    std::string Message;
    std::size_t Commands;
  };
  const Argv update = test::Sandboxed(root_, {"apt-get", "update"});
  const std::vector<Case> cases = {
      {"the program fails", [&](FakeHost& h) { h.fail(update, 100); }, "exit status 100", 1},
      {"bwrap is missing", [](FakeHost& h) { h.uninstall("bwrap"); },
       "cannot run apt-get in the sandbox: bwrap is not installed (Debian package bubblewrap)", 0},
      {"sudo cannot run", [](FakeHost& h) { h.uninstall("sudo"); },
       "sudo could not run: exec: \"sudo\": executable file not found in $PATH", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeHost fresh;
    c.Arrange(fresh);
    RootFiles rf(fresh, root_, tmp_.path());
    Sandbox box(fresh, rf, hostResolver_);
    const Outcome o = box.run({"apt-get", "update"});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), c.Message);
    EXPECT_EQ(fresh.commands().size(), c.Commands);
  }
}

}  // namespace
}  // namespace vantrel
