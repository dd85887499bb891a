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
    for (const char* dir : {"etc", "dev", "proc", "sys", "tmp"}) fs::create_directories(root / dir);
    test::write(root / "etc/resolv.conf", "nameserver 127.0.0.1\n");
    test::write(hostResolver, "nameserver 127.0.0.53\n");
  }

  test::NoProxyEnvironment noProxies;
  test::TempDir tmp;
  fs::path root = tmp / "rootfs";
  fs::path hostResolver = tmp / "host/resolv.conf";
  FakeHost host;
  RootFiles files{host, root, tmp.path()};
  Sandbox sandbox{host, files, hostResolver};
};

TEST_F(SandboxTest, RunsTheProgramInBubblewrapWithRootRights) {
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    host.clear();
    host.setElevation(elevation);
    const Outcome o = sandbox.Run({"chpasswd"}, OutputMode::PassThrough, "alice:pw\n");
    ASSERT_TRUE(o.ok()) << o.error().message();
    ASSERT_EQ(host.commands().size(), 1u);
    const Command& c = host.commands().front();
    EXPECT_EQ(c.argv(), test::sandboxed(root, {"chpasswd"}, elevation));
    EXPECT_EQ(c.output, OutputMode::PassThrough);
    EXPECT_EQ(c.input, "alice:pw\n");
  }
}

TEST_F(SandboxTest, HostResolverIsBoundOnlyWhenTheImageHasNone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool bound;
  };
  const std::vector<Case> cases = {
      {"the image has its own file", [] {}, false},
      {"the image has none", [&] { fs::remove(root / "etc/resolv.conf"); }, true},
      {"the image has a dangling link",
       [&] {
         fs::remove(root / "etc/resolv.conf");
         fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", root / "etc/resolv.conf");
       },
       false},
      {"the image's etc is a link",
       [&] {
         fs::remove_all(root / "etc");
         fs::create_directories(root / "private/etc");
         fs::create_symlink("/private/etc", root / "etc");
       },
       false},
      {"the host has none",
       [&] {
         fs::remove(root / "etc/resolv.conf");
         fs::remove(hostResolver);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    host.clear();
    ASSERT_TRUE(sandbox.Run({"apt-get", "update"}).ok());
    EXPECT_EQ(host.argvs(), (std::vector<Argv>{test::sandboxed(
                                root, {"apt-get", "update"}, Elevation::Sudo,
                                c.bound ? std::optional<fs::path>(hostResolver) : std::nullopt)}));
    fs::remove_all(root / "etc");
    fs::remove_all(root / "private");
  }
}

// bwrap makes an empty file in the tree to bind the resolver onto; it goes with the run.
TEST_F(SandboxTest, ResolverMountPointDoesNotOutliveTheRun) {
  fs::remove(root / "etc/resolv.conf");
  const fs::path mountPoint = root / "etc/resolv.conf";
  const Argv install =
      test::sandboxed(root, {"apt-get", "install", "-y", "vim"}, Elevation::Sudo, hostResolver);
  struct Case {
    const char* name;
    std::string left;  // what the run leaves at the mount point; "-": nothing
    int status;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"success", "", 0, true},
      {"failure", "", 100, true},
      {"nothing made", "-", 0, false},
      {"a file with content is not ours", "nameserver 10.0.0.1\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    test::carry_out_file_commands(fresh, tmp.path());
    FakeHost::Reply reply;
    reply.exit_status = c.status;
    reply.effect = [&](const Command&) {
      if (c.left != "-") test::write(mountPoint, c.left);
    };
    fresh.on(install, reply);
    RootFiles rf(fresh, root, tmp.path());
    Sandbox box(fresh, rf, hostResolver);

    const Outcome o = box.Run({"apt-get", "install", "-y", "vim"});
    EXPECT_EQ(o.ok(), c.status == 0);
    std::vector<Argv> expected = {install};
    if (c.removed) expected.push_back({"sudo", "rm", "-f", mountPoint.string()});
    EXPECT_EQ(fresh.argvs(), expected);
    EXPECT_EQ(fs::exists(mountPoint), !c.removed && c.left != "-");
    fs::remove(mountPoint);
  }

  // A mount point that cannot be removed fails a run that succeeded.
  fs::remove(mountPoint);
  FakeHost stuck;
  stuck.fail({"sudo", "rm"});
  FakeHost::Reply leave;
  leave.effect = [&](const Command&) { test::write(mountPoint, ""); };
  stuck.on(install, leave);
  RootFiles rf(stuck, root, tmp.path());
  Sandbox box(stuck, rf, hostResolver);
  const Outcome o = box.Run({"apt-get", "install", "-y", "vim"});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(),
            "apt-get left /etc/resolv.conf behind: rm " + mountPoint.string() + ": exit status 1");
}

// Through a link, bwrap would make and mount its mount points wherever the link leads.
TEST_F(SandboxTest, MountPointThatIsNoDirectoryIsRefused) {
  for (const char* name : {"dev", "proc", "sys", "run", "tmp"}) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(std::string(name) + (link ? " link" : " file"));
      fs::remove_all(root / name);
      if (link) {
        fs::create_symlink(tmp / "elsewhere", root / name);
      } else {
        test::write(root / name, "");
      }
      const Outcome o = sandbox.Run({"locale-gen"});
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message(),
                fmt::format("cannot run locale-gen in the sandbox: /{} of the root filesystem is "
                            "not a directory",
                            name));
      fs::remove(root / name);
    }
  }
  EXPECT_TRUE(host.commands().empty());
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  // A missing one is made by bwrap inside the tree.
  EXPECT_TRUE(sandbox.Run({"locale-gen"}).ok());
}

TEST_F(SandboxTest, ProxyVariablesReachThePrograms) {
  test::ScopedEnv http("http_proxy", "http://127.0.0.1:3128");
  test::ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:3129");
  test::ScopedEnv none("NO_PROXY", "localhost");
  ASSERT_TRUE(sandbox.Run({"apt-get", "update"}).ok());
  Argv expected = test::sandboxed(root, {"apt-get", "update"});
  const auto dashes = std::find(expected.begin(), expected.end(), "--");
  expected.insert(dashes,
                  {"--setenv", "http_proxy", "http://127.0.0.1:3128", "--setenv", "HTTPS_PROXY",
                   "http://127.0.0.1:3129", "--setenv", "NO_PROXY", "localhost"});
  EXPECT_EQ(host.argvs().front(), expected);
}

TEST_F(SandboxTest, FailuresSayWhichProgramCouldNotRun) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> arrange;
    std::string message;
    std::size_t commands;
  };
  const Argv update = test::sandboxed(root, {"apt-get", "update"});
  const std::vector<Case> cases = {
      {"the program fails", [&](FakeHost& h) { h.fail(update, 100); }, "exit status 100", 1},
      {"bwrap is missing", [](FakeHost& h) { h.uninstall("bwrap"); },
       "cannot run apt-get in the sandbox: bwrap is not installed (Debian package bubblewrap)", 0},
      {"sudo cannot run", [](FakeHost& h) { h.uninstall("sudo"); },
       "sudo could not run: exec: \"sudo\": executable file not found in $PATH", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    c.arrange(fresh);
    RootFiles rf(fresh, root, tmp.path());
    Sandbox box(fresh, rf, hostResolver);
    const Outcome o = box.Run({"apt-get", "update"});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), c.message);
    EXPECT_EQ(fresh.commands().size(), c.commands);
  }
}

}  // namespace
}  // namespace vantrel
