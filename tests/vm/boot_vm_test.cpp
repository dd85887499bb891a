/*
 * Checks the console matcher, the disk format detection, the QEMU command line and the OVMF lookup
 * directly, then drives the built vantrel binary through its boot command. For those runs a shell
 * script with QEMU's name, placed first on PATH, plays the console and leaves what it was given in
 * the fixture's temporary directory. The tests read that back once the command has returned, so
 * qemu() has to install the script before boot() is called.
 */
#include "vm/boot_vm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace vantrel::vm {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;

using Kind = ConsoleStep::Kind;

// With the colour sequences ESC[1;32m and ESC[0m taken out, the three feeds read "debian login:",
// so neither a split word nor a split sequence may hide the match.
TEST(ConsoleText, MatchesAcrossPiecesRedrawsAndColours) {
  ConsoleText text;
  text.feed("deb");
  text.feed("ian lo\x1b[1;3");  // an escape sequence cut in two
  text.feed("2mgin\x1b[0m:\r");
  EXPECT_TRUE(text.consume("login:"));
  // Matched output is used up: the same text must come again.
  EXPECT_FALSE(text.consume("login:"));
  text.feed("Password: ");
  EXPECT_FALSE(text.consume("login:"));
  EXPECT_TRUE(text.consume("Password:"));
  // recently() still finds text that consume() has used up, even after a later match.
  EXPECT_TRUE(text.recently("login:"));
}

TEST(DiskFormat, ReadsTheFormatFromTheFirstBytes) {
  TempDir tmp;
  struct Case {
    std::string Bytes;
    std::string Format;
  };
  // The explicit length 8 keeps the NUL bytes of the qcow2 header, while the vmdk literal ends at
  // its first NUL and puts five bytes in the file. The vdi signature follows 64 filler bytes, at
  // offset 0x40. Zeros and an empty file both count as raw.
  const std::vector<Case> cases = {
      {std::string("QFI\xfb\0\0\0\3", 8), "qcow2"},
      {"KDMV\1\0\0\0", "vmdk"},
      {std::string(0x40, '<') + std::string("\x7f\x10\xda\xbe", 4), "vdi"},
      {std::string(512, '\0'), "raw"},
      {"", "raw"},
  };
  for (const auto& c : cases) {
    test::Write(tmp / "disk", c.Bytes);
    EXPECT_EQ(DiskFormat(tmp / "disk").value(), c.Format) << c.Format;
  }
  // A file that cannot be read is an error, not a raw disk.
  EXPECT_FALSE(DiskFormat(tmp / "missing"));
}

TEST(QemuArgs, SnapshotDiskNoNetworkSerialConsoleAndFirmware) {
  BootOptions options;
  options.Image = "/images/a,b.img";
  const auto bios = QemuArgs(options, Accel::Tcg, "raw", nullptr, {});
  const std::vector<std::string> expected = {
      "-machine", "q35", "-accel", "tcg", "-m", "1024", "-smp", "1", "-nodefaults",
      "-no-user-config", "-display", "none", "-no-reboot", "-nic", "none", "-serial", "stdio",
      // The comma is doubled: a file name cannot add drive options of its own.
      "-drive", "file=/images/a,,b.img,format=raw,if=virtio,snapshot=on"};
  EXPECT_EQ(bios, expected);

  options.Uefi = true;
  const Firmware ovmf{"/fw/CODE.fd", "/fw/VARS.fd"};
  const auto uefi = QemuArgs(options, Accel::Kvm, "qcow2", &ovmf, "/tmp/vars");
  // KVM adds "-cpu host" and UEFI adds two pflash drives, six arguments at the end. The code drive
  // is read-only; the variable drive is writable and uses the path passed in, not the Vars file of
  // the firmware.
  std::vector<std::string> tail(uefi.end() - 6, uefi.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"-cpu", "host", "-drive",
                                      "if=pflash,format=raw,unit=0,readonly=on,file=/fw/CODE.fd",
                                      "-drive", "if=pflash,format=raw,unit=1,file=/tmp/vars"}));
  EXPECT_EQ(uefi[3], "kvm");
}

TEST(FindOvmf, PrefersTheFourMegabyteLayout) {
  TempDir tmp;
  EXPECT_FALSE(FindOvmf(tmp.path()));
  test::Write(tmp / "OVMF_CODE.fd", "c");
  test::Write(tmp / "OVMF_VARS.fd", "v");
  EXPECT_EQ(FindOvmf(tmp.path())->Code, tmp / "OVMF_CODE.fd");
  // Both pairs exist from here on, so the next check shows a preference and not just what happens
  // to be there.
  test::Write(tmp / "OVMF_CODE_4M.fd", "c");
  test::Write(tmp / "OVMF_VARS_4M.fd", "v");
  EXPECT_EQ(FindOvmf(tmp.path())->Vars, tmp / "OVMF_VARS_4M.fd");
}

