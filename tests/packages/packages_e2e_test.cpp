// The configuration operations for real: sudo, bubblewrap, apt-get, locale-gen and the account
// tools inside a Debian trixie root filesystem made by mmdebstrap (cached in the build tree),
// with packages from the archive that the host's apt configuration names. The tree has no
// etc/resolv.conf, as an exported container image has none.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "base/sandbox.hpp"
#include "base/text.hpp"
#include "packages/package_manager.hpp"
#include "support/cache_proxy.hpp"
#include "support/debian_base.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using testing::HasSubstr;

// The real host, except that a proxy probe never leaves: curl is answered as if nothing
// listened anywhere.
class NoProbeHost final : public Host {
 public:
  Outcome run(const Command& command) override {
    if (command.Program == "curl") return {vantrel::Fail("exit status 7"), {}};
    return real_.run(command);
  }
  std::optional<fs::path> find(const std::string& program) override { return real_.find(program); }
  using Host::run;

 private:
  ProcessHost real_;
};

// Sends this process's standard output and error, and so those of the programs it runs (apt
// names the archive in every line it fetches), to a file while it lives.
class Quiet {
 public:
  explicit Quiet(const fs::path& file) {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ::dup(1);
    err_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~Quiet() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int out_ = -1;
  int err_ = -1;
};

using test::Masked;
using test::Tail;

// The shared cached tarball, or why the tests cannot run here.
const test::DebianBase& base() { return test::SharedDebianBase(); }

class RealRootfs : public testing::Test {
 protected:
  void SetUp() override {
    if (!base().Skip.empty()) GTEST_SKIP() << base().Skip;
    fs::create_directories(root_);
    auto unpacked = test::RunProgram({"tar", "-xf", base().Tarball.string(), "-C", root_.string()});
    ASSERT_EQ(unpacked.ExitCode, 0) << unpacked.Err;
    fs::remove(root_ / "etc/resolv.conf");
    quiet_.emplace(tmp_ / "output.log");
  }

  // What the test and its programs printed, shown only when it failed.
  void TearDown() override {
    if (!quiet_) return;
    quiet_.reset();
    if (HasFailure()) {
      std::cout << Masked(Tail(test::Slurp(tmp_ / "output.log").value_or("")), base().Mirror)
                << std::endl;
    }
  }

  // For looking at the result only; the code under test never uses a plain chroot.
  test::ProgramResult inChroot(std::vector<std::string> args,
                               const std::optional<std::string>& input = std::nullopt) {
    args.insert(args.begin(), {"sudo", "/usr/sbin/chroot", root_.string()});
    test::ProgramOptions options;
    options.StdinText = input;
    return test::RunProgram(args, options);
  }
  std::string file(const std::string& relative) {
    return test::Slurp(root_ / relative).value_or("<missing>");
  }
  // The line of `database` (passwd, group, shadow) for `name`.
  std::string entry(const std::string& database, const std::string& name) {
    std::istringstream lines(file("etc/" + database));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(name + ":", 0) == 0) return line;
    }
    return "";
  }
  // Its fields, split at ":".
  std::vector<std::string> fields(const std::string& database, const std::string& name) {
    std::vector<std::string> out;
    std::istringstream parts(entry(database, name));
    for (std::string part; std::getline(parts, part, ':');) out.push_back(part);
    return out;
  }

  test::TempDir tmp_;
  std::optional<Quiet> quiet_;
  fs::path root_ = tmp_ / "rootfs";
  NoProbeHost host_;
  PackageManager pm_{root_.string(), tmp_.path().string(), 4, host_};
};

TEST_F(RealRootfs, AptInstallsAPackageFromTheHostMirror) {
  ASSERT_TRUE(pm_.ConfigureSources(base().Mirror, {"main"}, {}, ""));
  EXPECT_EQ(file("etc/apt/sources.list"), "deb " + base().Mirror + " trixie main\n");

  auto s = pm_.InstallPackages({"hello"}, true, true);
  ASSERT_TRUE(s) << s.error().message();
  auto status = inChroot({"dpkg", "-s", "hello"});
  EXPECT_EQ(status.ExitCode, 0) << status.Err;
  EXPECT_THAT(status.Out, HasSubstr("Status: install ok installed"));
  EXPECT_EQ(inChroot({"hello"}).Out, "Hello, world!\n");
  bool debsLeft = false;
  for (const auto& entry : fs::directory_iterator(root_ / "var/cache/apt/archives")) {
    debsLeft = debsLeft || entry.path().extension() == ".deb";
  }
  EXPECT_FALSE(debsLeft) << "apt-get clean left packages in the cache";
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "etc/resolv.conf")))
      << "the resolver's mount point was left in the tree";

  auto missing = pm_.InstallPackages({"no-such-package-anywhere"}, false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to install packages: apt-get install failed: exit status 100: E: Unable to "
            "locate package no-such-package-anywhere");
}

