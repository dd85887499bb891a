/*
 * Checks the size grammar, the QEMU stage as a Builder runs it, and the raw image writer by
 * itself, with a fake host in place of real commands. A stage test prepares host_ first and then
 * calls runStage, which makes the Builder on first use, runs stage 0 and leaves its error output
 * in log_. Tests that measure an image file take qemu-img away or make it fail, so that the stage
 * writes the sparse file itself; others compare the recorded command lines or the error text.
 */
#include "builder/qemu_stage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "builder/builder.hpp"
#include "support/fake_host.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::int64_t kGiB = 1073741824;

TEST(ParseSize, AcceptsTheGrammar) {
  struct Case {
    std::string Text;
    std::int64_t Bytes;
  };
  // Blanks around the text are dropped, a sign and leading zeros are accepted, and each multiplier
  // is a power of 1024, so 007M is 7 * 1048576 = 7340032. The last two rows sit at the edge of the
  // range: 8388607T is 2^63 - 2^40 and still fits, while -8388608T is exactly the smallest 64-bit
  // value.
  const std::vector<Case> cases = {
      {"10G", 10 * kGiB},
      {"  10GB\t", 10 * kGiB},
      {"10240M", 10 * kGiB},
      {"10240MB", 10 * kGiB},
      {"10485760K", 10 * kGiB},
      {"10485760KB", 10 * kGiB},
      {"10737418240", 10 * kGiB},
      {"1T", 1099511627776},
      {"2TB", 2199023255552},
      {"+5K", 5120},
      {"-1G", -kGiB},
      {"0", 0},
      {"007M", 7340032},
      // One "KB" and then one "K" come off the end.
      {"5KKB", 5120},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"8388607T", 9223370937343148032},
      {"-8388608T", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    const auto size = ParseSize(c.Text);
    // The assertion must stop the test here, because reading *size without a value is undefined.
    // The streamed text is evaluated only on failure, when there is an error to show.
    ASSERT_TRUE(size.has_value()) << c.Text << ": " << size.error().message();
    EXPECT_EQ(*size, c.Bytes) << c.Text;
  }
}

TEST(ParseSize, RefusesWithTheRemainingText) {
  struct Case {
    std::string Text;
    std::string Shown;
  };
  // The message shows what is left after trimming and after the suffix came off. 5KBK does not end
  // in KB, so only the last K goes and 5KB remains; a lone B or a small g is no suffix and stays.
  // 8388608T would be 2^63, one more than the largest value, and is shown without its T.
  const std::vector<Case> cases = {
      {"1.5G", "1.5"},
      {"10g", "10g"},
      {"abcG", "abc"},
      {"5KK", "5K"},
      {"10B", "10B"},
      {"", ""},
      {"   ", ""},
      {"G", ""},
      {"GB", ""},
      {"+", "+"},
      {"-M", "-"},
      {"1 G", "1 "},
      {"1_000", "1_000"},
      {"0x10", "0x10"},
      {"5KBK", "5KB"},
      {"--5", "--5"},
      // Beyond the signed 64-bit range, before and after the multiplier.
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"9000000T", "9000000"},
      {"8388608T", "8388608"},
      {"-8388609T", "-8388609"},
  };
  for (const auto& c : cases) {
    const auto size = ParseSize(c.Text);
    ASSERT_FALSE(size.has_value()) << c.Text << " gave " << *size;
    EXPECT_EQ(size.error().message(), "invalid size value: " + c.Shown) << c.Text;
  }
}

// A builder on a fake host with one QEMU stage, in a fresh work directory.
class QemuStage : public ::testing::Test {
 protected:
  // The stage must be in the recipe before runStage, which only replaces the options of entry 0.
  // That index and the type give the directory name in stageDir().
  void SetUp() override { recipe_.Stages.push_back(Stage{"org.osbuild.qemu", {}, {}, {}, {}}); }

