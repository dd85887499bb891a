/*
 * Turns a rootfs directory into a raw disk image and tells the user about each step. RunImager
 * builds an Imager, whose run() checks the arguments, plans the disk, creates the image with
 * qemu-img, adds the boot files to the plan and hands it to AssembleDiskImage. That call reports
 * back through starting() and finished(), and the step started last decides which error line a
 * failure gets. Planning has to come before the boot files, since some of them depend on whether
 * the plan is bootable.
 */
#include "imager.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "base/files.hpp"
#include "bootfiles/boot_files.hpp"

namespace vantrel::imager {
namespace {

namespace fs = std::filesystem;
namespace boot = vantrel::bootfiles;

constexpr const char* kDefaultOutput = "debian-working-minimal.img";
// qemu-img takes 5G as 5 * 1024^3 = 5368709120 bytes. The planner gets its size from kImageBytes,
// so the two must be changed together.
constexpr const char* kImageSize = "5G";
constexpr std::int64_t kImageBytes = 5 * disk::kGiB;

// True only for ENOENT, which includes an empty path and a dangling link. Other stat failures,
// such as a denied directory, give false and are left for the planning to report.
bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The message of the step's own failure, without the context phrase that the tool's error
// line already says in its words.
std::string causeOf(const Error& error) {
  return error.cause() != nullptr ? error.cause()->message() : error.message();
}

// A directory of the tool's own below /tmp, removed with its contents when the run ends.
class RunDir {
 public:
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer. On failure path_
  // stays empty, which plan() turns into the error message.
  RunDir() {
    std::string templ = "/tmp/minimal-imager-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~RunDir() {
    if (!path_.empty()) (void)RemoveTree(path_);
  }
  // A copy would remove the same directory a second time, possibly while the other one is still in
  // use.
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One file or directory the tool adds to the image, with its progress line and its warning.
struct BootEntry {
  // Relative to the image root, with no leading slash. contentOf() and setUpSystem() compare it
  // literally, so a changed spelling here must be changed there too.
  std::string_view Path;
  bool Directory;
  mode_t Mode;
  bool Executable;
  std::string_view Progress;  // printed before it, when not empty
  fmt::format_string<const std::string&> Warning;
};

class Imager final : public disk::DiskObserver {
 public:
  Imager(Host& host, std::FILE* out, const ImagerSettings& settings)
      : host_(host), out_(out), settings_(settings) {}

  int run(const std::vector<std::string>& args);

  void starting(disk::DiskStep step) override;
  void finished(disk::DiskStep step) override;

 private:
  template <typename... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(out_, format, std::forward<Args>(args)...);
    // Our lines and the children's output share the terminal: ours must be out before theirs.
    std::fflush(out_);
  }

  std::optional<disk::DiskPlan> plan(const fs::path& workDir);
  bool createImage();
  void setUpSystem(disk::DiskPlan& plan);
  std::string contentOf(std::string_view path, const disk::DiskPlan& plan) const;
  void failed(const Error& error);
  void printSummary(const disk::DiskPlan& plan);

