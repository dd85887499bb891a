/*
 * Turns a root file system tree into a raw disk image in two phases, both driving host programs
 * through Host. PlanDiskImage settles the firmware, sizes, UUIDs and loader files and returns them
 * as a DiskPlan. AssembleDiskImage hands that plan to an Assembly, whose run() writes the
 * partition table, the root file system and, for a bootable image, a boot partition built as a
 * separate file and copied in near the end. The steps share a scratch directory and one name for
 * the image, both of which must be set up before the first tool runs. CheckFormat and ConvertImage
 * stand apart and deal with the finished raw image.
 */
#include "disk/disk_image.hpp"

#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/text.hpp"
#include "disk/child.hpp"
#include "disk/device.hpp"
#include "disk/sparse.hpp"

namespace vantrel::disk {
namespace fs = std::filesystem;

namespace {

// The first mke2fs that fills a file system from a directory (-d).
constexpr int kPopulateMajor = 1;
constexpr int kPopulateMinor = 43;
// The tree takes a little more room in the new file system than on its own (directories,
// extent blocks); this much is kept free besides.
constexpr std::int64_t kTreeSlackDivisor = 50;
// The boot partition holds room for a second kernel and initrd of the same size.
constexpr std::int64_t kBootPartitionSlack = 64 * kMiB;
constexpr std::string_view kRootFsType = "ext4";
constexpr std::string_view kBootLabel = "EFI";

std::string num(std::int64_t value) { return std::to_string(value); }

Command privileged(Host& host, std::string program, std::vector<std::string> args) {
  return host.privileged(Captured(std::move(program), std::move(args)));
}

// The tools that take the image's name read options out of it: e2fsprogs after a "?", mtools
// after "@@".
bool namesOptions(const std::string& path) {
  // The whole path goes to the tools, so a "?" in a parent directory's name counts as much as one
  // in the file's own.
  return path.find('?') != std::string::npos || path.find("@@") != std::string::npos;
}

// ---- planning ----------------------------------------------------------------------------

Result<Filling> chooseFilling(Host& host) {
  // Reads the version from what mkfs.ext4 -V prints, on either output stream. Text that does not
  // parse as a version counts as new enough; a program that cannot be run is an error.
  const Outcome version = host.run(Captured("mkfs.ext4", {"-V"}));
  if (!version.ok()) return Wrap("failed to run mkfs.ext4", ChildFailure("mkfs.ext4", version));
  const auto at = version.Output.find("mke2fs ");
  if (at == std::string::npos) return Filling::FromTree;
  // Skips the 7 characters of "mke2fs ", so that parsing starts at the major number.
  const char* begin = version.Output.data() + at + 7;
  const char* end = version.Output.data() + version.Output.size();
  int major = 0;
  int minor = 0;
  auto parsed = std::from_chars(begin, end, major);
  // The end is tested before the character is read, as the output may stop right after the major
  // number.
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '.') return Filling::FromTree;
  parsed = std::from_chars(parsed.ptr + 1, end, minor);
  if (parsed.ec != std::errc()) return Filling::FromTree;
  // "1.42.13" gives 1 and 42 and goes through a mount, "1.47.0" gives 1 and 47 and fills from the
  // tree. The second parse stops at the next dot, so the patch level plays no part.
  const bool populates =
      major > kPopulateMajor || (major == kPopulateMajor && minor >= kPopulateMinor);
  return populates ? Filling::FromTree : Filling::ThroughMount;
}

Status checkPrograms(Host& host, Firmware firmware, Filling filling) {
  std::vector<std::string> needed = {"sfdisk", "e2fsck", "du"};
  if (filling == Filling::FromTree) {
    // Needed even if no files turn out to be added: the plan's Files are filled in after planning.
    needed.push_back("debugfs");
  } else {
    for (const char* p : {"losetup", "mount", "umount", "cp"}) needed.push_back(p);
  }
  if (firmware != Firmware::None) {
    for (const char* p : {"mkfs.vfat", "mcopy"}) needed.push_back(p);
  }
  if (BootsBios(firmware)) needed.push_back("syslinux");
  if (BootsUefi(firmware)) needed.push_back("mmd");
  std::vector<std::string> missing;
  for (const std::string& program : needed) {
    if (!host.find(program)) missing.push_back(program);
  }
  if (!missing.empty()) {
    return Fail("the disk image needs host programs that are not installed: {}",
                fmt::join(missing, ", "));
  }
  return Ok();
}

// Bytes the tree takes on disk, read as root: parts of it may be readable by root only.
Result<std::int64_t> measureTree(Host& host, const fs::path& rootfs) {
  // With -B1 du counts in single bytes, and it counts allocated space, so a sparse file weighs
  // what it occupies and not its apparent length.
  const Outcome measured = host.run(privileged(host, "du", {"-s", "-B1", rootfs.string()}));
  if (!measured.ok()) return Wrap("failed to measure rootfs", ChildFailure("du", measured));
  // du's total is its last line, "<bytes>\t<path>".
  const std::string_view out = Trim(measured.Output);
  // The error stream is captured too, so warnings may stand above the total. A single line has no
  // newline, and the total then starts at 0.
  const auto lineStart = out.find_last_of('\n');
  const std::string_view total =
      out.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1);
  std::int64_t bytes = -1;
  const auto parsed = std::from_chars(total.data(), total.data() + total.size(), bytes);
  // The number must be followed by a tab or by nothing: "4096\t/rootfs" gives 4096, while "4096x"
  // is refused. The end is compared first, so the character behind the number is read only if
  // there is one.
  if (parsed.ec != std::errc() || bytes < 0 ||
      (parsed.ptr != total.data() + total.size() && *parsed.ptr != '\t')) {
    return Fail("failed to measure rootfs: du said {}", QuoteText(total));
  }
  return bytes;
}

