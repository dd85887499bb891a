#pragma once

#include <string>
#include <string_view>

// The minimal boot and init files that every image receives. Both vantrel and minimal-imager
// write these exact bytes.
namespace vantrel::bootfiles {

inline constexpr std::string_view kFstab =
    "# /etc/fstab for vantrel\n"
    "/dev/sda1\t/\text4\trw,errors=remount-ro\t0\t1\n"
    "proc\t/proc\tproc\tdefaults\t0\t0\n"
    "sysfs\t/sys\tsysfs\tdefaults\t0\t0\n"
    "devpts\t/dev/pts\tdevpts\tgid=5,mode=620\t0\t0\n"
    "tmpfs\t/run\ttmpfs\tdefaults\t0\t0\n";

// The device that kFstab mounts as the root file system.
inline constexpr std::string_view kFstabRoot = "/dev/sda1";

// kFstab with the root file system named `root` instead: a bootable image names it by UUID
// ("UUID=..."), since the disk's device name depends on how it is attached (virtio, SATA, ...).
inline std::string FstabWithRoot(std::string_view root) {
  std::string text(kFstab);
  text.replace(text.find(kFstabRoot), kFstabRoot.size(), root);
  return text;
}

inline constexpr std::string_view kInittab =
    "# /etc/inittab for vantrel\n"
    "id:2:initdefault:\n"
    "si::sysinit:/etc/init.d/rcS\n"
    "1:2345:respawn:/sbin/getty 38400 tty1\n"
    "2:23:respawn:/sbin/getty 38400 tty2\n"
    "3:23:respawn:/sbin/getty 38400 tty3\n"
    "4:23:respawn:/sbin/getty 38400 tty4\n"
    "5:23:respawn:/sbin/getty 38400 tty5\n"
    "6:23:respawn:/sbin/getty 38400 tty6\n";

inline constexpr std::string_view kRcS =
    "#!/bin/sh\n"
    "# /etc/init.d/rcS for vantrel\n"
    "echo \"Starting vantrel...\"\n"
    "mount -t proc proc /proc\n"
    "mount -t sysfs sysfs /sys\n"
    "mount -t devpts devpts /dev/pts\n"
    "echo \"vantrel started successfully\"\n";

// The kernel command line, without a line end (vantrel's image); minimal-imager adds one.
inline constexpr std::string_view kCmdline = "root=/dev/sda1 rw console=ttyS0 init=/bin/sh";

inline constexpr std::string_view kSyslinuxCfg =
    "DEFAULT linux\n"
    "TIMEOUT 50\n"
    "PROMPT 0\n"
    "\n"
    "LABEL linux\n"
    "  KERNEL /boot/vmlinuz\n"
    "  APPEND root=/dev/sda1 rw console=ttyS0 init=/bin/sh\n";

}  // namespace vantrel::bootfiles
