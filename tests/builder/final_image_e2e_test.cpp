#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "base/files.hpp"
#include "base/host.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "builder/builder.hpp"
#include "support/test_support.hpp"

// The final disk image made with the real tools: loop devices, parted, mkfs.ext4, mount, cp,
// chown, extlinux, all through sudo. Other programs on this machine use loop devices too, so the
// test only ever detaches devices it attached itself.
namespace vantrel {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kPartitionStart = 1048576;

test::ProgramResult run(const std::vector<std::string>& argv) { return test::run_program(argv); }

// A loop device of the test's own, detached when the test ends however it ends.
class TestLoop {
 public:
  TestLoop(const fs::path& file, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"losetup", "--find", "--show"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    result_ = run(argv);
    if (result_.exit_code == 0) device_ = std::string(trim(result_.out));
  }
  ~TestLoop() {
    if (!device_.empty()) run({"losetup", "-d", device_});
  }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;
  const std::string& device() const { return device_; }
  const std::string& error() const { return result_.err; }

 private:
  test::ProgramResult result_;
  std::string device_;
};

// A read-only mount of the test's own, unmounted when the test ends.
class TestMount {
 public:
  TestMount(const std::string& device, const fs::path& where) : where_(where) {
    fs::create_directories(where);
    const auto r = run({"mount", "-t", "ext4", "-o", "ro,noload", device, where.string()});
    mounted_ = r.exit_code == 0;
    error_ = r.err;
  }
  ~TestMount() {
    if (mounted_) run({"umount", where_.string()});
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// Why the real disk steps cannot run here, or nothing when they can.
std::optional<std::string> missingPrerequisite(const fs::path& scratch) {
  for (const char* program : {"sudo", "losetup", "parted", "mkfs.ext4", "mount", "umount", "cp",
                              "chown", "extlinux", "sfdisk"}) {
    if (!find_on_path(program)) return std::string(program) + " is not installed";
  }
  if (run({"sudo", "-n", "true"}).exit_code != 0) return "sudo needs a password here";
  if (!fs::exists("/dev/loop-control")) return "no /dev/loop-control on this machine";
  const fs::path probe = scratch / "probe.img";
  test::write(probe, std::string(1048576, '\0'));
  const TestLoop loop(probe, {});
  if (loop.device().empty()) return "no usable loop device: " + loop.error();
  return std::nullopt;
}

struct Entry {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string type;  // "file", "dir" or "link"
};

std::optional<Entry> entryOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  const std::string type = S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "dir" : "file";
  return Entry{st.st_uid, st.st_gid, st.st_mode & 07777, type};
}

void own(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
  if (!fs::is_symlink(p)) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
}

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

std::vector<std::string> loopsOf(const fs::path& image) {
  const auto r = run({"losetup", "-j", image.string()});
  std::vector<std::string> lines;
  for (const auto& line : split_fields(r.out)) lines.push_back(line);
  return lines;
}

bool isMounted(const fs::path& where) {
  const auto mounts = read_file("/proc/self/mounts");
  return mounts && mounts->find(" " + where.string() + " ") != std::string::npos;
}

class RealFinalImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missingPrerequisite(tmp_.path())) GTEST_SKIP() << *why;
    recipe_.Name = "e2e";
    recipe_.BaseImage = "debian:trixie";
    recipe_.Stages.resize(1);
    builder_ = NewBuilder(recipe_, work().string(), 4, host_);
    ASSERT_TRUE(builder_->setupWorkDir());
  }

  fs::path work() const { return tmp_ / "work"; }
  fs::path rootfs() const { return tmp_ / "rootfs"; }
  fs::path hostInittab() const { return tmp_ / "host" / "inittab"; }

  // A small root filesystem with the kinds of entries a container image has.
  void makeRootfs() {
    const fs::path r = rootfs();
    test::write(r / "etc/hostname", "e2e\n");
    own(r / "etc/hostname", 0, 0, 0644);
    test::write(r / "etc/secret", "s3cret\n");
    own(r / "etc/secret", 1000, 1000, 0600);
    test::write(r / "etc/fstab", "# old fstab\n");
    own(r / "etc/fstab", 0, 0, 0600);
    test::write(r / "usr/bin/tool", "#!/bin/sh\necho tool\n");
    own(r / "usr/bin/tool", 0, 0, 0755);
    fs::create_symlink("tool", r / "usr/bin/tool-link");
    test::write(r / "var/log/app.log", "log line\n");
    own(r / "var/log/app.log", 0, 4, 0640);
    fs::create_directories(r / "tmp");
    own(r / "tmp", 0, 0, 01777);
    test::write(r / "home/user/.profile", "PS1='$ '\n");
    own(r / "home/user", 1000, 1000, 0700);
    own(r / "home/user/.profile", 1000, 1000, 0644);
    test::write(r / ".hidden", "hidden\n");
    test::write(r / "usr/share/blob", randomBytes(1 << 20));
    fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", r / "etc/localtime");
    // A hostile link naming a file of this host by its absolute path. The image has the same
    // directory, so the write goes into the image's copy and the host's file stays as it is.
    test::write(hostInittab(), "host's own inittab\n");
    fs::create_symlink(hostInittab(), r / "etc/inittab");
    fs::create_directories(r / hostInittab().parent_path().relative_path());
  }

  test::TempDir tmp_;
  Recipe recipe_;
  ProcessHost host_;
  std::unique_ptr<Builder> builder_;
};