  // Makes the builder on the first call and returns the same one afterwards, so several runStage
  // calls in a test share it.
  Builder& builder() {
    if (!builder_) {
      // Made while standard error is captured, so its logger writes the key=value form that
      // the tests read, also when they run on a terminal.
      ::testing::internal::CaptureStderr();
      builder_ = NewBuilder(recipe_, (tmp_ / "work").string(), 4, host_);
      (void)::testing::internal::GetCapturedStderr();
      host_.clear();  // the container runtime is looked up on construction
    }
    return *builder_;
  }
  // Runs stage 0 with the given options and keeps only that run's error output in log_. The
  // builder has to be fetched before the capture starts: builder() captures standard error too,
  // and GoogleTest allows one such capture at a time.
  Status runStage(Map options) {
    recipe_.Stages[0].Options = std::move(options);
    Builder& b = builder();
    ::testing::internal::CaptureStderr();
    auto s = b.executeStage(recipe_.Stages[0], 0);
    log_ = ::testing::internal::GetCapturedStderr();
    return s;
  }
  fs::path output(const std::string& name) const { return tmp_ / "work" / "output" / name; }
  fs::path stageDir() const { return tmp_ / "work" / "stages" / "00-org.osbuild.qemu"; }
  std::vector<std::string> qemuImg(const std::string& format, const std::string& name,
                                   const std::string& size) const {
    return {"qemu-img", "create", "-f", format, output(name).string(), size};
  }
  // Names of the files in the output directory.
  std::vector<std::string> outputFiles() const {
    std::vector<std::string> names;
    // A directory_iterator on a missing path would throw; a stage that failed early simply has no
    // files.
    if (!fs::exists(tmp_ / "work" / "output")) return names;
    for (const auto& e : fs::directory_iterator(tmp_ / "work" / "output")) {
      names.push_back(e.path().filename().string());
    }
    // The order of directory entries is unspecified, so the names are sorted to be comparable with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_;
  Recipe recipe_{"demo", "", "debian:trixie", "", {}, {}, {}};
  FakeHost host_;
  // Declared after recipe_ and host_, from which it is made, so it is destroyed before both.
  std::unique_ptr<Builder> builder_;
  std::string log_;
};

// The defaults are raw, 5G and the name vantrel; 5 * 1073741824 = 5368709120 bytes. With qemu-img
// gone, it is looked up once, no command runs and the stage writes the file itself.
TEST_F(QemuStage, WithoutOptionsMakesOneSparseRawImageAndTheMarker) {
  host_.uninstall("qemu-img");
  ASSERT_TRUE(runStage({}));
  EXPECT_EQ(fs::file_size(output("vantrel.raw")), 5368709120u);
  EXPECT_THAT(host_.commands(), IsEmpty());
  EXPECT_THAT(host_.lookups(), ElementsAre("qemu-img"));
  EXPECT_EQ(test::Slurp(stageDir() / "qemu-completed"), "qemu stage completed");
  // The marker is the only entry here, since images go to the output directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(stageDir()), fs::directory_iterator()), 1);
  EXPECT_THAT(log_, HasSubstr("Executing QEMU stage"));
  EXPECT_THAT(log_, HasSubstr("Creating QEMU image: raw format, 5G size, filename: vantrel"));
  EXPECT_THAT(log_, HasSubstr("Created sparse raw image: " + output("vantrel.raw").string() +
                              " (5368709120 bytes)"));
  // A sparse file is already a proper raw image, so a missing qemu-img is no reason for a warning
  // with this format.
  EXPECT_THAT(log_, Not(HasSubstr("level=warning")));
}

// The command gets whole MiB: 1536K is 1572864 bytes, and 1572864 / 1048576 gives 1, hence 1M.
TEST_F(QemuStage, RunsQemuImgForEachFormatInOrder) {
  ASSERT_TRUE(runStage(
      {{"formats", List{"qcow2", "vmdk", "vdi", "raw"}}, {"size", "1536K"}, {"filename", "disk"}}));
  EXPECT_EQ(host_.argvs(), (std::vector<std::vector<std::string>>{
                               qemuImg("qcow2", "disk.qcow2", "1M"),
                               qemuImg("vmdk", "disk.vmdk", "1M"),
                               qemuImg("vdi", "disk.vdi", "1M"),
                               qemuImg("raw", "disk.raw", "1M"),
                           }));
  for (const auto& c : host_.commands()) {
    EXPECT_EQ(c.Output, OutputMode::PassThrough);
    EXPECT_FALSE(c.Input.has_value());
  }
  // The tool is looked up again for each image, not once for the stage.
  EXPECT_THAT(host_.lookups(), ElementsAre("qemu-img", "qemu-img", "qemu-img", "qemu-img"));
  // The lines show the requested bytes, not the whole MiB given to qemu-img.
  EXPECT_THAT(log_, HasSubstr("Created QCOW2 image: " + output("disk.qcow2").string() +
                              " (1572864 bytes)"));
  EXPECT_THAT(log_, HasSubstr("Created VMDK image: " + output("disk.vmdk").string()));
  EXPECT_THAT(log_, HasSubstr("Created VDI image: " + output("disk.vdi").string()));
  EXPECT_THAT(log_, HasSubstr("Created raw image with qemu-img: " + output("disk.raw").string() +
                              " (1572864 bytes)"));
  EXPECT_TRUE(fs::exists(stageDir() / "qemu-completed"));
}

// 524288 / 1048576 is 0 in whole numbers, and the command is still run with 0M.
TEST_F(QemuStage, SizeBelowOneMiBGivesZeroMiB) {
  ASSERT_TRUE(runStage({{"size", "512K"}}));
  EXPECT_EQ(host_.argvs(),
            (std::vector<std::vector<std::string>>{qemuImg("raw", "vantrel.raw", "0M")}));
}

// A value that is no list, or an empty list, means the default raw. In a list that has items,
// those that are not text are skipped, so {1, 2} leaves nothing to make, yet the stage succeeds
// and writes its marker.
TEST_F(QemuStage, FormatOptionsThatAreNoListOfStrings) {
  struct Case {
    Value Formats;
    std::vector<std::string> Files;
  };
  const std::vector<Case> cases = {
      {Value("qcow2"), {"vantrel.raw"}},
      {Value(List{}), {"vantrel.raw"}},
      {Value(List{1, 2}), {}},
      {Value(List{1, "vdi", true}), {"vantrel.vdi"}},
  };
  host_.uninstall("qemu-img");
  for (const auto& c : cases) {
    // Images of the previous case would show up in outputFiles(). The builder is kept between
    // cases, so the stage has to create its directories again.
    fs::remove_all(tmp_ / "work");
    ASSERT_TRUE(runStage({{"formats", c.Formats}, {"size", "1M"}})) << ToText(c.Formats);
    EXPECT_EQ(outputFiles(), c.Files) << ToText(c.Formats);
    EXPECT_TRUE(fs::exists(stageDir() / "qemu-completed")) << ToText(c.Formats);
  }
}

// The number 1024 is not read as a size. Both options fall back, and 5G reaches the command as 5 *
// 1024 = 5120M.
TEST_F(QemuStage, NonTextOrEmptySizeAndFilenameTakeTheDefaults) {
  ASSERT_TRUE(runStage({{"size", 1024}, {"filename", ""}}));
  EXPECT_EQ(host_.argvs(),
            (std::vector<std::vector<std::string>>{qemuImg("raw", "vantrel.raw", "5120M")}));
}

// Formats are handled in list order and the first error ends the stage: qcow2 has been requested
// by then, raw is not reached, and no marker is written.
TEST_F(QemuStage, UnsupportedFormatStopsTheStage) {
  const auto s = runStage({{"formats", List{"qcow2", "bogus", "raw"}}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create bogus image: unsupported format: bogus");
  EXPECT_EQ(host_.argvs(),
            (std::vector<std::vector<std::string>>{qemuImg("qcow2", "vantrel.qcow2", "5120M")}));
  EXPECT_FALSE(fs::exists(stageDir() / "qemu-completed"));
}

// Each layer puts its own text in front of the cause, and root() gives back the innermost error.
TEST_F(QemuStage, InvalidSizeNestsThreeMessages) {
  const auto s = runStage({{"size", "10g"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to create raw image: invalid size format: invalid size value: 10g");
  EXPECT_EQ(s.error().root().message(), "invalid size value: 10g");
  EXPECT_THAT(host_.commands(), IsEmpty());
}

// A stem of ../escape would otherwise end up beside the output directory, as work/escape.raw,
// which is checked below.
TEST_F(QemuStage, FilenameWithSlashIsRefusedBeforeAnyFileIsMade) {
  host_.uninstall("qemu-img");
  for (const std::string stem : {"../escape", "sub/disk", "/tmp/abs"}) {
    const auto s = runStage({{"filename", stem}});
    ASSERT_FALSE(s) << stem;
    EXPECT_EQ(s.error().message(), "failed to create raw image: invalid image file name \"" + stem +
                                       "\": it must not contain \"/\"");
  }
  EXPECT_THAT(outputFiles(), IsEmpty());
  EXPECT_FALSE(fs::exists(tmp_ / "work" / "escape.raw"));
  EXPECT_FALSE(fs::exists(stageDir() / "qemu-completed"));
}

// The file keeps the extension of the requested format although its content is raw; 3 * 1048576 =
// 3145728 bytes.
TEST_F(QemuStage, WithoutQemuImgOtherFormatsBecomeRawFilesOfTheirName) {
  host_.uninstall("qemu-img");
  ASSERT_TRUE(runStage({{"formats", List{"vdi"}}, {"size", "3M"}}));
  EXPECT_EQ(fs::file_size(output("vantrel.vdi")), 3145728u);
  EXPECT_THAT(log_, HasSubstr("qemu-img not found, falling back to raw image"));
  EXPECT_THAT(log_, HasSubstr("Created sparse raw image: " + output("vantrel.vdi").string()));
  EXPECT_THAT(host_.commands(), IsEmpty());
}

// A failing qemu-img is treated differently from a missing one: raw still falls back to the sparse
// file, but another format ends in an error and leaves no raw file under its name.
TEST_F(QemuStage, FailingQemuImgFallsBackForRawOnly) {
  // Set before the builder exists, this failure outlasts the host_.clear() in builder() and
  // applies to both runs below.
  host_.fail({"qemu-img"}, 1);
  ASSERT_TRUE(runStage({{"size", "2M"}}));
  EXPECT_EQ(fs::file_size(output("vantrel.raw")), 2097152u);
  EXPECT_THAT(log_, HasSubstr("qemu-img failed, falling back to sparse file"));
  EXPECT_THAT(log_, HasSubstr("Created sparse raw image"));

  const auto s = runStage({{"formats", List{"qcow2"}}, {"size", "2M"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create qcow2 image: qemu-img failed: exit status 1");
  EXPECT_FALSE(fs::exists(output("vantrel.qcow2")));
}

// The file is opened before the seek, so it remains with length 0 after the error. For size 0 the
// last byte would lie at offset -1, which the system refuses with EINVAL. The smallest 64-bit
// value has to give the same error, although one less than it does not fit the type.
TEST_F(QemuStage, SizesWithoutALastByteFailTheSeekAndLeaveAnEmptyFile) {
  host_.uninstall("qemu-img");
  for (const std::string size : {"0", "-1G", "-9223372036854775808"}) {
    const auto s = runStage({{"size", size}});
    ASSERT_FALSE(s) << size;
    EXPECT_EQ(s.error().message(),
              "failed to create raw image: failed to seek in raw image: seek " +
                  output("vantrel.raw").string() + ": Invalid argument")
        << size;
    EXPECT_EQ(fs::file_size(output("vantrel.raw")), 0u) << size;
  }
}

// The old content is 8192 bytes of x. Without truncation they would survive at the front, because
// a sparse write touches only the end of the file.
TEST_F(QemuStage, AnExistingImageIsTruncatedFirst) {
  host_.uninstall("qemu-img");
  test::Write(output("vantrel.raw"), std::string(8192, 'x'));
  ASSERT_TRUE(runStage({{"size", "1M"}}));
  const auto data = test::Slurp(output("vantrel.raw"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::string(1048576, '\0'));
}

TEST_F(QemuStage, ImageFileThatCannotBeCreated) {
  host_.uninstall("qemu-img");
  // A directory in the image's place makes the open fail for every user, root included, which
  // permission bits would not.
  fs::create_directories(output("vantrel.raw"));
  const auto s = runStage({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to create raw image: failed to create raw image file: open " +
                output("vantrel.raw").string() + ": Is a directory");
}

// A plain file stands where the directory should be. qemu-img is available here, but the directory
// is made first, so no command is recorded.
TEST_F(QemuStage, OutputDirectoryThatCannotBeCreated) {
  fs::create_directories(tmp_ / "work");
  test::Write(tmp_ / "work" / "output", "not a directory");
  const auto s = runStage({});
  ASSERT_FALSE(s);
  EXPECT_THAT(
      s.error().message(),
      ::testing::StartsWith("failed to create raw image: failed to create output directory: "));
  EXPECT_THAT(host_.commands(), IsEmpty());
}

// The marker comes after the images, so the error carries no "failed to create raw image" in
// front.
TEST_F(QemuStage, MarkerThatCannotBeWritten) {
  host_.uninstall("qemu-img");
  fs::create_directories(stageDir() / "qemu-completed");
  const auto s = runStage({{"size", "1M"}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to create placeholder: open "));
}

// Calls CreateRawImage directly, without a builder or stage, to measure the disk space behind the
// apparent size.
TEST(SparseRawImage, FiveGiBTakeAlmostNoSpace) {
  test::TempDir tmp;
  FakeHost host;
  host.uninstall("qemu-img");
  Logger logger(2);
  const std::string path = (tmp / "disk.raw").string();
  ASSERT_TRUE(CreateRawImage(host, logger, path, 5368709120));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5368709120);
  // One written byte costs one file-system block; allow a few for the file system's own needs.
  EXPECT_LE(st.st_blocks * 512, 64 * 1024) << st.st_blocks << " blocks allocated";
  EXPECT_THAT(host.commands(), IsEmpty());
}

}  // namespace
}  // namespace vantrel