TEST_F(RealRootfs, LocaleGenGeneratesTheListedLocales) {
  auto s = pm_.ConfigureLocale("en_US.UTF-8", "de_DE.UTF-8", {"de_DE.UTF-8"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(file("etc/locale.gen"), "en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n");
  EXPECT_EQ(file("etc/default/locale"), "LANG=de_DE.UTF-8\n");
  const auto locales = inChroot({"locale", "-a"});
  EXPECT_THAT(locales.Out, HasSubstr("en_US.utf8"));
  EXPECT_THAT(locales.Out, HasSubstr("de_DE.utf8"));
  EXPECT_TRUE(fs::exists(root_ / "usr/lib/locale/locale-archive"));
}

// The host's resolver configuration is what apt inside sees, and only while it runs.
TEST_F(RealRootfs, ResolverIsBoundOnlyForTheRun) {
  if (!fs::is_regular_file("/etc/resolv.conf")) GTEST_SKIP() << "the host has no /etc/resolv.conf";
  const auto hostResolver = test::Slurp("/etc/resolv.conf");
  for (const Elevation elevation : {Elevation::Sudo, Elevation::Direct}) {
    SCOPED_TRACE(elevation == Elevation::Sudo ? "sudo" : "direct");
    host_.setElevation(elevation);
    Sandbox sandbox(host_, pm_.files());
    const Outcome seen = sandbox.run({"cat", "/etc/resolv.conf"}, OutputMode::CaptureStdout);
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    EXPECT_EQ(seen.Output, hostResolver);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "etc/resolv.conf")));
  }
  // An image's own file is what its programs see.
  test::Write(root_ / "etc/resolv.conf", "nameserver 127.0.0.1\n");
  Sandbox sandbox(host_, pm_.files());
  EXPECT_EQ(sandbox.run({"cat", "/etc/resolv.conf"}, OutputMode::CaptureStdout).Output,
            "nameserver 127.0.0.1\n");
  EXPECT_EQ(file("etc/resolv.conf"), "nameserver 127.0.0.1\n");
}

// What a program of the image has inside: its own processes only, and none of the
// capabilities that would let it leave or reach past the tree, nor a way to regain them.
TEST_F(RealRootfs, ImageProgramsLackTheMeansToLeave) {
  Sandbox sandbox(host_, pm_.files());
  const Outcome status = sandbox.run({"cat", "/proc/self/status"}, OutputMode::CaptureStdout);
  ASSERT_TRUE(status.ok()) << status.error().message();
  std::map<std::string, std::string> fields;
  std::istringstream lines(status.Output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos)
      fields[line.substr(0, colon)] = std::string(Trim(line.substr(colon + 1)));
  }
  EXPECT_EQ(fields["NoNewPrivs"], "1");
  EXPECT_LE(std::stoi(fields["Pid"]), 3) << "not in a PID namespace of its own";
  const std::uint64_t effective = std::stoull(fields["CapEff"], nullptr, 16);
  const std::uint64_t permitted = std::stoull(fields["CapPrm"], nullptr, 16);
  struct Cap {
    const char* Name;
    int Bit;
  };
  for (const Cap cap :
       {Cap{"CAP_DAC_READ_SEARCH", 2}, Cap{"CAP_NET_ADMIN", 12}, Cap{"CAP_SYS_MODULE", 16},
        Cap{"CAP_SYS_RAWIO", 17}, Cap{"CAP_SYS_CHROOT", 18}, Cap{"CAP_SYS_PTRACE", 19},
        Cap{"CAP_SYS_ADMIN", 21}, Cap{"CAP_SYS_BOOT", 22}, Cap{"CAP_SYS_TIME", 25},
        Cap{"CAP_MKNOD", 27}}) {
    EXPECT_EQ((effective | permitted) >> cap.Bit & 1u, 0u) << cap.Name << " is still there";
  }
  EXPECT_EQ(effective & 0x3u, 0x3u) << "CAP_CHOWN and CAP_DAC_OVERRIDE are gone";

  const Outcome processes = sandbox.run({"ls", "/proc"}, OutputMode::CaptureStdout);
  std::size_t pids = 0;
  for (const auto& entry : SplitFields(processes.Output)) {
    pids += entry.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
  }
  EXPECT_LE(pids, 3u) << processes.Output;
}