  Host& host_;
  std::FILE* out_;
  // A reference, as is host_: both must outlive the Imager. A defaulted settings argument of
  // RunImager lives until that call is over, which is long enough.
  const ImagerSettings& settings_;
  std::string rootfs_;
  std::string output_;
  // Read by failed(). A failure before any step has started is therefore reported as one of the
  // partition table.
  disk::DiskStep current_ = disk::DiskStep::PartitionTable;
};

// Entries are resolved from top to bottom, so a directory stands before the files in it:
// etc/init.d before etc/init.d/rcS. The rcS entry has no progress text because its directory's
// line has already announced the script.
constexpr BootEntry kBootEntries[] = {
    {"boot", true, 0755, false, "Setting up minimal working system...\n",
     "Warning: could not create boot directory: {}\n"},
    {"etc/fstab", false, 0644, false, "Creating fstab...\n",
     "Warning: could not create fstab: {}\n"},
    {"etc/inittab", false, 0644, false, "Creating inittab...\n",
     "Warning: could not create inittab: {}\n"},
    {"etc/init.d", true, 0755, false, "Creating rcS script...\n",
     "Warning: could not create init.d directory: {}\n"},
    {"etc/init.d/rcS", false, 0755, true, "", "Warning: could not create rcS: {}\n"},
    {"boot/cmdline.txt", false, 0644, false, "", "Warning: could not create cmdline.txt: {}\n"},
    {"boot/syslinux.cfg", false, 0644, false, "", "Warning: could not create syslinux.cfg: {}\n"},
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
  // Made even when the settings name a work directory, and then left unused. It is a local of
  // run() so that it outlasts the assembly and is removed on every return below.
  const RunDir ownDir;
  const fs::path workDir = settings_.WorkDir.empty() ? ownDir.path() : settings_.WorkDir;
  auto planned = plan(workDir);
  if (!planned) return 1;
  if (!createImage()) return 1;
  // Cannot fail the run: it only extends the plan's file list, which the next call writes into the
  // image.
  setUpSystem(*planned);
  if (auto made = disk::AssembleDiskImage(host_, *planned, *this); !made) {
    failed(made.error());
    return 1;
  }
  printSummary(*planned);
  return 0;
}

std::optional<disk::DiskPlan> Imager::plan(const fs::path& workDir) {
  // Empty only when the settings name no directory and mkdtemp failed.
  if (workDir.empty()) {
    say("Error preparing image: cannot create a work directory below /tmp\n");
    return std::nullopt;
  }
  disk::DiskRequest request;
  request.Rootfs = rootfs_;
  request.Image = output_;
  request.Size = kImageBytes;
  request.WorkDir = workDir;
  request.MountPoint = settings_.MountPoint;
  request.Settings = settings_.Disk;
  auto planned = disk::PlanDiskImage(host_, std::move(request));
  if (!planned) {
    say("Error preparing image: {}\n", planned.error().message());
    return std::nullopt;
  }
  if (planned->Kernel) {
    say("Kernel: {}\n", planned->Kernel->Kernel);
  } else {
    // Not an error: the run goes on and makes an image without a boot loader, and printSummary()
    // says so again at the end.
    say("No kernel in the rootfs (boot/vmlinuz-*): the image will not be bootable\n");
  }
  return std::move(*planned);
}

bool Imager::createImage() {
  say("Creating {} raw disk image...\n", kImageSize);
  Command command;
  command.Program = "qemu-img";
  command.Args = {"create", "-f", "raw", output_, kImageSize};
  command.Output = OutputMode::PassThrough;
  std::fflush(out_);
  const Outcome made = host_.run(command);
  if (!made.ok()) {
    say("Error creating image: {}\n", made.error().message());
    return false;
  }
  return true;
}

std::string Imager::contentOf(std::string_view path, const disk::DiskPlan& plan) const {
  if (path == "etc/fstab") {
    // A bootable image names its root by filesystem UUID, so the entry holds whatever device name
    // the disk gets. The UUID comes from the plan, which is why the plan has to exist first.
    return plan.bootable() ? boot::FstabWithRoot("UUID=" + plan.FilesystemUuid)
                           : std::string(boot::kFstab);
  }
  if (path == "etc/inittab") return std::string(boot::kInittab);
  if (path == "etc/init.d/rcS") return std::string(boot::kRcS);
  if (path == "boot/cmdline.txt") return fmt::format("{}\n", boot::kCmdline);
  if (path == "boot/syslinux.cfg") return std::string(boot::kSyslinuxCfg);
  // Directories end up here and need no content. A new file in kBootEntries without a branch above
  // would be placed empty, with no warning.
  return {};
}

// Each file only warns when it cannot be placed: an image that lacks one is still worth having.
void Imager::setUpSystem(disk::DiskPlan& plan) {
  disk::PlacementPlanner planner(plan.Request.Rootfs);
  for (const BootEntry& entry : kBootEntries) {
    // A bootable image's boot loader configuration lives in its boot partition; this one would
    // only mislead.
    if (entry.Path == "boot/syslinux.cfg" && plan.bootable()) continue;
    if (!entry.Progress.empty()) say("{}", entry.Progress);
    const disk::ImageFile file{std::string(entry.Path), entry.Directory,
                               contentOf(entry.Path, plan), entry.Mode, entry.Executable};
    auto placed = planner.resolve(file);
    if (!placed) {
      say(entry.Warning, placed.error().message());
      continue;
    }
    // resolve() gives a range for one entry, and all of it joins the plan in order.
    plan.Files.insert(plan.Files.end(), placed->begin(), placed->end());
  }
}

void Imager::starting(disk::DiskStep step) {
  // Set before the work of the step begins, so that a failure in it is put down to this step.
  current_ = step;
  switch (step) {
    case disk::DiskStep::PartitionTable:
      return say("Creating GPT partition table...\n");
    case disk::DiskStep::RootFilesystem:
      return say("Formatting partition with ext4 and copying rootfs content from {}...\n", rootfs_);
    case disk::DiskStep::BootFiles:
      return say("Writing boot files...\n");
    case disk::DiskStep::FilesystemCheck:
      return say("Checking filesystem...\n");
    case disk::DiskStep::BootPartition:
      return say("Creating EFI system partition...\n");
    case disk::DiskStep::BiosLoader:
      return say("Installing syslinux...\n");
    case disk::DiskStep::UefiLoader:
      return say("Installing systemd-boot...\n");
  }
}

// Only the two boot loaders get a success line. current_ is left alone, so an error between two
// steps is put down to the one that finished.
void Imager::finished(disk::DiskStep step) {
  if (step == disk::DiskStep::BiosLoader) say("syslinux installed successfully\n");
  if (step == disk::DiskStep::UefiLoader) say("systemd-boot installed successfully\n");
}

void Imager::failed(const Error& error) {
  const std::string cause = causeOf(error);
  switch (current_) {
    case disk::DiskStep::PartitionTable:
      return say("Error creating partition table: {}\n", cause);
    case disk::DiskStep::RootFilesystem:
      return say("Error formatting partition: {}\n", cause);
    case disk::DiskStep::BootFiles:
      return say("Error writing boot files: {}\n", cause);
    case disk::DiskStep::FilesystemCheck:
      return say("Error checking filesystem: {}\n", cause);
    case disk::DiskStep::BootPartition:
      return say("Error creating EFI system partition: {}\n", cause);
    case disk::DiskStep::BiosLoader:
      return say("Error installing syslinux: {}\n", cause);
    case disk::DiskStep::UefiLoader:
      return say("Error installing systemd-boot: {}\n", cause);
  }
}

void Imager::printSummary(const disk::DiskPlan& plan) {
  if (!plan.bootable()) {
    say("\n✅ Minimal disk image created (not bootable: the rootfs holds no kernel): {}\n", output_);
    say("Image size: {}\n", kImageSize);
    say("Filesystem: ext4\n");
    say("Bootloader: none\n");
    say("\nFor a bootable image, install a kernel into the rootfs (boot/vmlinuz-*) and run "
        "minimal-imager again.\n");
    return;
  }
  say("\n✅ Working minimal bootable image created successfully: {}\n", output_);
  say("Image size: {}\n", kImageSize);
  say("Filesystem: ext4\n");
  say("Bootloader: syslinux (BIOS), systemd-boot (UEFI)\n");
  // Reached only for a bootable plan, which is relied on to hold a kernel; the other case has
  // returned above.
  say("Kernel: {}\n", plan.Kernel->Kernel);
  say("\nTo test the image (BIOS, then UEFI):\n");
  say("qemu-system-x86_64 -m 2G -drive file={},format=raw -nographic\n", output_);
  say("qemu-system-x86_64 -m 2G -machine q35 -drive "
      "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd "
      "-drive file={},format=raw -nographic\n",
      output_);
}

}  // namespace

// The Imager lasts for one call, so no state passes from one run to the next. The stream is
// flushed but stays open, as it belongs to the caller.
int RunImager(const std::vector<std::string>& args, Host& host, std::FILE* out,
              const ImagerSettings& settings) {
  Imager imager(host, out, settings);
  const int status = imager.run(args);
  std::fflush(out);
  return status;
}

}  // namespace vantrel::imager