// `vantrel boot` against a QEMU stand-in: a script that plays a console and records its pid,
// so the test can tell that it was stopped.
class BootCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    test::Write(tmp_ / "disk.img", std::string(4096, '\0'));
  }

  // A call with -bios exits 1 before anything is recorded, so the probe leaves no pid or argv
  // behind and the boot falls back to software emulation. Console scripts end in "exec sleep"
  // because exec keeps the process id, so the pid written from $$ is still the one to watch.
  void qemu(const std::string& console) {
    test::WriteStub(tmp_ / "bin", "qemu-system-x86_64",
                    "for a in \"$@\"; do [ \"$a\" = -bios ] && exit 1; done\n"  // the KVM probe
                    "echo $$ > " +
                        (tmp_ / "pid").string() +
                        "\n"
                        "printf '%s\\n' \"$@\" > " +
                        (tmp_ / "argv").string() + "\n" + console);
  }

  // Options go between the subcommand and the image: {"--timeout", "1"} becomes "vantrel boot
  // --timeout 1 <disk.img>".
  test::ProgramResult boot(std::vector<std::string> args) {
    args.insert(args.begin(), {VANTREL_BINARY, "boot"});
    args.push_back((tmp_ / "disk.img").string());
    test::ProgramOptions options;
    options.Env["PATH"] = (tmp_ / "bin").string() + ":/usr/bin:/bin";
    return test::RunProgram(args, options);
  }

  // Whether the stand-in is still running once the command has returned.
  bool stillRunning() {
    const auto pid = test::Slurp(tmp_ / "pid");
    if (!pid) return false;
    // Signal 0 delivers nothing and only tests that the pid exists. A killed child that nobody has
    // waited for still exists, so the command must reap QEMU as well as stop it.
    return ::kill(std::stoi(*pid), 0) == 0;
  }

  std::vector<std::string> argv() {
    std::vector<std::string> lines;
    std::ifstream in(tmp_ / "argv");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir tmp_;
};

TEST_F(BootCommand, SucceedsOnTheExpectedTextAndStopsQemu) {
  qemu("printf 'SeaBIOS\\r\\nDebian GNU/Linux\\n\\ndebian login: '\nexec sleep 60");
  const auto r = boot({});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr("debian login: "));
  EXPECT_THAT(r.Err, HasSubstr("software emulation"));
  EXPECT_FALSE(stillRunning());
  const auto args = argv();
  EXPECT_THAT(args, ::testing::Contains("tcg"));
  EXPECT_THAT(args, ::testing::Not(::testing::Contains(HasSubstr("pflash"))));
}

TEST_F(BootCommand, FailuresSayWhyAndNeverLeaveQemuRunning) {
  struct Case {
    std::string Name;
    std::string Console;
    std::vector<std::string> Args;
    std::string Error;
  };
  // Without --expect the command waits for "login:". The last case prints exactly that and still
  // times out, because --expect replaces the default.
  const std::vector<Case> cases = {
      {"timeout",
       "exec sleep 60",
       {"--timeout", "1"},
       "Error: boot failed: timed out after 1 s waiting for \"login:\""},
      {"panic",
       "echo '[ 1.0] Kernel panic - not syncing: VFS: Unable to mount root fs'\nexec sleep 60",
       {},
       "Error: boot failed: the kernel panicked"},
      {"qemu ends",
       "echo 'could not open disk' >&2\nexit 1",
       {},
       "could not open disk\nError: boot failed: qemu-system-x86_64 ended before \"login:\" "
       "appeared: exit status 1"},
      {"other text",
       "echo 'login:'\nexec sleep 60",
       {"--expect", "Welcome", "--timeout", "1"},
       "Error: boot failed: timed out after 1 s waiting for \"Welcome\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    qemu(c.Console);
    const auto r = boot(c.Args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_THAT(r.Err, HasSubstr(c.Error));
    EXPECT_FALSE(stillRunning());
  }
}

TEST_F(BootCommand, RunsTheConsoleScriptInTheOrderGiven) {
  // A console that asks for a user and a password and then runs one command.
  qemu(
      "printf 'login: '; read -r user\n"
      "printf 'Password: '; read -r pw\n"
      "[ \"$user:$pw\" = root:secret ] || { echo 'Login incorrect'; exec sleep 60; }\n"
      "printf '# '; read -r cmd\n"
      "[ \"$cmd\" = 'echo $((6*7))' ] && echo 42\n"
      "exec sleep 60");
  const auto r = boot({"--expect", "login:", "--send", "root", "--expect", "Password:", "--send",
                       "secret", "--send", "echo $((6*7))", "--expect", "42"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr("42"));
  EXPECT_FALSE(stillRunning());
}

TEST_F(BootCommand, UefiNeedsTheFirmwareAndAnImageThatExists) {
  qemu("exec sleep 60");
  // boot() would append the existing disk.img, so this run is started directly. It comes before
  // the skip so that hosts without OVMF still check it.
  const auto missing = test::RunProgram({VANTREL_BINARY, "boot", (tmp_ / "none.img").string()});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_THAT(missing.Err, HasSubstr("cannot boot " + (tmp_ / "none.img").string() +
                                     ": No such file or directory"));
  if (!FindOvmf()) GTEST_SKIP() << "Debian's ovmf is not installed";
  test::WriteStub(tmp_ / "bin", "qemu-system-x86_64",
                  "for a in \"$@\"; do [ \"$a\" = -bios ] && exit 1; done\n"
                  "printf '%s\\n' \"$@\" > " +
                      (tmp_ / "argv").string() + "\necho login:\nexec sleep 60");
  const auto r = boot({"--uefi"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  const auto args = argv();
  ASSERT_FALSE(args.empty());
  // The variable store is a private copy, gone once the boot is over.
  const auto vars = std::find_if(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with("if=pflash,format=raw,unit=1,file=");
  });
  ASSERT_NE(vars, args.end());
  // The first "file=" is the option name; skipping its five characters leaves the path.
  EXPECT_FALSE(fs::exists(vars->substr(vars->find("file=") + 5)));
}

}  // namespace
}  // namespace vantrel::vm
