/*
 * Mounts and unmounts overlay file systems by running privileged commands, and copies a
 * directory's owner and mode to a new one. OverlayMount owns a mount from a successful mount()
 * until unmount() or its destructor, whichever comes first. UnmountStaleOverlay instead works from
 * the kernel's mount list, so it can clear mounts that no object in this process owns.
 */
#include "cache/overlay.hpp"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/root_files.hpp"
#include "base/text.hpp"

namespace vantrel::cache {
namespace fs = std::filesystem;

std::string OverlayOptions(const OverlayLayers& layers) {
  std::vector<std::string> lower;
  // Order matters: overlayfs takes the leftmost lower directory as the topmost, so the first layer
  // hides files of the same name in later ones.
  for (const fs::path& layer : layers.Lower) lower.push_back(layer.string());
  // Without an upper directory the mount is read-only (and needs two layers at least).
  const std::string upper =
      layers.Upper.empty()
          ? std::string()
          : fmt::format(",upperdir={},workdir={}{}", layers.Upper.string(), layers.Work.string(),
                        // The kernel otherwise syncs the whole file system of
                        // the upper directory at the unmount.
                        layers.Disposable ? ",volatile" : "");
  // Layers /a and /b with upper /u, work /w and Disposable set give
  // "lowerdir=/a:/b,upperdir=/u,workdir=/w,volatile,index=off,metacopy=off,redirect_dir=off".
  return fmt::format("lowerdir={}{},index=off,metacopy=off,redirect_dir=off", fmt::join(lower, ":"),
                     upper);
}

Result<std::unique_ptr<OverlayMount>> OverlayMount::mount(Host& host, fs::path target,
                                                          const OverlayLayers& layers) {
  const std::string options = OverlayOptions(layers);
  // Checked before anything runs, so that a long chain of layers gets a clear error rather than
  // whatever mount would report.
  if (options.size() > kMaxMountOptions) {
    return Fail("too many layers for one overlay mount ({} bytes of options)", options.size());
  }
  const Outcome mounted =
      RunPrivileged(host, "mount", {"-t", "overlay", "overlay", "-o", options, target.string()},
                    OutputMode::CaptureCombined);
  if (!mounted.ok()) {
    std::string why = mounted.error().message();
    if (const std::string tail = OutputTail(mounted.Output, 5); !tail.empty()) why += ": " + tail;
    return Fail("mount overlay at {}: {}", target.string(), why);
  }
  return std::unique_ptr<OverlayMount>(new OverlayMount(host, std::move(target)));
}

// A destructor cannot return the error, so a caller that needs to know the outcome must call
// unmount() itself first.
OverlayMount::~OverlayMount() { (void)unmount(); }

Status OverlayMount::unmount() {
  if (!mounted_) return Ok();
  // Cleared before the command runs, so a failed unmount is not tried again by the destructor.
  mounted_ = false;
  Command umount;
  umount.Program = "umount";
  umount.Args = {target_.string()};
  umount.Output = OutputMode::CaptureCombined;
  umount.Release = true;
  if (Outcome o = RunPrivileged(host_, std::move(umount)); !o.ok()) {
    return Wrap(fmt::format("umount {}", target_.string()), o.error());
  }
  return Ok();
}

Status UnmountStaleOverlay(Host& host, const fs::path& target) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    // A varying number of optional fields follows the mount point, so the file system type is
    // found by the lone dash before it and not by counting. The mount point is unescaped because
    // the kernel writes a space in it as \040.
    const auto dash = line.find(" - ");
    if (UnescapeMountField(point) != target.string() || dash == std::string::npos) continue;
    if (line.compare(dash + 3, 8, "overlay ") != 0) continue;
    Command umount;
    umount.Program = "umount";
    umount.Args = {target.string()};
    umount.Output = OutputMode::CaptureCombined;
    umount.Release = true;
    if (Outcome o = RunPrivileged(host, std::move(umount)); !o.ok()) {
      return Wrap(fmt::format("umount {}", target.string()), o.error());
    }
  }
  // The loop does not stop at the first match, so overlays stacked on the same target get one
  // umount each.
  return Ok();
}

Result<DirAttributes> ReadDirAttributes(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return Fail(Error::system(fmt::format("stat {}", dir.string()), errno));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 041777
  // becomes 01777.
  return DirAttributes{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

Status MakeRootDir(Host& host, const fs::path& dir, const DirAttributes& attributes) {
  // install sets owner, group and mode in one privileged command. It reads the mode as octal,
  // hence the {:o}, which turns 0755 into "755".
  const Outcome made = RunPrivileged(
      host, "install",
      {"-d", "-o", std::to_string(attributes.Uid), "-g", std::to_string(attributes.Gid), "-m",
       fmt::format("{:o}", attributes.Mode), dir.string()},
      OutputMode::CaptureCombined);
  if (!made.ok()) return Wrap(fmt::format("install -d {}", dir.string()), made.error());
  return Ok();
}

}  // namespace vantrel::cache
