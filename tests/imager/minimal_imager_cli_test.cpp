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
    const auto unshare = FindOnPath("unshare");
    const auto mount = FindOnPath("mount");
    if (!unshare || !mount) return "unshare or mount is not installed";
    const auto probe = vantrel::test::RunProgram(
        {unshare->string(), "--mount", mount->string(), "--bind", "/tmp", "/tmp"});
    if (probe.ExitCode == 0) return std::nullopt;
    return "cannot create a private mount namespace with unshare --mount: " + probe.Err;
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
      fs::create_symlink(FindOnPath(real).value(), tmp_ / "tools" / real);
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
    vantrel::test::WriteStub(tmp_ / "stubs", name, body);
  }
  void unstub(const std::string& name) { fs::remove(tmp_ / "stubs" / name); }

  // Where a path of the run's /tmp lies on the host.
  fs::path outside(const std::string& inside) const {
    return tmp_ / fs::path(inside).lexically_relative("/tmp");
  }

  ProgramResult run(const Argv& args) const {
    // The script's own programs are named by full path: PATH already points into the new /tmp.
    Argv argv = {FindOnPath("unshare").value().string(),
                 "--mount",
                 "--propagation",
                 "private",
                 "/bin/sh",
                 "-c",
                 "\"$1\" --bind \"$2\" /tmp && cd /tmp/work && shift 2 && exec \"$@\"",
                 "sandbox",
                 FindOnPath("mount").value().string(),
                 tmp_.string(),
                 "/tmp/bin/minimal-imager"};
    argv.insert(argv.end(), args.begin(), args.end());
    vantrel::test::ProgramOptions options;
    options.Env["PATH"] = "/tmp/stubs:/tmp/tools";
    return vantrel::test::RunProgram(argv, options);
  }

  // Argument vectors of the logged children, program first, in order.
  std::vector<Argv> children() const {
    std::vector<Argv> all;
    for (const auto& line : expect::LinesOf(vantrel::test::Slurp(tmp_ / "argv.log").value_or(""))) {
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
    fs::create_directories(box_.outside(rootfs_) / "etc");
    vantrel::test::Write(box_.outside(rootfs_) / "etc/hostname", "box\n");
  }

  expect::Places places() const { return {rootfs_, image_, ""}; }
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
    const std::string e2fs = image_ + "?offset=1048576";
    return {
        {"du", "-s", "-B1", rootfs_},
        {"qemu-img", "create", "-f", "raw", image_, "5G"},
        {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image_},
        {"mkfs.ext4", "-F", "-q", "-t", "ext4", "-U", "UUID", "-d", rootfs_, "-E", "offset=1048576",
         image_, std::to_string(5118 * 1024) + "k"},
        {"debugfs", "-w", "-f", "WORK/disk-work/debugfs.cmd", e2fs},
        {"e2fsck", "-f", "-n", e2fs},
    };
  }

  Sandbox box_;
  std::string rootfs_ = "/tmp/rootfs";
  std::string image_ = "/tmp/work/disk.img";
};

// The UUIDs are random in a real run.
std::vector<Argv> withoutUuid(std::vector<Argv> children) {
  for (auto& argv : children) {
    if (argv[0] == "mkfs.ext4" && argv.size() > 6) argv[6] = "UUID";
  }
  return children;
}

TEST_F(MinimalImagerProgram, WithoutArgumentsPrintsTheUsageOnStandardOutput) {
  const auto ran = box_.run({});
  EXPECT_EQ(ran.ExitCode, 1);
  EXPECT_EQ(ran.Out, "Usage: minimal-imager <rootfs-path> [output-path]\n");
  EXPECT_EQ(ran.Err, "");
  EXPECT_TRUE(box_.children().empty());
}

TEST_F(MinimalImagerProgram, MissingRootfsCreatesNoImage) {
  const auto ran = box_.run({"/tmp/absent", image_});
  EXPECT_EQ(ran.ExitCode, 1);
  EXPECT_THAT(expect::LinesOf(ran.Out),
              ElementsAreArray(
                  Argv{"Creating working minimal bootable image from rootfs: /tmp/absent",
                       "Output: " + image_, "Error: rootfs path does not exist: /tmp/absent"}));
  EXPECT_TRUE(box_.children().empty());
  EXPECT_TRUE(fs::is_empty(box_.outside("/tmp/work")));
}

TEST_F(MinimalImagerProgram, EssentialFailuresPrintTheirErrorAndLeaveNothingBehind) {
  struct Case {
    std::string Name;
    std::string Program;
    std::optional<std::string> Body;  // nullopt: the program is missing
    std::size_t Lines;                // lines of a complete run before the error line
    std::string Error;
    std::size_t Children;
  };
  const std::vector<Case> cases = {
      {"no qemu-img", "qemu-img", std::nullopt, 4,
       "Error creating image: exec: \"qemu-img\": executable file not found in $PATH", 1},
      {"partition table", "sfdisk", "echo 'sfdisk: cannot write' >&2; exit 1", 9,
       "Error creating partition table: sfdisk: exit status 1: sfdisk: cannot write", 3},
      {"root filesystem", "mkfs.ext4",
       "if [ \"$1\" = -V ]; then echo 'mke2fs 1.47.0'; exit 0; fi; echo 'No space left' >&2; exit "
       "1",
       10, "Error formatting partition: mkfs.ext4: exit status 1: No space left", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Sandbox sandbox;
    fs::create_directories(sandbox.outside(rootfs_) / "etc");
    if (c.Body) {
      sandbox.stub(c.Program, Sandbox::logged(c.Program) + *c.Body);
    } else {
      sandbox.unstub(c.Program);
    }
    const auto ran = sandbox.run({rootfs_, image_});
    EXPECT_EQ(ran.ExitCode, 1);
    auto lines = expect::SuccessLines(places());
    lines.resize(c.Lines);
    lines.push_back(c.Error);
    EXPECT_THAT(expect::LinesOf(ran.Out), ElementsAreArray(lines));
    auto children = allChildren();
    children.resize(c.Children);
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
  rootfs_ = "/tmp/root fs; $(touch /tmp/pwned) `touch /tmp/pwned` 'q' \"d\" * & | \\";
  image_ = "/tmp/work/my disk $HOME;>x <y.img";
  fs::create_directories(box_.outside(rootfs_) / "etc");
  const auto ran = box_.run({rootfs_, image_});
  EXPECT_EQ(ran.ExitCode, 0) << ran.Out << ran.Err;
  EXPECT_THAT(expect::LinesOf(ran.Out), ElementsAreArray(expect::SuccessLines(places())));
  EXPECT_THAT(withoutWorkDir(withoutUuid(box_.children())), ElementsAreArray(allChildren()));
  EXPECT_FALSE(fs::exists(box_.outside("/tmp/pwned")));
  EXPECT_EQ(vantrel::test::Slurp(box_.outside("/tmp/sfdisk.script"))
                .value_or("")
                .rfind("label: gpt\n", 0),
            0u);
}

}  // namespace
}  // namespace vantrel::imager