// The smallest image whose root partition holds `need` bytes of files.
std::int64_t imageSizeFor(std::int64_t need, std::int64_t bootPartitionSize) {
  // Grows the partition by whole MiB until the estimated capacity covers the need. For 100 MiB of
  // files, 111 MiB would hold about 99.6 and 112 MiB holds 100.5625. Without a boot partition the
  // image is then 1 + 112 + 1 = 114 MiB, the last MiB being for the backup GPT.
  std::int64_t partition = AlignUp(need, kMiB);
  while (Ext4Capacity(partition) < need) partition += kMiB;
  return kRootStart + partition + bootPartitionSize + kMiB;
}

// ---- assembly ------------------------------------------------------------------------------

// The partition is mounted here as root, maybe in a directory that others can write to: a name
// planted there (a link, a file, a directory of another user) must not get the mount.
Status prepareMountPoint(const fs::path& dir) {
  // Uses lstat and not stat, so that a symbolic link shows up as itself and not as the directory
  // it points to.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (auto made = MakeDirs(dir, 0755); !made) return made;
    // Looks again after creating the directory, because the checks below need the attributes of
    // what now stands there.
    if (::lstat(dir.c_str(), &st) != 0) {
      return Fail(Error::system(fmt::format("lstat {}", dir.string()), errno));
    }
  }
  if (S_ISLNK(st.st_mode))
    return Fail("{} is a symbolic link, refusing to mount on it", dir.string());
  if (!S_ISDIR(st.st_mode))
    return Fail("{} is not a directory, refusing to mount on it", dir.string());
  // A directory of the invoking user or of root is accepted; getuid is the real user id, not the
  // effective one.
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return Fail("{} belongs to uid {}, neither the invoking user nor root, refusing to mount on it",
                dir.string(), st.st_uid);
  }
  return Ok();
}

// The assembly's own directory, removed with everything in it when the assembly ends.
class Scratch {
 public:
  // Only remembers the path; nothing on disk is touched before make().
  explicit Scratch(fs::path dir) : dir_(std::move(dir)) {}
  // Acts only after a successful make(), so a Scratch that was never made leaves whatever is at
  // its path alone. A failed removal is ignored, since a destructor has nowhere to report it.
  ~Scratch() {
    if (made_) (void)RemoveTree(dir_);
  }
  // A copy would remove the directory a second time, possibly while the other object still uses
  // it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Status make() {
    // Leftovers of an earlier run go first, so the later steps find their file names free.
    // Anything else kept under this path is lost too.
    if (auto s = RemoveTree(dir_); !s) return s;
    // Staged contents and tool scripts lie here, so other users get no access to the directory.
    if (auto s = MakeDirs(dir_, 0700); !s) return s;
    made_ = true;
    return Ok();
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool made_ = false;
};