// The classic way out of a chroot, tried by a program of the image: a plain chroot lets it
// write onto the host; the sandbox does not.
TEST_F(RealRootfs, ChrootEscapeStaysInsideTheSandbox) {
  test::TempDir hostSide;
  const fs::path escaped = hostSide / "escaped";
  fs::copy_file(CHROOT_ESCAPE_BINARY, root_ / "usr/sbin/locale-gen",
                fs::copy_options::overwrite_existing);
  fs::permissions(root_ / "usr/sbin/locale-gen", fs::perms(0755));
  test::Write(root_ / "escape-target", escaped.string() + "\n");

  auto s = pm_.ConfigureLocale("en_US.UTF-8", "en_US.UTF-8", {});
  ASSERT_FALSE(s);
  // chroot was refused, and the program's own words say so.
  EXPECT_EQ(s.error().message(),
            "locale-gen failed: exit status 4: chroot /escape-dir: Operation not permitted");
  EXPECT_FALSE(fs::exists(escaped));
  EXPECT_FALSE(fs::exists(root_ / escaped.relative_path()));

  const auto plain = test::RunProgram({"/usr/sbin/chroot", root_.string(), "/usr/sbin/locale-gen"});
  EXPECT_EQ(plain.ExitCode, 0) << plain.Err;
  EXPECT_EQ(test::Slurp(escaped), "escaped\n") << "the planted program cannot escape at all";
}

TEST_F(RealRootfs, TimezoneLinksTheZoneFileEvenOverAHostileLink) {
  test::TempDir hostSide;
  const fs::path hostFile = hostSide / "timezone";
  test::Write(hostFile, "host\n");
  fs::remove(root_ / "etc/timezone");
  fs::create_symlink(hostFile, root_ / "etc/timezone");
  fs::create_directories(root_ / hostSide.path().relative_path());

  auto s = pm_.ConfigureTimezone("Europe/Berlin");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(test::Slurp(hostFile), "host\n");
  EXPECT_EQ(test::Slurp(root_ / hostFile.relative_path()), "Europe/Berlin\n");
  EXPECT_EQ(fs::read_symlink(root_ / "etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
}

TEST_F(RealRootfs, UsersGetTheirIdsGroupsShellAndPassword) {
  const std::string password = "e2e-Passw0rd";
  auto alice = pm_.CreateUser("alice", password, "/bin/bash", {"audio", "video"}, 1500, 1500,
                              "Alice Example");
  ASSERT_TRUE(alice) << alice.error().message();
  auto bob = pm_.CreateUser("bob", "", "/bin/sh", {}, 0, 0, "");
  ASSERT_TRUE(bob) << bob.error().message();

  EXPECT_EQ(entry("passwd", "alice"), "alice:x:1500:1500:Alice Example:/home/alice:/bin/bash");
  EXPECT_EQ(entry("group", "alice"), "alice:x:1500:");
  EXPECT_THAT(entry("group", "audio"), HasSubstr("alice"));
  EXPECT_THAT(entry("group", "video"), HasSubstr("alice"));
  EXPECT_TRUE(fs::is_directory(root_ / "home/alice"));

  // Without ids useradd picks a free uid and makes bob's own group.
  const auto bobAccount = fields("passwd", "bob");
  const auto bobGroup = fields("group", "bob");
  ASSERT_EQ(bobAccount.size(), 7u);
  ASSERT_EQ(bobGroup.size(), 3u);  // name, password, gid; no members
  EXPECT_GE(std::stoi(bobAccount[2]), 1000);
  EXPECT_EQ(bobAccount[3], bobGroup[2]);
  EXPECT_EQ(bobAccount[6], "/bin/sh");

  // The stored hash verifies against the password (perl's crypt is the system's crypt(3)).
  const auto shadow = fields("shadow", "alice");
  ASSERT_GE(shadow.size(), 2u);
  const std::string hash = shadow[1];
  ASSERT_EQ(hash.front(), '$') << "no password hash for alice";
  auto check = test::RunProgram(
      {"perl", "-e", "print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? 'ok' : 'bad'", password, hash});
  EXPECT_EQ(check.Out, "ok");

  auto again = pm_.CreateUser("alice", "", "/bin/bash", {}, 0, 0, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "useradd failed: exit status 9: useradd: user 'alice' already exists");
}

TEST_F(RealRootfs, AptUpdateGoesThroughTheCacheProxy) {
  test::TempDir proxyDir;
  test::CacheProxy proxy(proxyDir.path());
  if (const std::string why = proxy.serve(base().Mirror); !why.empty()) GTEST_SKIP() << why;

  const std::string viaProxy = convertToAptCacherNG(base().Mirror, proxy.url());
  const std::string proxyUrl = proxy.url();
  ASSERT_TRUE(pm_.ConfigureSources(base().Mirror, {"main"}, {}, proxyUrl));
  EXPECT_EQ(file("etc/apt/sources.list"), "deb " + viaProxy + " trixie main\n");
  auto s = pm_.updatePackageLists();
  ASSERT_TRUE(s) << s.error().message();
  // The package lists (megabytes, unlike the release file of the readiness probe) passed it.
  EXPECT_GT(proxy.cachedBytes(), 1000000u) << "the package lists did not pass the proxy";
}

}  // namespace
}  // namespace vantrel
