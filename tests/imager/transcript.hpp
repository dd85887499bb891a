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
  std::string kernel;  // "boot/vmlinuz-..." when the rootfs has one
};

// `head` followed by `tail`.
inline std::vector<std::string> joined(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Lines of a run up to and including the creation of the raw image.
inline std::vector<std::string> lines_until_image(const Places& p) {
  return {
      "Creating working minimal bootable image from rootfs: " + p.rootfs,
      "Output: " + p.image,
      p.kernel.empty() ? "No kernel in the rootfs (boot/vmlinuz-*): the image will not be bootable"
                       : "Kernel: " + p.kernel,
      "Creating 5G raw disk image...",
  };
}

inline std::vector<std::string> boot_file_lines() {
  return {
      "Setting up minimal working system...",
      "Creating fstab...",
      "Creating inittab...",
      "Creating rcS script...",
  };
}

// The disk steps, after the boot files are prepared.
inline std::vector<std::string> disk_lines(const Places& p) {
  std::vector<std::string> lines = {
      "Creating GPT partition table...",
      "Formatting partition with ext4 and copying rootfs content from " + p.rootfs + "...",
      "Writing boot files...",
      "Checking filesystem...",
  };
  if (p.kernel.empty()) return lines;
  return joined(lines, {
                           "Creating EFI system partition...",
                           "Installing syslinux...",
                           "syslinux installed successfully",
                           "Installing systemd-boot...",
                           "systemd-boot installed successfully",
                       });
}

inline std::vector<std::string> summary_lines(const Places& p) {
  if (p.kernel.empty()) {
    return {
        "",
        "✅ Minimal disk image created (not bootable: the rootfs holds no kernel): " + p.image,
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
      "✅ Working minimal bootable image created successfully: " + p.image,
      "Image size: 5G",
      "Filesystem: ext4",
      "Bootloader: syslinux (BIOS), systemd-boot (UEFI)",
      "Kernel: " + p.kernel,
      "",
      "To test the image (BIOS, then UEFI):",
      "qemu-system-x86_64 -m 2G -drive file=" + p.image + ",format=raw -nographic",
      "qemu-system-x86_64 -m 2G -machine q35 -drive "
      "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd -drive file=" +
          p.image + ",format=raw -nographic",
  };
}

// A complete run without warnings.
inline std::vector<std::string> success_lines(const Places& p) {
  return joined(joined(joined(lines_until_image(p), boot_file_lines()), disk_lines(p)),
                summary_lines(p));
}

}  // namespace vantrel::imager::expect
