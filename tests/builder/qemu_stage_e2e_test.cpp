/*
 * Makes blank images with CreateQEMUImage on a ProcessHost, then reads them back with `qemu-img
 * info` or stat. The fixture shares one temporary work directory between create(), which fills its
 * output folder, and output(), which names the files to check. Each test is skipped on a machine
 * without qemu-img.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/host.hpp"
#include "base/logger.hpp"
#include "builder/qemu_stage.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;

// Blank images made by the real qemu-img, read back with `qemu-img info`.
class RealQemuImg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FindOnPath("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  }
  nlohmann::json info(const fs::path& image) {
    const auto r = test::RunProgram({"qemu-img", "info", "--output=json", image.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The false turns exceptions off, so output that is not JSON comes back as a discarded value
    // for the caller to test.
    return nlohmann::json::parse(r.Out, nullptr, false);
  }
  fs::path output(const std::string& name) const { return tmp_ / "work" / "output" / name; }

  test::TempDir tmp_;
  ProcessHost host_;
  Logger logger_{2};

  Status create(const std::string& format, const std::string& size, const std::string& stem) {
    return CreateQEMUImage(host_, logger_, (tmp_ / "work").string(), format, size, stem);
  }
};

TEST_F(RealQemuImg, EveryFormatHasItsFormatAndVirtualSize) {
  for (const std::string format : {"raw", "qcow2", "vmdk", "vdi"}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(create(format, "64M", "blank"));
    const auto meta = info(output("blank." + format));
    ASSERT_FALSE(meta.is_discarded());
    EXPECT_EQ(meta.value("format", ""), format);
    // 64 * 1048576 = 67108864 bytes.
    EXPECT_EQ(meta.value("virtual-size", std::int64_t{0}), 67108864);
  }
}

TEST_F(RealQemuImg, SizeIsRoundedDownToWholeMiB) {
  ASSERT_TRUE(create("qcow2", "1536K", "odd"));
  // 1536K is 1572864 bytes, or 1.5 MiB; the half is dropped and 1048576 bytes remain.
  EXPECT_EQ(info(output("odd.qcow2")).value("virtual-size", std::int64_t{0}), 1048576);
}

TEST_F(RealQemuImg, RawImageOfFiveGiBWritesNoData) {
  const std::string path = output("big.raw").string();
  ASSERT_TRUE(create("raw", "5G", "big"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5368709120);
  // st_blocks counts units of 512 bytes, whatever block size the file system uses, so the limit is
  // 128 of them.
  EXPECT_LE(st.st_blocks * 512, 64 * 1024) << st.st_blocks << " blocks allocated";
  EXPECT_EQ(info(path).value("format", ""), "raw");
}

}  // namespace
}  // namespace vantrel
