#include "imager.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
namespace boot = vantrel::bootfiles;

constexpr const char* kDefaultOutput = "debian-working-minimal.img";
constexpr const char* kImageSize = "5G";

// A line whose message is filled with the text of an error.
using ErrorLine = fmt::format_string<const std::string&>;

bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// /tmp is writable by everyone and the partition is mounted here as root: a name that someone
// else planted there (a link to elsewhere, a file, a directory of another user) must not get
// the mount. The sticky bit of /tmp keeps others from swapping a directory of ours or root's.
Status checkMountPoint(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(Error::system(fmt::format("lstat {}", dir.string()), errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return fail("{} is a symbolic link, refusing to mount on it", dir.string());
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail("{} is not a directory, refusing to mount on it", dir.string());
  }
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return fail("{} belongs to uid {}, neither the invoking user nor root, refusing to mount on it",
                dir.string(), st.st_uid);
  }
  return ok();
}

Status prepareMountPoint(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (auto made = make_dirs(dir, 0755); !made) return made;
  }
  return checkMountPoint(dir);
}

// Partitioning returns before the kernel or udev has always made the partition's device node;
// formatting at once would fail a run that a moment's patience lets through.
void waitForDevice(const std::string& device, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::access(device.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status statusOf(const Result<fs::path>& path) {
  if (!path) return fail(path.error());
  return ok();
}

class Imager {
 public:
  Imager(Host& host, std::FILE* out, const ImagerSettings& settings)
      : host_(host), out_(out), settings_(settings), mount_point_(settings.mount_point.string()) {}

  int run(const std::vector<std::string>& args);

 private:
  // The attached loop device, detached on every way out once it exists.
  class LoopDevice {
   public:
    LoopDevice(Imager& imager, std::string device) : imager_(imager), device_(std::move(device)) {}
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() {
      imager_.say("Cleaning up loop device: {}\n", device_);
      imager_.sudo("losetup", {"-d", device_}, OutputMode::Discard);
    }

   private:
    Imager& imager_;
    std::string device_;
  };

  // The mounted partition, unmounted on every way out once mounted (before the loop device).
  class Mount {
   public:
    explicit Mount(Imager& imager) : imager_(imager) {}
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() {
      imager_.say("Unmounting {}...\n", imager_.mount_point_);
      imager_.sudo("umount", {imager_.mount_point_}, OutputMode::Discard);
    }

   private:
    Imager& imager_;
  };

  template <typename... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(out_, format, std::forward<Args>(args)...);
  }

  // Our lines and the children's output share the terminal: ours must be out before theirs.
  Outcome start(const Command& command) {
    std::fflush(out_);
    return host_.run(command);
  }
  Outcome sudo(std::string program, std::vector<std::string> args, OutputMode output) {
    Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.output = output;
    return start(host_.privileged(std::move(command)));
  }

  bool succeeded(const Status& status, ErrorLine error_line) {
    if (!status) say(error_line, status.error().message());
    return status.has_value();
  }

  bool createImage();
  std::optional<std::string> attachLoopDevice();
  bool partition(const std::string& loop_device);
  bool format(const std::string& partition);
  bool mountPartition(const std::string& partition);
  bool copyRootfs();
  void setUpSystem(const std::string& partition);
  Result<fs::path> inImage(std::string_view relative) const;
  Status makeImageDir(std::string_view relative) const;
  Status tee(const fs::path& path, std::string_view content);
  Status writeImageFile(std::string_view relative, std::string_view content);
  void writeRcS();
  void installExtlinux();
  void installSyslinux(const std::string& partition);
  void printSummary();

  Host& host_;
  std::FILE* out_;
  const ImagerSettings& settings_;
  std::string mount_point_;
  std::string rootfs_;
  std::string output_;
};

int Imager::run(const std::vector<std::string>& args) {
  if (args.empty()) {
    say("Usage: minimal-imager <rootfs-path> [output-path]\n");
    return 1;
  }
  rootfs_ = args[0];
  output_ = args.size() > 1 ? args[1] : kDefaultOutput;
  say("Creating working minimal bootable image from rootfs: {}\n", rootfs_);
  say("Output: {}\n", output_);
  if (missing(rootfs_)) {
    say("Error: rootfs path does not exist: {}\n", rootfs_);
    return 1;
  }
  if (!createImage()) return 1;
  const auto loop_device = attachLoopDevice();
  if (!loop_device) return 1;
  const LoopDevice loop(*this, *loop_device);
  if (!partition(*loop_device)) return 1;
  const std::string partition_device = *loop_device + "p1";
  say("Partition device: {}\n", partition_device);
  if (!format(partition_device) || !mountPartition(partition_device)) return 1;
  const Mount mount(*this);
  if (!copyRootfs()) return 1;
  setUpSystem(partition_device);
  printSummary();
  return 0;
}

bool Imager::createImage() {
  say("Creating {} raw disk image...\n", kImageSize);
  Command command;
  command.program = "qemu-img";
  command.args = {"create", "-f", "raw", output_, kImageSize};
  command.output = OutputMode::PassThrough;
  return succeeded(start(command).status, "Error creating image: {}\n");
}

std::optional<std::string> Imager::attachLoopDevice() {
  say("Setting up loop device...\n");
  const Outcome attached =
      sudo("losetup", {"--find", "--show", output_}, OutputMode::CaptureStdout);
  if (!succeeded(attached.status, "Error setting up loop device: {}\n")) return std::nullopt;
  std::string device(trim(attached.output));
  say("Loop device: {}\n", device);
  return device;
}

bool Imager::partition(const std::string& loop_device) {
  say("Creating GPT partition table...\n");
  if (!succeeded(sudo("parted", {loop_device, "mklabel", "gpt"}, OutputMode::PassThrough).status,
                 "Error creating partition table: {}\n")) {
    return false;
  }
  say("Creating partition...\n");
  return succeeded(sudo("parted", {loop_device, "mkpart", "primary", "ext4", "1MiB", "100%"},
                        OutputMode::PassThrough)
                       .status,
                   "Error creating partition: {}\n");
}

bool Imager::format(const std::string& partition) {
  say("Formatting partition with ext4...\n");
  waitForDevice(partition, settings_.partition_wait);
  return succeeded(sudo("mkfs.ext4", {partition}, OutputMode::PassThrough).status,
                   "Error formatting partition: {}\n");
}

bool Imager::mountPartition(const std::string& partition) {
  if (!succeeded(prepareMountPoint(mount_point_), "Error creating mount point: {}\n")) {
    return false;
  }
  say("Mounting partition to {}...\n", mount_point_);
  return succeeded(sudo("mount", {partition, mount_point_}, OutputMode::PassThrough).status,
                   "Error mounting partition: {}\n");
}

bool Imager::copyRootfs() {
  say("Copying rootfs content from {} to {}...\n", rootfs_, mount_point_);
  // "/." and "/" put the directory's contents, hidden entries included, at the partition's root.
  return succeeded(
      sudo("cp", {"-a", rootfs_ + "/.", mount_point_ + "/"}, OutputMode::PassThrough).status,
      "Error copying rootfs: {}\n");
}

// Everything after the copy only warns: an image that lacks a boot file is still worth having.
void Imager::setUpSystem(const std::string& partition) {
  say("Fixing permissions...\n");
  if (auto owned = sudo("chown", {"-R", "root:root", mount_point_}, OutputMode::PassThrough);
      !owned.ok()) {
    say("Warning: could not fix ownership: {}\n", owned.error().message());
  }
  say("Setting up minimal working system...\n");
  if (auto made = makeImageDir("boot"); !made) {
    say("Warning: could not create boot directory: {}\n", made.error().message());
  }
  say("Creating fstab...\n");
  if (auto written = writeImageFile("etc/fstab", boot::kFstab); !written) {
    say("Warning: could not create fstab: {}\n", written.error().message());
  }
  say("Creating inittab...\n");
  if (auto written = writeImageFile("etc/inittab", boot::kInittab); !written) {
    say("Warning: could not create inittab: {}\n", written.error().message());
  }
  writeRcS();
  if (auto written = writeImageFile("boot/cmdline.txt", fmt::format("{}\n", boot::kCmdline));
      !written) {
    say("Warning: could not create cmdline.txt: {}\n", written.error().message());
  }
  installExtlinux();
  if (auto written = writeImageFile("boot/syslinux.cfg", boot::kSyslinuxCfg); !written) {
    say("Warning: could not create syslinux.cfg: {}\n", written.error().message());
  }
  installSyslinux(partition);
}

// The copied tree may hold absolute symbolic links meant for the image's own root; followed from
// the host they would lead writes made as root onto the host's files.
Result<fs::path> Imager::inImage(std::string_view relative) const {
  return confined_path(settings_.mount_point, relative);
}

Status Imager::makeImageDir(std::string_view relative) const {
  const auto path = inImage(relative);
  if (!path) return fail(path.error());
  return make_dirs(*path, 0755);
}

// Through sudo because the copied tree belongs to root by now.
Status Imager::tee(const fs::path& path, std::string_view content) {
  Command command;
  command.program = "tee";
  command.args = {path.string()};
  command.output = OutputMode::PassThrough;
  command.discard_stdout = true;
  command.input = std::string(content);
  return start(host_.privileged(std::move(command))).status;
}

Status Imager::writeImageFile(std::string_view relative, std::string_view content) {
  const auto path = inImage(relative);
  if (!path) return fail(path.error());
  return tee(*path, content);
}

void Imager::writeRcS() {
  say("Creating rcS script...\n");
  if (auto made = makeImageDir("etc/init.d"); !made) {
    say("Warning: could not create init.d directory: {}\n", made.error().message());
  }
  const auto path = inImage("etc/init.d/rcS");
  if (auto written = path ? tee(*path, boot::kRcS) : statusOf(path); !written) {
    say("Warning: could not create rcS: {}\n", written.error().message());
  }
  // Only a resolved path may be handed to a root chmod, which follows links.
  if (path) sudo("chmod", {"+x", path->string()}, OutputMode::Discard);
}

void Imager::installExtlinux() {
  say("Installing extlinux bootloader...\n");
  if (!host_.find("extlinux")) {
    say("extlinux not available, skipping bootloader installation\n");
    return;
  }
  const auto boot_dir = inImage("boot");
  const Status installed =
      boot_dir ? sudo("extlinux", {"--install", boot_dir->string()}, OutputMode::PassThrough).status
               : statusOf(boot_dir);
  if (!installed) {
    say("Warning: extlinux installation failed: {}\n", installed.error().message());
  } else {
    say("extlinux installed successfully\n");
  }
}

void Imager::installSyslinux(const std::string& partition) {
  if (!host_.find("syslinux")) {
    say("syslinux not available\n");
    return;
  }
  say("Installing syslinux...\n");
  const Outcome installed = sudo("syslinux", {"--install", partition}, OutputMode::PassThrough);
  if (!installed.ok()) {
    say("Warning: syslinux installation failed: {}\n", installed.error().message());
  } else {
    say("syslinux installed successfully\n");
  }
}

void Imager::printSummary() {
  say("\n✅ Working minimal bootable image created successfully: {}\n", output_);
  say("Image size: {}\n", kImageSize);
  say("Filesystem: ext4\n");
  say("Bootloader: extlinux/syslinux\n");
  say("Init system: Simple sysvinit with /bin/sh\n");
  say("\nTo test the image:\n");
  say("qemu-system-x86_64 -m 2G -drive file={},format=raw -nographic -serial stdio\n", output_);
  say("\nNote: This image will boot to a shell prompt. You can run commands like:\n");
  say("  ls /                    # List files\n");
  say("  cat /etc/os-release     # Show OS info\n");
  say("  exit                     # Exit shell\n");
  say("\nIMPORTANT: This image will boot to a shell but may not have a full kernel.\n");
  say("For a fully bootable system, you need to install a kernel.\n");
}

}  // namespace

int RunImager(const std::vector<std::string>& args, Host& host, std::FILE* out,
              const ImagerSettings& settings) {
  Imager imager(host, out, settings);
  const int status = imager.run(args);
  std::fflush(out);
  return status;
}

}  // namespace vantrel::imager
