// The configuration operations for real: sudo, chroot, apt-get, locale-gen and the account
// tools inside a Debian trixie root filesystem made by mmdebstrap (cached in the build tree),
// with packages from the archive that the host's apt configuration names.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "packages/package_manager.hpp"
#include "support/debian_base.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using testing::HasSubstr;

// The real host, except that a proxy probe never leaves: curl is answered as if nothing
// listened anywhere.
class NoProbeHost final : public Host {
 public:
  Outcome run(const Command& command) override {
    if (command.program == "curl") return {vantrel::fail("exit status 7"), {}};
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

using test::masked;
using test::tail;

// The shared cached tarball, or why the tests cannot run here.
const test::DebianBase& base() { return test::debian_base(); }

class RealRootfs : public testing::Test {
 protected:
  void SetUp() override {
    if (!base().skip.empty()) GTEST_SKIP() << base().skip;
    fs::create_directories(root);
    auto unpacked = test::run_program({"tar", "-xf", base().tarball.string(), "-C", root.string()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    // Name resolution inside the chroot, as on the host.
    fs::copy_file("/etc/resolv.conf", root / "etc/resolv.conf",
                  fs::copy_options::overwrite_existing);
    quiet_.emplace(tmp / "output.log");
  }

  // What the test and its programs printed, shown only when it failed.
  void TearDown() override {
    if (!quiet_) return;
    quiet_.reset();
    if (HasFailure()) {
      std::cout << masked(tail(test::slurp(tmp / "output.log").value_or("")), base().mirror)
                << std::endl;
    }
  }

  test::ProgramResult inChroot(std::vector<std::string> args,
                               const std::optional<std::string>& input = std::nullopt) {
    args.insert(args.begin(), {"sudo", "/usr/sbin/chroot", root.string()});
    test::ProgramOptions options;
    options.stdin_text = input;
    return test::run_program(args, options);
  }
  std::string file(const std::string& relative) {
    return test::slurp(root / relative).value_or("<missing>");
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

  test::TempDir tmp;
  std::optional<Quiet> quiet_;
  fs::path root = tmp / "rootfs";
  NoProbeHost host;
  PackageManager pm{root.string(), tmp.path().string(), 4, host};
};

TEST_F(RealRootfs, AptInstallsAPackageFromTheHostMirror) {
  ASSERT_TRUE(pm.ConfigureSources(base().mirror, {"main"}, {}));
  EXPECT_EQ(file("etc/apt/sources.list"), "deb " + base().mirror + " trixie main\n");

  auto s = pm.InstallPackages({"hello"}, true, true);
  ASSERT_TRUE(s) << s.error().message();
  auto status = inChroot({"dpkg", "-s", "hello"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Status: install ok installed"));
  EXPECT_EQ(inChroot({"hello"}).out, "Hello, world!\n");
  bool debsLeft = false;
  for (const auto& entry : fs::directory_iterator(root / "var/cache/apt/archives")) {
    debsLeft = debsLeft || entry.path().extension() == ".deb";
  }
  EXPECT_FALSE(debsLeft) << "apt-get clean left packages in the cache";

  auto missing = pm.InstallPackages({"no-such-package-anywhere"}, false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to install packages: apt-get install failed: exit status 100: E: Unable to "
            "locate package no-such-package-anywhere");
}

TEST_F(RealRootfs, LocaleGenGeneratesTheListedLocales) {
  auto s = pm.ConfigureLocale("en_US.UTF-8", "de_DE.UTF-8", {"de_DE.UTF-8"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(file("etc/locale.gen"), "en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n");
  EXPECT_EQ(file("etc/default/locale"), "LANG=de_DE.UTF-8\n");
  const auto locales = inChroot({"locale", "-a"});
  EXPECT_THAT(locales.out, HasSubstr("en_US.utf8"));
  EXPECT_THAT(locales.out, HasSubstr("de_DE.utf8"));
  EXPECT_TRUE(fs::exists(root / "usr/lib/locale/locale-archive"));
}

TEST_F(RealRootfs, TimezoneLinksTheZoneFileEvenOverAHostileLink) {
  test::TempDir hostSide;
  const fs::path hostFile = hostSide / "timezone";
  test::write(hostFile, "host\n");
  fs::remove(root / "etc/timezone");
  fs::create_symlink(hostFile, root / "etc/timezone");
  fs::create_directories(root / hostSide.path().relative_path());

  auto s = pm.ConfigureTimezone("Europe/Berlin");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(test::slurp(hostFile), "host\n");
  EXPECT_EQ(test::slurp(root / hostFile.relative_path()), "Europe/Berlin\n");
  EXPECT_EQ(fs::read_symlink(root / "etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
}

TEST_F(RealRootfs, UsersGetTheirIdsGroupsShellAndPassword) {
  const std::string password = "e2e-Passw0rd";
  auto alice = pm.CreateUser("alice", password, "/bin/bash", {"audio", "video"}, 1500, 1500,
                             "Alice Example");
  ASSERT_TRUE(alice) << alice.error().message();
  auto bob = pm.CreateUser("bob", "", "/bin/sh", {}, 0, 0, "");
  ASSERT_TRUE(bob) << bob.error().message();

  EXPECT_EQ(entry("passwd", "alice"), "alice:x:1500:1500:Alice Example:/home/alice:/bin/bash");
  EXPECT_EQ(entry("group", "alice"), "alice:x:1500:");
  EXPECT_THAT(entry("group", "audio"), HasSubstr("alice"));
  EXPECT_THAT(entry("group", "video"), HasSubstr("alice"));
  EXPECT_TRUE(fs::is_directory(root / "home/alice"));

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
  auto check = test::run_program(
      {"perl", "-e", "print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? 'ok' : 'bad'", password, hash});
  EXPECT_EQ(check.out, "ok");

  auto again = pm.CreateUser("alice", "", "/bin/bash", {}, 0, 0, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "useradd failed: exit status 9: useradd: user 'alice' already exists");
}

// An apt-cacher-ng of our own on 127.0.0.1, stopped on every way out.
class CacheProxy {
 public:
  explicit CacheProxy(const fs::path& dir) {
    port_ = freePort();
    fs::create_directories(dir / "conf");
    fs::create_directories(dir / "cache");
    fs::create_directories(dir / "log");
    std::ofstream(dir / "conf/acng.conf")
        << "CacheDir: " << (dir / "cache").string() << "\nLogDir: " << (dir / "log").string()
        << "\nBindAddress: 127.0.0.1\nPort: " << port_
        << "\nForeGround: 1\nPidFile: " << (dir / "pid").string()
        << "\nSocketPath: " << (dir / "socket").string() << "\n";
    const std::string conf = (dir / "conf").string();
    const std::string out = (dir / "log/stdout").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {"/usr/sbin/apt-cacher-ng", "-c", conf};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CacheProxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  CacheProxy(const CacheProxy&) = delete;
  CacheProxy& operator=(const CacheProxy&) = delete;

  bool started() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // The proxy takes ports below 32768 only; find one that nothing listens on.
  static int freePort() {
    for (int port = 20000 + ::getpid() % 10000; port < 32768; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (free) return port;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(RealRootfs, AptUpdateGoesThroughTheCacheProxy) {
  if (!find_on_path("/usr/sbin/apt-cacher-ng")) GTEST_SKIP() << "apt-cacher-ng is not installed";
  test::TempDir proxyDir;
  CacheProxy proxy(proxyDir.path());
  ASSERT_TRUE(proxy.started());
  // Wait until it listens (curl exit 7: nothing there yet), then fetch once through it; its
  // upstream is the host's archive.
  const std::string viaProxy = convertToAptCacherNG(base().mirror, proxy.url());
  int answer = 7;
  for (int i = 0; i < 50 && answer == 7; ++i) {
    if (i > 0) ::usleep(100000);
    answer = test::run_program({"curl", "-sf", "-o", "/dev/null", "--max-time", "30",
                                viaProxy + "/dists/trixie/InRelease"})
                 .exit_code;
  }
  if (answer != 0) {
    GTEST_SKIP() << "the proxy cannot reach the host's archive (curl exit " << answer << ")";
  }

  test::ScopedEnv env("APT_CACHER_NG_URL", proxy.url());
  ASSERT_TRUE(pm.ConfigureSources(base().mirror, {"main"}, {}));
  EXPECT_EQ(file("etc/apt/sources.list"), "deb " + viaProxy + " trixie main\n");
  auto s = pm.updatePackageLists();
  ASSERT_TRUE(s) << s.error().message();
  // The package lists (megabytes, unlike the release file of the readiness probe) passed it.
  std::uintmax_t cached = 0;
  for (const auto& e : fs::recursive_directory_iterator(proxyDir / "cache")) {
    if (e.is_regular_file()) cached += e.file_size();
  }
  EXPECT_GT(cached, 1000000u) << "the package lists did not pass the proxy";
}

}  // namespace
}  // namespace vantrel
