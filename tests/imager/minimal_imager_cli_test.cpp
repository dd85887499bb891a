// Runs the built minimal-imager as a process, with stub programs in place of the disk tools.
// It keeps its work files in /tmp, so each run gets a mount namespace of its own in which a
// directory of the test is /tmp: nothing it creates there reaches the host's /tmp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/host.hpp"
#include "imager/transcript.hpp"
#include "support/test_support.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using Argv = std::vector<std::string>;
using vantrel::test::ProgramResult;


// Why this machine cannot give a run its own mount namespace, if it cannot.
std::optional<std::string> namespaceProblem() {
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    const auto unshare = find_on_path("unshare");
    const auto mount = find_on_path("mount");
    if (!unshare || !mount) return "unshare or mount is not installed";
    const auto probe = vantrel::test::run_program(
        {unshare->string(), "--mount", mount->string(), "--bind", "/tmp", "/tmp"});
    if (probe.exit_code == 0) return std::nullopt;
    return "cannot create a private mount namespace with unshare --mount: " + probe.err;
  }();
  return problem;
}

// A private /tmp for one run: stub programs, a few real ones, a working directory and a log of
// every logged child's argument vector.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(tmp_ / "stubs");
    fs::create_directories(tmp_ / "tools");
    fs::create_directories(tmp_ / "work");
    // The build tree may itself lie below /tmp, which the run hides: take a copy along.
    fs::create_directories(tmp_ / "bin");
    fs::copy_file(MINIMAL_IMAGER_BINARY, tmp_ / "bin/minimal-imager");
    for (const char* real : {"cat", "printf"}) {
      fs::create_symlink(find_on_path(real).value(), tmp_ / "tools" / real);
    }
    // Root runs the privileged programs directly, a user behind sudo, which is transparent here.
    stub("sudo", "exec \"$@\"");
    stub("qemu-img", logged("qemu-img"));
    stub("mkfs.ext4", "if [ \"$1\" = -V ]; then echo 'mke2fs 1.47.0 (5-Feb-2023)'; exit 0; fi\n" +
                          logged("mkfs.ext4"));
    stub("du", logged("du") + "printf '4096\\t%s\\n' \"$3\"");
    stub("sfdisk", logged("sfdisk") + "cat > /tmp/sfdisk.script");
    for (const char* tool : {"debugfs", "e2fsck"}) stub(tool, logged(tool) + "exit 0");
  }

  static std::string logged(const std::string& name) {
    return "printf '%s\\n' '== " + name + "' \"$@\" >> /tmp/argv.log\n";
  }
  void stub(const std::string& name, const std::string& body) {
    vantrel::test::write_stub(tmp_ / "stubs", name, body);
  }
  void unstub(const std::string& name) { fs::remove(tmp_ / "stubs" / name); }

  // Where a path of the run's /tmp lies on the host.
  fs::path outside(const std::string& inside) const {
    return tmp_ / fs::path(inside).lexically_relative("/tmp");
  }

  ProgramResult run(const Argv& args) const {
    // The script's own programs are named by full path: PATH already points into the new /tmp.
    Argv argv = {find_on_path("unshare").value().string(),
                 "--mount",
                 "--propagation",
                 "private",
                 "/bin/sh",
                 "-c",
                 "\"$1\" --bind \"$2\" /tmp && cd /tmp/work && shift 2 && exec \"$@\"",
                 "sandbox",
                 find_on_path("mount").value().string(),
                 tmp_.string(),
                 "/tmp/bin/minimal-imager"};
    argv.insert(argv.end(), args.begin(), args.end());
    vantrel::test::ProgramOptions options;
    options.env["PATH"] = "/tmp/stubs:/tmp/tools";
    return vantrel::test::run_program(argv, options);
  }

  // Argument vectors of the logged children, program first, in order.
  std::vector<Argv> children() const {
    std::vector<Argv> all;
    for (const auto& line :
         expect::lines_of(vantrel::test::slurp(tmp_ / "argv.log").value_or(""))) {
      if (line.rfind("== ", 0) == 0) {
        all.push_back({line.substr(3)});
      } else if (!all.empty()) {
        all.back().push_back(line);
      }
    }
    return all;
  }

 private:
  vantrel::test::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
};

class MinimalImagerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = namespaceProblem()) GTEST_SKIP() << *problem;
    fs::create_directories(box.outside(rootfs) / "etc");
    vantrel::test::write(box.outside(rootfs) / "etc/hostname", "box\n");
  }

  expect::Places places() const { return {rootfs, image, ""}; }
  // The tool's work directory has a name of its own each run.
  static std::vector<Argv> withoutWorkDir(std::vector<Argv> children) {
    for (auto& argv : children) {
      for (auto& arg : argv) {
        if (arg.rfind("/tmp/minimal-imager-", 0) == 0) arg = "WORK" + arg.substr(arg.find('/', 6));
      }
    }
    return children;
  }
  std::vector<Argv> allChildren() const {
    const std::string e2fs = image + "?offset=1048576";
    return {
        {"du", "-s", "-B1", rootfs},
        {"qemu-img", "create", "-f", "raw", image, "5G"},
        {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image},
        {"mkfs.ext4", "-F", "-q", "-t", "ext4", "-U", "UUID", "-d", rootfs, "-E",
         "offset=1048576", image, std::to_string(5118 * 1024) + "k"},
        {"debugfs", "-w", "-f", "WORK/disk-work/debugfs.cmd", e2fs},
        {"e2fsck", "-f", "-n", e2fs},
    };
  }

  Sandbox box;
  std::string rootfs = "/tmp/rootfs";
  std::string image = "/tmp/work/disk.img";
};

// The UUIDs are random in a real run.
std::vector<Argv> withoutUuid(std::vector<Argv> children) {
  for (auto& argv : children) {
    if (argv[0] == "mkfs.ext4" && argv.size() > 6) argv[6] = "UUID";
  }
  return children;
}

TEST_F(MinimalImagerProgram, WithoutArgumentsPrintsTheUsageOnStandardOutput) {
  const auto ran = box.run({});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, "Usage: minimal-imager <rootfs-path> [output-path]\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(box.children().empty());
}

TEST_F(MinimalImagerProgram, MissingRootfsCreatesNoImage) {
  const auto ran = box.run({"/tmp/absent", image});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_THAT(
      expect::lines_of(ran.out),
      ElementsAreArray(Argv{"Creating working minimal bootable image from rootfs: /tmp/absent",
                            "Output: " + image, "Error: rootfs path does not exist: /tmp/absent"}));
  EXPECT_TRUE(box.children().empty());
  EXPECT_TRUE(fs::is_empty(box.outside("/tmp/work")));
}

TEST_F(MinimalImagerProgram, EssentialFailuresPrintTheirErrorAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string program;
    std::optional<std::string> body;  // nullopt: the program is missing
    std::size_t lines;                // lines of a complete run before the error line
    std::string error;
    std::size_t children;
  };
  const std::vector<Case> cases = {
      {"no qemu-img", "qemu-img", std::nullopt, 4,
       "Error creating image: exec: \"qemu-img\": executable file not found in $PATH", 1},
      {"partition table", "sfdisk", "echo 'sfdisk: cannot write' >&2; exit 1", 9,
       "Error creating partition table: sfdisk: exit status 1: sfdisk: cannot write", 3},
      {"root filesystem", "mkfs.ext4",
       "if [ \"$1\" = -V ]; then echo 'mke2fs 1.47.0'; exit 0; fi; echo 'No space left' >&2; exit 1",
       10, "Error formatting partition: mkfs.ext4: exit status 1: No space left", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    fs::create_directories(sandbox.outside(rootfs) / "etc");
    if (c.body) {
      sandbox.stub(c.program, Sandbox::logged(c.program) + *c.body);
    } else {
      sandbox.unstub(c.program);
    }
    const auto ran = sandbox.run({rootfs, image});
    EXPECT_EQ(ran.exit_code, 1);
    auto lines = expect::success_lines(places());
    lines.resize(c.lines);
    lines.push_back(c.error);
    EXPECT_THAT(expect::lines_of(ran.out), ElementsAreArray(lines));
    auto children = allChildren();
    children.resize(c.children);
    auto ranChildren = withoutWorkDir(withoutUuid(sandbox.children()));
    // The version probe of the replaced mkfs.ext4 is logged too.
    std::erase(ranChildren, Argv{"mkfs.ext4", "-V"});
    EXPECT_THAT(ranChildren, ElementsAreArray(children));
    // The tool's own work directory went with the run.
    for (const auto& entry : fs::directory_iterator(sandbox.outside("/tmp"))) {
      EXPECT_NE(entry.path().filename().string().rfind("minimal-imager-", 0), 0u) << entry.path();
    }
  }
}

// Paths reach each child as one argument each, never through a shell, and end up in no file.
TEST_F(MinimalImagerProgram, PathsWithBlanksAndShellCharactersReachEveryChildWhole) {
  rootfs = "/tmp/root fs; $(touch /tmp/pwned) `touch /tmp/pwned` 'q' \"d\" * & | \\";
  image = "/tmp/work/my disk $HOME;>x <y.img";
  fs::create_directories(box.outside(rootfs) / "etc");
  const auto ran = box.run({rootfs, image});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_THAT(expect::lines_of(ran.out), ElementsAreArray(expect::success_lines(places())));
  EXPECT_THAT(withoutWorkDir(withoutUuid(box.children())), ElementsAreArray(allChildren()));
  EXPECT_FALSE(fs::exists(box.outside("/tmp/pwned")));
  EXPECT_EQ(vantrel::test::slurp(box.outside("/tmp/sfdisk.script")).value_or("").rfind("label: gpt\n", 0), 0u);
}

}  // namespace
}  // namespace vantrel::imager
