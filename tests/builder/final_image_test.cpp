/*
 * Runs the builder's final image step against a scripted host and checks which programs it runs,
 * which files it places, what it logs and how it fails. The fixture sets up replies, settings and
 * a small tree; a test then adjusts them and calls its createFinalImage(), which hands the tree to
 * the builder and keeps stderr in Log. While the builder works, the debugfs reply parses the
 * command file into Placed, so placed files are checked without reading a filesystem. The builder
 * is made once in the constructor, yet tests change TheRecipe later and expect that to count.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "builder/builder.hpp"
#include "support/fake_host.hpp"
#include "support/image_view.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;

// The exact text at the image path after a failed assembly, with no newline at its end. The name,
// base image and stage count repeat what the fixture's constructor puts into the recipe, so both
// must change together.
constexpr std::string_view kPlaceholder =
    "vantrel image: demo\nbase-image: debian:trixie\nstages: 3\nNote: Bootable image creation "
    "failed";

// Puts n in hex into the first eight digits: uuid(3) is 00000003-0000-4000-8000-000000000000. An
// expected value thus tells which request for an identifier it came from.
std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// A builder on a fake host in the test's own directory: the disk tools answer as on this
// machine, the boot code and the UUIDs are the test's own, and what debugfs is told to write
// into the image is kept for the test to read.
class FinalImage : public ::testing::Test {
 public:
  FinalImage() {
    TheRecipe.Name = "demo";
    TheRecipe.BaseImage = "debian:trixie";
    // Only the count matters: no test here runs these empty stages, but the placeholder reports
    // them as "stages: 3".
    TheRecipe.Stages.resize(3);
    TheRecipe.Output.Formats = {"raw"};
    test::Write(rootfs() / "etc/hostname", "demo\n");
    // The boot code area of an MBR is 440 bytes long. Filling it with one letter lets a test
    // recognise it at the head of the finished image.
    test::Write(Tmp / "gptmbr.bin", std::string(440, 'M'));
    // Without qemu-img the raw file is made with no program call, so the command lists start with
    // the planning calls and go straight on to sfdisk.
    Host.uninstall("qemu-img");
    FakeHost::Reply version;
    version.Output = "mke2fs 1.47.0 (5-Feb-2023)\n";
    Host.on({"mkfs.ext4", "-V"}, version);
    treeBytes(300 << 20);
    FakeHost::Reply debugfs;
    // Args leaves out the program name: for "debugfs -w -f FILE", Args[2] is FILE.
    debugfs.Effect = [this](const Command& c) { keepPlacedFiles(c.Args[2]); };
    Host.on({"debugfs"}, debugfs);
    ::testing::internal::CaptureStderr();  // the key=value form the tests read
    TheBuilder = NewBuilder(TheRecipe, work().string(), 4, Host);
    (void)::testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(TheBuilder->setupWorkDir());
    TheBuilder->diskSettings().MbrCandidates = {Tmp / "gptmbr.bin"};
    TheBuilder->diskSettings().CacheDir = Tmp / "cache";
    // Numbers are given in the order the builder asks. Without a kernel, 1 is the disk label, 2
    // the partition and 3 the root filesystem; an extra request before one of these shifts the
    // expected values.
    TheBuilder->diskSettings().Uuids = [n = 0]() mutable { return uuid(++n); };
    // Forgets the commands recorded so far, so that argvs() begins with the final image step. The
    // replies set above stay in force.
    Host.clear();
  }

  // Sets the size the builder believes the tree has, in the form du prints: bytes, a tab, the
  // path. The real tree holds only a few bytes.
  void treeBytes(std::int64_t bytes) {
    FakeHost::Reply du;
    du.Output = fmt::format("{}\t{}\n", bytes, rootfs().string());
    Host.on({"sudo", "du"}, du);
  }
  // Gives the tree what both boot ways look for: a kernel and an initrd of the same version, and
  // the systemd-boot program for UEFI. The contents are mere markers, since no test starts them.
  void addKernel() {
    test::Write(rootfs() / "boot/vmlinuz-6.12.9-amd64", "kernel");
    test::Write(rootfs() / "boot/initrd.img-6.12.9-amd64", "initrd");
    test::Write(rootfs() / "usr/lib/systemd/boot/efi/systemd-bootx64.efi", "MZ");
  }

  // The files of a debugfs command file: path -> (content, "mode uid gid").
  void keepPlacedFiles(const std::string& commands) {
    // Must be read while the debugfs call is being answered: the command file lies in disk-work,
    // which is gone after a failed build.
    const std::string script = ReadFile(commands).value_or("");
    std::string current;
    for (const auto& line : splitLines(script)) {
      const auto fields = SplitFields(line);
      if (fields[0] == "write") {
        current = unquoted(fields[2]);
        // For a write line, field 1 is the source on the host and field 2 the path in the image.
        // "?" marks a source that could not be read, which keeps it apart from an empty file.
        Placed[current].Content = ReadFile(unquoted(fields[1])).value_or("?");
      } else if (fields[0] == "mkdir") {
        Placed[unquoted(fields[1])].Content = "<dir>";
      } else if (fields[0] == "sif") {
        // Appends in command order, so setting mode, uid and gid yields "mode=040755 uid=0 gid=0 "
        // with a blank at the end, which the expected strings include.
        Placed[unquoted(fields[1])].Inode += fields[2] + "=" + fields[3] + " ";
      }
    }
  }
  // Returns only lines closed by a newline: "a\nb" gives just "a". Text ending in a newline
  // therefore yields no empty last line.
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
  // Drops the first and last character without looking at them, so the argument must be at least
  // two characters long.
  static std::string unquoted(const std::string& s) { return s.substr(1, s.size() - 2); }

  // Registers the tree before each call, because the builder refuses to work without that
  // artifact. Log is replaced each time and holds the latest call's output only.
  Result<std::string> createFinalImage() {
    TheBuilder->setRootfs(rootfs().string());
    ::testing::internal::CaptureStderr();
    auto result = TheBuilder->createFinalImage();
    Log = ::testing::internal::GetCapturedStderr();
    return result;
  }

  fs::path work() const { return Tmp / "work"; }
  fs::path rootfs() const { return Tmp / "rootfs"; }
  fs::path image() const { return work() / "output" / "demo.img"; }
  // The e2fsprogs way to name a filesystem inside a larger file. 1048576 bytes is 2048 sectors of
  // 512 bytes, the start of the root partition.
  std::string e2fs() const { return image().string() + "?offset=1048576"; }
  // The two calls that only gather facts, in the order they run. They may happen before a request
  // is refused; anything beyond them counts as work on the image.
  Argvs planning() const {
    return {{"mkfs.ext4", "-V"}, {"sudo", "du", "-s", "-B1", rootfs().string()}};
  }

  struct Placed {
    std::string Content;
    std::string Inode;
  };

  test::TempDir Tmp;
  Recipe TheRecipe;
  FakeHost Host;
  std::unique_ptr<Builder> TheBuilder;
  std::string Log;
  std::map<std::string, Placed> Placed;
};

TEST_F(FinalImage, TreeWithoutKernelGetsThePartsImageAndSaysItDoesNotBoot) {
  const auto path = createFinalImage();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, image().string());
  EXPECT_EQ(fs::file_size(image()), 5368709120u);
  // The image has 5120 MiB. The partition starts at MiB 1 and ends at MiB 5119, leaving the last
  // one for the backup GPT, so the filesystem gets 5118 * 1024 = 5240832 KiB.
  const std::string rootKiB = std::to_string((5119 - 1) * 1024);
  // Compares the whole list, so order counts: the partition table comes first, mkfs.ext4 fills the
  // filesystem from the tree, debugfs adds the boot files, and e2fsck checks the result without
  // changing it.
  EXPECT_EQ(Host.argvs(),
            (Argvs{planning()[0],
                   planning()[1],
                   {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image().string()},
                   {"sudo", "mkfs.ext4", "-F", "-q", "-t", "ext4", "-U", uuid(3), "-d",
                    rootfs().string(), "-E", "offset=1048576", image().string(), rootKiB + "k"},
                   {"debugfs", "-w", "-f", (work() / "disk-work/debugfs.cmd").string(), e2fs()},
                   {"e2fsck", "-f", "-n", e2fs()}}));
  // The Part's fixed boot files, byte for byte, owned by root.
  EXPECT_EQ(Placed["/etc/fstab"].Content, bootfiles::kFstab);
  EXPECT_EQ(Placed["/etc/inittab"].Content, bootfiles::kInittab);
  EXPECT_EQ(Placed["/etc/init.d/rcS"].Content, bootfiles::kRcS);
  EXPECT_EQ(Placed["/boot/cmdline.txt"].Content, "root=/dev/sda1 rw console=ttyS0 init=/bin/sh");
  // The mode carries the file type besides the permissions: 040000 for a directory, 0100000 for a
  // regular file.
  EXPECT_EQ(Placed["/boot"].Inode, "mode=040755 uid=0 gid=0 ");
  EXPECT_EQ(Placed["/etc/init.d"].Inode, "mode=040755 uid=0 gid=0 ");
  EXPECT_EQ(Placed["/etc/fstab"].Inode, "mode=0100644 uid=0 gid=0 ");
  EXPECT_EQ(Placed["/etc/init.d/rcS"].Inode, "mode=0100755 uid=0 gid=0 ");
  // Looking up a missing path would add it to the map, but the six paths are exactly those checked
  // above, so a larger count means an unexpected file.
  EXPECT_EQ(Placed.size(), 6u);
  // The tree is the build's artifact: nothing is written into it.
  EXPECT_FALSE(fs::exists(rootfs() / "etc/fstab"));
  EXPECT_FALSE(fs::exists(rootfs() / "boot"));

  for (const std::string line :
       {"Creating final output image", "Setting up minimal bootable system", "Creating disk image",
        "Creating GPT partition table", "Copying rootfs content",
        "Writing boot files into the root filesystem", "Checking root filesystem",
        "Disk image created successfully, without a boot loader: the root filesystem holds no "
        "kernel (boot/vmlinuz-*)"}) {
    EXPECT_THAT(Log, HasSubstr(line));
  }
  EXPECT_THAT(Log, Not(HasSubstr("Bootable disk image created successfully")));
  EXPECT_THAT(Log, Not(HasSubstr("level=warning")));
}

TEST_F(FinalImage, TreeWithKernelBootsBothWaysAndNamesItsRootByUuid) {
  addKernel();
  const auto path = createFinalImage();
  ASSERT_TRUE(path) << path.error().message();
  // The root filesystem has the fourth identifier here, not the third as in an image without a
  // kernel.
  EXPECT_EQ(Placed["/etc/fstab"].Content, bootfiles::FstabWithRoot("UUID=" + uuid(4)));
  EXPECT_THAT(Placed["/etc/fstab"].Content,
              HasSubstr("UUID=" + uuid(4) + "\t/\text4\trw,errors=remount-ro\t0\t1\n"));
  const Argvs argvs = Host.argvs();
  // syslinux and mcopy work on a separate partition file in disk-work, not on the disk image.
  EXPECT_THAT(argvs, Contains(Argv{"syslinux", "--install",
                                   (work() / "disk-work/boot-partition.img").string()}));
  EXPECT_THAT(argvs,
              Contains(Argv{"mcopy", "-i", (work() / "disk-work/boot-partition.img").string(),
                            (work() / "disk-work/loader.conf").string(), "::/loader/loader.conf"}));
  EXPECT_EQ(test::ReadBytes(image(), 0, 440), std::string(440, 'M'));
  for (const std::string line :
       {"Creating bootable disk image",
        "Kernel: boot/vmlinuz-6.12.9-amd64, initrd boot/initrd.img-6.12.9-amd64, booting with BIOS "
        "and UEFI",
        "Creating EFI system partition", "Installing syslinux bootloader (BIOS)",
        "Installing systemd-boot bootloader (UEFI)", "Bootable disk image created successfully"}) {
    EXPECT_THAT(Log, HasSubstr(line));
  }
}

// Each disk program failing in turn: the build fails with the program's words, the image path
// holds the placeholder, and the assembly's own files are gone.
TEST_F(FinalImage, EachDiskProgramFailingFailsTheBuildAndLeavesThePlaceholder) {
  addKernel();
  struct Case {
    Argv Prefix;
    std::string Error;
  };
  // Programs run through sudo need it in the prefix, while the error names the program itself.
  // "sudo" alone would also match the du call made during planning.
  const std::vector<Case> cases = {
      {{"sfdisk"}, "failed to create partition table: sfdisk: exit status 2: bad script"},
      {{"sudo", "mkfs.ext4"},
       "failed to create root filesystem from rootfs: mkfs.ext4: exit status 2: bad script"},
      {{"debugfs"}, "failed to write boot files: debugfs: exit status 2: bad script"},
      {{"e2fsck"}, "root filesystem check failed: e2fsck: exit status 2: bad script"},
      {{"mkfs.vfat"},
       "failed to create EFI system partition: mkfs.vfat: exit status 2: bad script"},
      {{"sudo", "mcopy"},
       "failed to create EFI system partition: mcopy: exit status 2: bad script"},
      {{"syslinux"}, "failed to install syslinux: syslinux: exit status 2: bad script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    FakeHost::Reply broken;
    broken.ExitStatus = 2;
    broken.Output = "bad script\n";
    // The 1 limits the failure to a single call. Otherwise sfdisk would still fail in the second
    // case, and mkfs.ext4 would never be reached.
    Host.on(c.Prefix, broken, 1);
    const auto path = createFinalImage();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), c.Error);
    EXPECT_EQ(test::Slurp(image()), std::string(kPlaceholder));
    // The log quotes its whole message, so the error appears there escaped but without quotes of
    // its own; the substr call removes the outer pair.
    EXPECT_THAT(Log, HasSubstr("Failed to create bootable image: " +
                               QuoteText(c.Error).substr(1, QuoteText(c.Error).size() - 2)));
    EXPECT_THAT(Log, Not(HasSubstr("created successfully")));
    EXPECT_FALSE(fs::exists(work() / "disk-work"));
  }
}

TEST_F(FinalImage, SizeFormatsAndBootComeFromTheRecipe) {
  Host.install("qemu-img");
  FakeHost::Reply create;
  // Later steps need a real file at the image path, so the fake creates a sparse one. In "create
  // -f raw PATH 2048M" the path is Args[3].
  create.Effect = [](const Command& c) {
    (void)std::system(("truncate -s 2G '" + c.Args[3] + "'").c_str());
  };
  Host.on({"qemu-img", "create"}, create);
  TheRecipe.Output.Size = "2G";
  // raw is the image itself and needs no conversion, and the repeated qcow2 must be converted only
  // once.
  TheRecipe.Output.Formats = {"raw", "qcow2", "vdi", "qcow2"};
  const auto path = createFinalImage();
  ASSERT_TRUE(path) << path.error().message();
  const Argvs argvs = Host.argvs();
  EXPECT_EQ(argvs[2], (Argv{"qemu-img", "create", "-f", "raw", image().string(), "2048M"}));
  // Index 3 is sfdisk, after two planning calls and qemu-img create. The size is 2046 * 2048 =
  // 4190208 sectors, so the partition ends at MiB 2047 of 2048.
  EXPECT_EQ(Host.commands()[3].Input.value_or(""),
            fmt::format("label: gpt\nlabel-id: {}\nunit: sectors\nstart=2048, size={}, "
                        "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid={}, name=\"primary\"\n",
                        uuid(1), (2047 - 1) * 2048, uuid(2)));
  const std::string out = (work() / "output").string();
  EXPECT_EQ(Argvs(argvs.end() - 2, argvs.end()),
            (Argvs{{"qemu-img", "convert", "-f", "raw", "-O", "qcow2", image().string(),
                    out + "/demo.img.qcow2"},
                   {"qemu-img", "convert", "-f", "raw", "-O", "vdi", image().string(),
                    out + "/demo.img.vdi"}}));
  EXPECT_THAT(Log, HasSubstr("Writing qcow2 image: " + out + "/demo.img.qcow2"));
}

// What the recipe asks for and cannot be had is refused before the image is touched.
TEST_F(FinalImage, ImpossibleRequestsFailBeforeAnythingIsWritten) {
  struct Case {
    std::string Name;
    // Receives the fixture by its base type, which works because the members are public: a derived
    // test could not reach protected ones through a FinalImage reference.
    std::function<void(FinalImage&)> Arrange;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"size grammar", [](FinalImage& t) { t.TheRecipe.Output.Size = "10g"; },
       "invalid output.size: invalid size value: 10g"},
      {"unknown format",
       [](FinalImage& t) {
         t.TheRecipe.Output.Formats = {"raw", "iso"};
       },
       "invalid output.formats: unsupported format: iso"},
      {"no qemu-img for qcow2", [](FinalImage& t) { t.TheRecipe.Output.Formats = {"qcow2"}; },
       "output.formats [qcow2] needs qemu-img, which is not installed"},
      {"unknown boot", [](FinalImage& t) { t.TheRecipe.Output.Boot = "grub"; },
       "unknown output.boot \"grub\": use auto, bios, uefi, hybrid or none"},
      {"bios without kernel", [](FinalImage& t) { t.TheRecipe.Output.Boot = "bios"; },
       "output.boot is bios but the root filesystem holds no kernel (boot/vmlinuz-*)"},
      {"too small",
       [](FinalImage& t) {
         t.TheRecipe.Output.Size = "256M";
         t.treeBytes(300 << 20);
       },
       "the root filesystem takes 300 MiB and does not fit into an image of 256 MiB: it needs an "
       "image of at least 347 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Undoes the previous case's request, leaving just the raw format, so that each error has a
    // single cause.
    TheRecipe.Output = OutputConfig{{"raw"}, "", "", ""};
    c.Arrange(*this);
    Host.clear();
    const auto path = createFinalImage();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), c.Error);
    // Passes as well when no command ran, as a request may be refused before planning starts.
    for (const Argv& argv : Host.argvs()) {
      EXPECT_TRUE(argv == planning()[0] || argv == planning()[1]) << Join(argv, " ");
    }
    // Not even a placeholder is left, unlike when a disk program fails midway.
    EXPECT_TRUE(fs::is_empty(work() / "output"));
  }
}

TEST_F(FinalImage, RootfsWithoutEtcWarnsAndPlacesOnlyTheBootDirectory) {
  fs::remove_all(rootfs() / "etc");
  const auto path = createFinalImage();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_THAT(Log, HasSubstr("Failed to setup minimal bootable system: failed to create fstab: "
                             "open /etc/fstab: No such file or directory"));
  // Checked before the lookup below, since operator[] would itself add a missing "/boot".
  ASSERT_EQ(Placed.size(), 1u);
  EXPECT_EQ(Placed["/boot"].Content, "<dir>");
}

TEST_F(FinalImage, MissingRootfsArtifactTouchesNothing) {
  // Calls the builder directly because the fixture's helper would register the tree first.
  const auto path = TheBuilder->createFinalImage();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "rootfs not found in artifacts");
  EXPECT_THAT(Host.commands(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(work() / "output"));
}

TEST_F(FinalImage, RecipeNameWithSlashIsRefused) {
  TheRecipe.Name = "../../escape";
  const auto path = createFinalImage();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "invalid image file name \"../../escape\": it must not contain \"/\"");
  EXPECT_THAT(Host.commands(), IsEmpty());
  // Seen from work/output, "../../escape.img" would land right here, beside the work directory.
  EXPECT_FALSE(fs::exists(Tmp / "escape.img"));
}

TEST_F(FinalImage, PlaceholderThatCannotBeWrittenFailsTheBuild) {
  // A directory at the image path defeats both the raw file and the placeholder.
  fs::create_directories(image() / "x");
  const auto path = createFinalImage();
  ASSERT_FALSE(path);
  // The caller gets the placeholder's error; the one that led to it is found only in the log.
  EXPECT_EQ(path.error().message(),
            "failed to create fallback image: open " + image().string() + ": Is a directory");
  EXPECT_THAT(Log, HasSubstr("Failed to create bootable image: failed to create raw image: "
                             "failed to create raw image file: open " +
                             image().string() + ": Is a directory, falling back to placeholder"));
}

}  // namespace
}  // namespace vantrel
