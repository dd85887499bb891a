#pragma once

#include <string>
#include <vector>

// What minimal-imager prints, line by line, shared by the component and the black-box tests.
namespace vantrel::imager::expect {

// The text cut at its newlines; the final newline does not start another line.
inline std::vector<std::string> LinesOf(const std::string& text) {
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
  std::string Rootfs;
  std::string Image;
  std::string Kernel;  // "boot/vmlinuz-..." when the rootfs has one
};

// `head` followed by `tail`.
inline std::vector<std::string> Joined(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Lines of a run up to and including the creation of the raw image.
inline std::vector<std::string> LinesUntilImage(const Places& p) {
  return {
      "Creating working minimal bootable image from rootfs: " + p.Rootfs,
      "Output: " + p.Image,
      p.Kernel.empty() ? "No kernel in the rootfs (boot/vmlinuz-*): the image will not be bootable"
                       : "Kernel: " + p.Kernel,
      "Creating 5G raw disk image...",
  };
}

inline std::vector<std::string> BootFileLines() {
  return {
      "Setting up minimal working system...",
      "Creating fstab...",
      "Creating inittab...",
      "Creating rcS script...",
  };
}

// The disk steps, after the boot files are prepared.
inline std::vector<std::string> DiskLines(const Places& p) {
  std::vector<std::string> lines = {
      "Creating GPT partition table...",
      "Formatting partition with ext4 and copying rootfs content from " + p.Rootfs + "...",
      "Writing boot files...",
      "Checking filesystem...",
  };
  if (p.Kernel.empty()) return lines;
  return Joined(lines, {
                           "Creating EFI system partition...",
                           "Installing syslinux...",
                           "syslinux installed successfully",
                           "Installing systemd-boot...",
                           "systemd-boot installed successfully",
                       });
}

inline std::vector<std::string> SummaryLines(const Places& p) {
  if (p.Kernel.empty()) {
    return {
        "",
        "✅ Minimal disk image created (not bootable: the rootfs holds no kernel): " + p.Image,
        "Image size: 5G",
        "Filesystem: ext4",
        "Bootloader: none",
        "",
        "For a bootable image, install a kernel into the rootfs (boot/vmlinuz-*) and run "
        "minimal-imager again.",
    };
  }
  return {
      "",
      "✅ Working minimal bootable image created successfully: " + p.Image,
      "Image size: 5G",
      "Filesystem: ext4",
      "Bootloader: syslinux (BIOS), systemd-boot (UEFI)",
      "Kernel: " + p.Kernel,
      "",
      "To test the image (BIOS, then UEFI):",
      "qemu-system-x86_64 -m 2G -drive file=" + p.Image + ",format=raw -nographic",
      "qemu-system-x86_64 -m 2G -machine q35 -drive "
      "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd -drive file=" +
          p.Image + ",format=raw -nographic",
  };
}

// A complete run without warnings.
inline std::vector<std::string> SuccessLines(const Places& p) {
  return Joined(Joined(Joined(LinesUntilImage(p), BootFileLines()), DiskLines(p)), SummaryLines(p));
}

}  // namespace vantrel::imager::expect
