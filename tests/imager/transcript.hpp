#pragma once

#include <string>
#include <vector>

// What minimal-imager prints, line by line, shared by the component and the black-box tests.
namespace vantrel::imager::expect {

// The text cut at its newlines; the final newline does not start another line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Places {
  std::string rootfs;
  std::string image;
  std::string mount_point;
  std::string loop_device;
};

// Lines of a run up to and including the copy.
inline std::vector<std::string> lines_until_copy(const Places& p) {
  return {
      "Creating working minimal bootable image from rootfs: " + p.rootfs,
      "Output: " + p.image,
      "Creating 5G raw disk image...",
      "Setting up loop device...",
      "Loop device: " + p.loop_device,
      "Creating GPT partition table...",
      "Creating partition...",
      "Partition device: " + p.loop_device + "p1",
      "Formatting partition with ext4...",
      "Mounting partition to " + p.mount_point + "...",
      "Copying rootfs content from " + p.rootfs + " to " + p.mount_point + "...",
  };
}

inline std::vector<std::string> summary_lines(const std::string& image) {
  return {
      "",
      "✅ Working minimal bootable image created successfully: " + image,
      "Image size: 5G",
      "Filesystem: ext4",
      "Bootloader: extlinux/syslinux",
      "Init system: Simple sysvinit with /bin/sh",
      "",
      "To test the image:",
      "qemu-system-x86_64 -m 2G -drive file=" + image + ",format=raw -nographic -serial stdio",
      "",
      "Note: This image will boot to a shell prompt. You can run commands like:",
      "  ls /                    # List files",
      "  cat /etc/os-release     # Show OS info",
      "  exit                     # Exit shell",
      "",
      "IMPORTANT: This image will boot to a shell but may not have a full kernel.",
      "For a fully bootable system, you need to install a kernel.",
  };
}

inline std::string unmount_line(const Places& p) { return "Unmounting " + p.mount_point + "..."; }
inline std::string detach_line(const Places& p) {
  return "Cleaning up loop device: " + p.loop_device;
}

// `head` followed by `tail`.
inline std::vector<std::string> joined(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A complete run, extlinux and syslinux found and installed, no warnings.
inline std::vector<std::string> success_lines(const Places& p) {
  auto lines = joined(lines_until_copy(p), {
                                               "Fixing permissions...",
                                               "Setting up minimal working system...",
                                               "Creating fstab...",
                                               "Creating inittab...",
                                               "Creating rcS script...",
                                               "Installing extlinux bootloader...",
                                               "extlinux installed successfully",
                                               "Installing syslinux...",
                                               "syslinux installed successfully",
                                           });
  return joined(joined(lines, summary_lines(p.image)), {unmount_line(p), detach_line(p)});
}

// The lines after the copy of a run whose root filesystem has no etc: fstab and inittab fail,
// everything else goes on. A real `tee` (at `tee`, in the mount point `mount_point`) says why
// it failed, and the warning carries its words.
inline std::vector<std::string> without_etc_lines(const std::string& tee = {},
                                                  const std::string& mount_point = {}) {
  auto cause = [&](const std::string& file) {
    if (tee.empty()) return std::string();
    return ": " + tee + ": " + mount_point + "/etc/" + file + ": No such file or directory";
  };
  return {
      "Fixing permissions...",
      "Setting up minimal working system...",
      "Creating fstab...",
      "Warning: could not create fstab: exit status 1" + cause("fstab"),
      "Creating inittab...",
      "Warning: could not create inittab: exit status 1" + cause("inittab"),
      "Creating rcS script...",
      "Installing extlinux bootloader...",
      "extlinux installed successfully",
      "Installing syslinux...",
      "syslinux installed successfully",
  };
}

}  // namespace vantrel::imager::expect