TEST_F(RealFinalImage, MakesAPartitionedExt4ImageWithTheRootfsAndBootFiles) {
  makeRootfs();
  builder_->setRootfs(rootfs().string());
  const auto path = builder_->createFinalImage();
  ASSERT_TRUE(path) << path.error().message();
  const fs::path image = *path;
  EXPECT_EQ(image, work() / "output" / "e2e.img");

  // Nothing of the build is left attached or mounted.
  EXPECT_TRUE(loopsOf(image).empty()) << "left attached: " << join(loopsOf(image), " ");
  EXPECT_FALSE(isMounted(work() / "mount"));
  EXPECT_TRUE(fs::is_empty(work() / "mount"));
  EXPECT_EQ(test::slurp(hostInittab()), "host's own inittab\n");

  ASSERT_EQ(fs::file_size(image), 5368709120u);
  const auto table = run({"sfdisk", "--json", image.string()});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  const auto json = nlohmann::json::parse(table.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << table.out;
  const auto& pt = json.at("partitiontable");
  EXPECT_EQ(pt.value("label", ""), "gpt");
  ASSERT_EQ(pt.at("partitions").size(), 1u) << table.out;
  const auto& part = pt.at("partitions")[0];
  EXPECT_EQ(part.value("start", std::int64_t{0}) * pt.value("sectorsize", std::int64_t{512}),
            kPartitionStart);
  EXPECT_EQ(part.value("name", ""), "primary");

  // The ext4 magic number in the partition's superblock.
  std::ifstream raw(image, std::ios::binary);
  raw.seekg(kPartitionStart + 1024 + 0x38);
  char magic[2] = {};
  raw.read(magic, 2);
  EXPECT_EQ(static_cast<unsigned char>(magic[0]), 0x53);
  EXPECT_EQ(static_cast<unsigned char>(magic[1]), 0xEF);

  const TestLoop loop(image, {"--read-only", "--offset", std::to_string(kPartitionStart)});
  ASSERT_FALSE(loop.device().empty()) << loop.error();
  const fs::path view = tmp_ / "view";
  const TestMount mounted(loop.device(), view);
  ASSERT_TRUE(mounted.mounted()) << mounted.error();

  // The copy: contents and modes as in the root filesystem, owners all root after the chown.
  struct Expected {
    std::string path;
    mode_t mode;
    std::string type;
  };
  const std::vector<Expected> entries = {
      {"etc/hostname", 0644, "file"},    {"etc/secret", 0600, "file"},
      {"usr/bin/tool", 0755, "file"},    {"usr/bin/tool-link", 0777, "link"},
      {"var/log/app.log", 0640, "file"}, {"tmp", 01777, "dir"},
      {"home/user", 0700, "dir"},        {"home/user/.profile", 0644, "file"},
      {".hidden", 0644, "file"},         {"etc/localtime", 0777, "link"},
      {"etc/inittab", 0777, "link"},     {"etc/fstab", 0600, "file"},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    const auto got = entryOf(view / e.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, e.type);
    if (e.type != "link") {
      EXPECT_EQ(got->mode, e.mode);
    }
    EXPECT_EQ(got->uid, 0u);
    EXPECT_EQ(got->gid, 0u);
  }
  for (const std::string file : {"etc/hostname", "etc/secret", "usr/bin/tool", "var/log/app.log",
                                 "home/user/.profile", ".hidden", "usr/share/blob"}) {
    EXPECT_EQ(test::slurp(view / file), test::slurp(rootfs() / file)) << file;
  }
  EXPECT_EQ(fs::read_symlink(view / "usr/bin/tool-link"), "tool");
  EXPECT_EQ(fs::read_symlink(view / "etc/localtime"), "/usr/share/zoneinfo/Etc/UTC");
  EXPECT_EQ(fs::read_symlink(view / "etc/inittab"), hostInittab());

  // The fixed boot files, byte for byte; inittab went through the link, inside the image.
  EXPECT_EQ(test::slurp(view / "etc/fstab"), std::string(bootfiles::kFstab));
  EXPECT_EQ(test::slurp(view / hostInittab().relative_path()), std::string(bootfiles::kInittab));
  EXPECT_EQ(test::slurp(view / "etc/init.d/rcS"), std::string(bootfiles::kRcS));
  EXPECT_EQ(test::slurp(view / "boot/cmdline.txt"), std::string(bootfiles::kCmdline));
  EXPECT_EQ(entryOf(view / "etc/init.d/rcS")->mode & 0111, 0111u);
  EXPECT_TRUE(fs::is_regular_file(view / "boot/ldlinux.sys"));
  EXPECT_TRUE(fs::is_regular_file(view / "boot/ldlinux.c32"));
}

TEST_F(RealFinalImage, FailedCopyLeavesThePlaceholderAndNothingAttached) {
  // A root filesystem that does not exist fails the copy after the mount.
  builder_->setRootfs((tmp_ / "no-such-rootfs").string());
  const auto path = builder_->createFinalImage();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(loopsOf(*path).empty()) << "left attached: " << join(loopsOf(*path), " ");
  EXPECT_FALSE(isMounted(work() / "mount"));
  EXPECT_EQ(test::slurp(*path),
            "vantrel image: e2e\nbase-image: debian:trixie\nstages: 1\n"
            "Note: Bootable image creation failed");
}

}  // namespace
}  // namespace vantrel