// A loop device or mount held until released; released on every way out, its failure then
// beyond repair, but checked on the way that succeeds.
class Held {
 public:
  // Construct it only once the device is attached or the mount is done, because from then on the
  // destructor runs the release command.
  Held(Host& host, Command release) : host_(host), release_(std::move(release)) {
    release_.Release = true;  // it runs also, and above all, after an interruption
  }
  ~Held() {
    if (held_) (void)host_.run(release_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Status release(std::string_view context) {
    // Cleared before the command runs, so that the destructor does not try a failed release a
    // second time.
    held_ = false;
    return RunChecked(host_, release_, context);
  }

 private:
  Host& host_;
  Command release_;
  bool held_ = true;
};

// Carries one plan through the tools. It keeps references to the host, the plan and the observer,
// which must therefore outlive it.
class Assembly {
 public:
  Assembly(Host& host, const DiskPlan& plan, DiskObserver& observer)
      : host_(host),
        plan_(plan),
        observer_(observer),
        scratch_(plan.Request.WorkDir / "disk-work") {}

  Status run();

 private:
  // In bytes, as the offset options of mke2fs, losetup and e2fsprogs expect: a start at 1 MiB
  // gives "1048576".
  std::string rootOffset() const { return num(plan_.Partitions.Root.Start); }
  // e2fsprogs takes what follows the "?" as options, so disk_ must not hold one itself; nameDisk
  // sees to that.
  std::string e2fsDevice() const { return disk_.string() + "?offset=" + rootOffset(); }
  // The boot partition is made as a file of its own and written into the image at the end:
  // syslinux cannot install into a partition that starts 4 GiB or more into a file.
  std::string fatImage() const { return (scratch_.dir() / "boot-partition.img").string(); }
  fs::path inTree(const std::string& relative) const { return plan_.Request.Rootfs / relative; }

  // Announces `step`, runs `work`, and announces its end when it succeeded.
  Status step(DiskStep step, Status (Assembly::*work)());
  Status nameDisk();
  Status partition();
  Status fillFromTree();
  Status placeWithDebugfs();
  Status fillThroughMount();
  Status placeInMount();
  Status check();
  Status bootPartition();
  Status placeBootPartition();
  Status biosLoader();
  Status uefiLoader();
  Status mcopy(const fs::path& source, std::string_view target, bool asRoot,
               std::string_view context);
  Result<fs::path> stage(std::string_view name, std::string_view content);

  Host& host_;
  const DiskPlan& plan_;
  DiskObserver& observer_;
  Scratch scratch_;
  // Empty until nameDisk() has run.
  fs::path disk_;  // the image as the tools are given it
};

// A failed step is never reported as finished: the observer then sees a start without its end.
// Steps can nest, as the boot files do when the root file system is filled through a mount.
Status Assembly::step(DiskStep step, Status (Assembly::*work)()) {
  observer_.starting(step);
  if (auto s = (this->*work)(); !s) return s;
  observer_.finished(step);
  return Ok();
}

// The order matters: the table comes before the contents, the root file system is checked after
// its last change, and the boot partition's file is copied into the image once the loaders are in
// it.
Status Assembly::run() {
  if (auto s = scratch_.make(); !s)
    return Wrap("failed to create the disk work directory", s.error());
  // Comes after make(), since the alias for an awkward image path lives in the scratch directory.
  if (auto s = nameDisk(); !s) return s;
  if (auto s = step(DiskStep::PartitionTable, &Assembly::partition); !s) return s;
  if (plan_.RootFilling == Filling::FromTree) {
    if (auto s = step(DiskStep::RootFilesystem, &Assembly::fillFromTree); !s) return s;
    if (!plan_.Files.empty()) {
      if (auto s = step(DiskStep::BootFiles, &Assembly::placeWithDebugfs); !s) return s;
    }
  } else if (auto s = step(DiskStep::RootFilesystem, &Assembly::fillThroughMount); !s) {
    return s;
  }
  if (auto s = step(DiskStep::FilesystemCheck, &Assembly::check); !s) return s;
  if (!plan_.bootable()) return Ok();
  if (auto s = step(DiskStep::BootPartition, &Assembly::bootPartition); !s) return s;
  if (BootsBios(plan_.BootFirmware)) {
    if (auto s = step(DiskStep::BiosLoader, &Assembly::biosLoader); !s) return s;
  }
  if (BootsUefi(plan_.BootFirmware)) {
    if (auto s = step(DiskStep::UefiLoader, &Assembly::uefiLoader); !s) return s;
  }
  // The loader steps change the separate boot partition file and not the image, so copying it any
  // earlier would lose their work.
  if (auto s = placeBootPartition(); !s) return s;
  if (BootsBios(plan_.BootFirmware)) {
    // sfdisk has written the first sector by now, so its protective MBR cannot overwrite the boot
    // code.
    if (auto s = WriteMbrCode(disk_, plan_.MbrCode); !s) {
      return Wrap("failed to write boot code", s.error());
    }
  }
  return Ok();
}

// Settles the name under which the tools get the image: its own absolute path, or a symbolic link
// in the scratch directory if that path would be read as options.
Status Assembly::nameDisk() {
  // Absolute, because a relative target would be resolved from the link's directory and not from
  // the working directory.
  const fs::path image = fs::absolute(plan_.Request.Image);
  if (!namesOptions(image.string())) {
    disk_ = image;
    return Ok();
  }
  const fs::path alias = scratch_.dir() / "image.raw";
  // The link's path starts with the caller's WorkDir, which may hold the same characters; then no
  // usable name is left.
  if (namesOptions(alias.string())) {
    return Fail("the image path {} holds \"?\" or \"@@\", which the disk tools read as options",
                image.string());
  }
  std::error_code ec;
  fs::create_symlink(image, alias, ec);
  if (ec) return Fail(Error::system(fmt::format("symlink {}", alias.string()), ec));
  disk_ = alias;
  return Ok();
}

Status Assembly::partition() {
  // The image is a plain file, so sfdisk is told to skip the check for a device in use and not to
  // announce the new table to the kernel.
  Command command =
      Captured("sfdisk", {"--quiet", "--no-reread", "--no-tell-kernel", disk_.string()});
  command.Input = SfdiskScript(plan_.Partitions);
  return RunChecked(host_, command, "failed to create partition table");
}

Status Assembly::fillFromTree() {
  const Partition& root = plan_.Partitions.Root;
  // Runs as root, because parts of the tree may be readable by root only. The explicit size keeps
  // the file system inside its partition, away from the boot partition and the backup GPT behind
  // it: a root partition of 112 MiB is passed as "114688k".
  return RunChecked(
      host_,
      privileged(host_, "mkfs.ext4",
                 {"-F", "-q", "-t", std::string(kRootFsType), "-U", plan_.FilesystemUuid, "-d",
                  plan_.Request.Rootfs.string(), "-E", "offset=" + rootOffset(), disk_.string(),
                  num(root.Size / 1024) + "k"}),
      "failed to create root filesystem from rootfs");
}

Status Assembly::placeWithDebugfs() {
  const fs::path stageDir = scratch_.dir() / "files";
  if (auto s = MakeDirs(stageDir, 0700); !s) return Wrap("failed to write boot files", s.error());
  // The script refers to contents under stageDir, so the scratch directory has to stay until
  // debugfs has finished.
  const auto script = DebugfsScript(plan_.Files, stageDir);
  if (!script) return Wrap("failed to write boot files", script.error());
  const auto commands = stage("debugfs.cmd", *script);
  if (!commands) return Wrap("failed to write boot files", commands.error());
  const Outcome done =
      host_.run(Captured("debugfs", {"-w", "-f", commands->string(), e2fsDevice()}));
  if (!done.ok()) return Wrap("failed to write boot files", ChildFailure("debugfs", done));
  // debugfs can exit with status 0 although a command in its script failed, so its output is
  // examined as well, against the script it was given.
  if (const std::string complaints = DebugfsComplaints(done.Output, *script); !complaints.empty()) {
    return Fail("failed to write boot files: debugfs: {}", complaints);
  }
  return Ok();
}

Status Assembly::fillThroughMount() {
  const Partition& root = plan_.Partitions.Root;
  // The offset and size limit make the loop device show just the root partition, so mkfs.ext4
  // below needs neither an offset nor a size.
  Command attach = Captured("losetup", {"--find", "--show", "--offset", num(root.Start),
                                        "--sizelimit", num(root.Size), disk_.string()});
  // The device name is read from standard output; a warning on the error stream must not get mixed
  // into it.
  attach.Output = OutputMode::CaptureStdout;
  const Outcome attached = host_.run(host_.privileged(std::move(attach)));
  if (!attached.ok())
    return Wrap("failed to set up loop device", ChildFailure("losetup", attached));
  const std::string loop(Trim(attached.Output));
  // From here on each return detaches the device. It is declared before unmount, and destructors
  // run in reverse order, so the file system is unmounted before its device goes.
  Held detach(host_, host_.privileged(Captured("losetup", {"-d", loop})));
  // Should the node never appear, formatting it says so.
  (void)WaitForPath(loop, plan_.Request.Settings.DeviceWait);
  if (auto s = RunChecked(host_,
                          privileged(host_, "mkfs.ext4",
                                     {"-F", "-q", "-t", std::string(kRootFsType), "-U",
                                      plan_.FilesystemUuid, loop}),
                          "failed to format partition");
      !s) {
    return s;
  }
  const fs::path& mountPoint = plan_.Request.MountPoint;
  if (auto s = prepareMountPoint(mountPoint); !s)
    return Wrap("failed to create mount point", s.error());
  if (auto s = RunChecked(host_, privileged(host_, "mount", {loop, mountPoint.string()}),
                          "failed to mount partition");
      !s) {
    return s;
  }
  Held unmount(host_, host_.privileged(Captured("umount", {mountPoint.string()})));
  // The "/." copies what is in the tree, hidden files included, and not the directory itself; -a
  // keeps owners, modes and links.
  if (auto s = RunChecked(
          host_,
          privileged(host_, "cp",
                     {"-a", plan_.Request.Rootfs.string() + "/.", mountPoint.string() + "/"}),
          "failed to copy rootfs");
      !s) {
    return s;
  }
  if (!plan_.Files.empty()) {
    // Has to run while the partition is mounted, so this step starts and ends inside
    // RootFilesystem.
    if (auto s = step(DiskStep::BootFiles, &Assembly::placeInMount); !s) return s;
  }
  // Released by hand on success, so that a failure is reported and the data is written out before
  // e2fsck reads the image. If unmounting fails, the destructor of detach still tries to free the
  // device.
  if (auto s = unmount.release("failed to unmount partition"); !s) return s;
  return detach.release("failed to detach loop device");
}

Status Assembly::placeInMount() {
  constexpr std::string_view kContext = "failed to write boot files";
  const fs::path& mountPoint = plan_.Request.MountPoint;
  const fs::path stageDir = scratch_.dir() / "files";
  if (auto s = MakeDirs(stageDir, 0700); !s) return Wrap(kContext, s.error());
  for (std::size_t i = 0; i < plan_.Files.size(); ++i) {
    const Placement& p = plan_.Files[i];
    // Joining an absolute path would replace the mount point and aim at the host's own file. With
    // the root stripped, "/etc/fstab" becomes etc/fstab below the mount point.
    const std::string target = (mountPoint / fs::path(p.Path).relative_path()).string();
    // mkdir and chmod read the mode as octal digits: 0644 becomes "644".
    const std::string mode = fmt::format("{:o}", p.Mode);
    if (p.Directory) {
      // Without -p, a directory that exists already is an error and the parent must be there, so
      // plan_.Files has to list parents before their contents.
      if (auto s = RunChecked(host_, privileged(host_, "mkdir", {"-m", mode, target}), kContext);
          !s) {
        return s;
      }
      continue;
    }
    // Named by index, so that two files with the same base name in different directories do not
    // collide.
    const fs::path staged = stageDir / std::to_string(i);
    if (auto s = WriteFile(staged, p.Content, p.Mode); !s) return Wrap(kContext, s.error());
    // cp writes into an existing file, which keeps its owner; the mode is set either way.
    for (const auto& args : {std::vector<std::string>{"cp", staged.string(), target},
                             std::vector<std::string>{"chmod", mode, target}}) {
      if (auto s = RunChecked(host_, privileged(host_, args[0], {args.begin() + 1, args.end()}),
                              kContext);
          !s) {
        return s;
      }
    }
  }
  return Ok();
}

Status Assembly::check() {
  // -f checks even a file system marked clean, and -n opens it read-only, so a damaged one is
  // reported and not repaired.
  return RunChecked(host_, Captured("e2fsck", {"-f", "-n", e2fsDevice()}),
                    "root filesystem check failed");
}

// Writes a small file into the scratch directory and returns its path, for tools that take their
// input from a file.
Result<fs::path> Assembly::stage(std::string_view name, std::string_view content) {
  const fs::path path = scratch_.dir() / name;
  if (auto s = WriteFile(path, content, 0600); !s) return Fail(s.error());
  return path;
}

// Copies one file into the boot partition's file. The "::" stands for the image given with -i, so
// "/syslinux.cfg" becomes "::/syslinux.cfg". asRoot is for sources in the tree that an ordinary
// user may not be able to read.
Status Assembly::mcopy(const fs::path& source, std::string_view target, bool asRoot,
                       std::string_view context) {
  Command command =
      Captured("mcopy", {"-i", fatImage(), source.string(), "::" + std::string(target)});
  if (asRoot) command = host_.privileged(std::move(command));
  return RunChecked(host_, command, context);
}

// Makes the FAT32 file that the loader steps then add to. It needs the plan's Boot partition and
// Kernel to be set, which holds for a bootable plan. Clusters of one sector keep their number high
// enough for FAT32 on a small partition.
Status Assembly::bootPartition() {
  constexpr std::string_view kContext = "failed to create EFI system partition";
  const Partition& boot = *plan_.Partitions.Boot;
  const std::string startSector = num(boot.Start / kSector);
  if (auto s = CreateSparseFile(fatImage(), boot.Size); !s) return Wrap(kContext, s.error());
  // The hidden sectors say where the partition starts on the disk; syslinux's boot sector
  // reads its loader relative to them.
  if (auto s =
          RunChecked(host_,
                     Captured("mkfs.vfat", {"-F", "32", "-s", "1", "-n", std::string(kBootLabel),
                                            "--mbr=n", "-h", startSector, fatImage()}),
                     kContext);
      !s) {
    return s;
  }
  // uefiLoader copies into these directories and does not create them. Parents stand before their
  // children in the list, as mmd makes them in that order.
  if (BootsUefi(plan_.BootFirmware)) {
    if (auto s = RunChecked(host_,
                            Captured("mmd", {"-i", fatImage(), "::/EFI", "::/EFI/BOOT", "::/loader",
                                             "::/loader/entries"}),
                            kContext);
        !s) {
      return s;
    }
  }
  // The kernel and initrd may be readable by root only.
  const KernelFiles& kernel = *plan_.Kernel;
  if (auto s = mcopy(inTree(kernel.Kernel), kEspKernel, true, kContext); !s) return s;
  // An empty Initrd means the kernel boots without one; the loader configurations test the same
  // field.
  if (!kernel.Initrd.empty()) {
    if (auto s = mcopy(inTree(kernel.Initrd), kEspInitrd, true, kContext); !s) return s;
  }
  return Ok();
}

Status Assembly::placeBootPartition() {
  if (auto s = CopyInto(fatImage(), disk_, plan_.Partitions.Boot->Start); !s) {
    return Wrap("failed to write the EFI system partition into the image", s.error());
  }
  return Ok();
}

Status Assembly::biosLoader() {
  constexpr std::string_view kContext = "failed to install syslinux";
  const auto config =
      stage("syslinux.cfg", SyslinuxConfig(plan_.KernelOptions, !plan_.Kernel->Initrd.empty()));
  if (!config) return Wrap(kContext, config.error());
  if (auto s = mcopy(*config, "/syslinux.cfg", false, kContext); !s) return s;
  // The file starts with the partition's first byte, so syslinux needs no offset and no root
  // rights.
  if (auto s = RunChecked(host_, Captured("syslinux", {"--install", fatImage()}), kContext); !s) {
    return s;
  }
  return Ok();
}

Status Assembly::uefiLoader() {
  constexpr std::string_view kContext = "failed to install systemd-boot";
  // This is the path UEFI firmware on x86-64 tries on a disk that has no boot entry of its own.
  if (auto s = mcopy(plan_.Efi.Path, "/EFI/BOOT/BOOTX64.EFI", plan_.Efi.InTree, kContext); !s) {
    return s;
  }
  const auto loader = stage("loader.conf", LoaderConfig());
  if (!loader) return Wrap(kContext, loader.error());
  if (auto s = mcopy(*loader, "/loader/loader.conf", false, kContext); !s) return s;
  const auto entry =
      stage("vantrel.conf", LoaderEntry(plan_.KernelOptions, !plan_.Kernel->Initrd.empty()));
  if (!entry) return Wrap(kContext, entry.error());
  return mcopy(*entry, "/loader/entries/vantrel.conf", false, kContext);
}

}  // namespace

Result<DiskPlan> PlanDiskImage(Host& host, DiskRequest request) {
  DiskPlan plan;
  // Rounds down, so the image never exceeds the requested size; up to a MiB less one byte is given
  // up.
  plan.Size = AlignDown(request.Size, kMiB);
  const auto kernel = FindKernel(request.Rootfs);
  if (!kernel) return Wrap("failed to look for a kernel in rootfs", kernel.error());
  const auto firmware = ResolveBoot(request.Boot, kernel->has_value());
  if (!firmware) return Fail(firmware.error());
  plan.BootFirmware = *firmware;
  // The double dereference relies on ResolveBoot choosing a bootable firmware only if a kernel was
  // found.
  if (plan.bootable()) plan.Kernel = **kernel;

  // Comes before checkPrograms, because the way of filling decides which programs are needed.
  const auto filling = chooseFilling(host);
  if (!filling) return Fail(filling.error());
  plan.RootFilling = *filling;
  if (auto s = checkPrograms(host, plan.BootFirmware, plan.RootFilling); !s) return Fail(s.error());
  const auto treeBytes = measureTree(host, request.Rootfs);
  if (!treeBytes) return Fail(treeBytes.error());
  plan.TreeBytes = *treeBytes;

  // A kernel and initrd of 40 MiB together ask for 2 * 40 + 64 = 144 MiB, unless the minimum is
  // larger. Zero tells PlanLayout to leave the boot partition out.
  const std::int64_t bootSize =
      plan.bootable() ? std::max(kMinBootPartitionSize,
                                 AlignUp(2 * plan.Kernel->Bytes + kBootPartitionSlack, kMiB))
                      : 0;
  // Adds a fiftieth, 2 percent: a tree of 1000 MiB needs 1020 MiB.
  const std::int64_t need = plan.TreeBytes + plan.TreeBytes / kTreeSlackDivisor;
  auto layout =
      PlanLayout(plan.Size, bootSize, BootsBios(plan.BootFirmware), request.Settings.Uuids);
  // A disk too small for any layout and a root partition too small for the tree give the same
  // message, as the size to ask for is what the user needs in both cases.
  if (!layout || Ext4Capacity(layout->Root.Size) < need) {
    return Fail(
        "the root filesystem takes {} and does not fit into an image of {}: it needs an "
        "image of at least {}",
        FormatSize(plan.TreeBytes), FormatSize(plan.Size),
        FormatSize(imageSizeFor(need, bootSize)));
  }
  plan.Partitions = std::move(*layout);
  // This UUID names the file system, while the kernel options get the partition's. It is drawn
  // after those of the layout, an order that shows when Uuids is a predictable source.
  plan.FilesystemUuid = request.Settings.Uuids();
  plan.KernelOptions = KernelOptions(plan.Partitions.Root.Uuid);

  if (BootsBios(plan.BootFirmware)) {
    auto code = FindMbrCode(request.Settings.MbrCandidates);
    if (!code) return Fail(code.error());
    plan.MbrCode = *code;
  }
  if (BootsUefi(plan.BootFirmware)) {
    // May have to fetch the program, so it comes after the checks that can fail without it.
    auto efi = FindSystemdBoot(host, request.Rootfs, request.Settings.CacheDir);
    if (!efi) return Fail(efi.error());
    plan.Efi = *efi;
  }
  // Moved last, because the steps above still read the request.
  plan.Request = std::move(request);
  return plan;
}

// The scratch directory is gone again when this returns, whether or not the assembly succeeded,
// unless removing it fails.
Status AssembleDiskImage(Host& host, const DiskPlan& plan, DiskObserver& observer) {
  Assembly assembly(host, plan, observer);
  return assembly.run();
}

Status CheckFormat(std::string_view format) {
  // Names must match exactly; "RAW" or "QCOW2" is refused.
  if (format == "raw") return Ok();
  for (std::string_view known : kConvertibleFormats) {
    if (format == known) return Ok();
  }
  return Fail("unsupported format: {}", format);
}

Status ConvertImage(Host& host, const fs::path& raw, std::string_view format,
                    const fs::path& output) {
  // The source format is stated, so qemu-img does not guess it from the image's content. The
  // target format is passed on unchecked; CheckFormat is the place to refuse one.
  return RunChecked(host,
                    Captured("qemu-img", {"convert", "-f", "raw", "-O", std::string(format),
                                          raw.string(), output.string()}),
                    fmt::format("failed to write the {} image", format));
}

}  // namespace vantrel::disk
