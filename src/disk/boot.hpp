#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"

// What makes an image boot: the kernel found in the tree, the firmware it is made for, the
// boot-loader files and their configuration.
namespace vantrel::disk {

// The recipe's `output.boot`.
enum class BootChoice { Auto, Bios, Uefi, Hybrid, None };
// What the image is made to boot on.
enum class Firmware { None, Bios, Uefi, Hybrid };

// "auto" (also the empty text), "bios", "uefi", "hybrid" or "none".
Result<BootChoice> ParseBootChoice(std::string_view text);
std::string_view BootChoiceName(BootChoice choice);

inline bool BootsBios(Firmware f) { return f == Firmware::Bios || f == Firmware::Hybrid; }
inline bool BootsUefi(Firmware f) { return f == Firmware::Uefi || f == Firmware::Hybrid; }

// The kernel of a root file system: paths relative to the tree, with links resolved inside it.
struct KernelFiles {
  std::string Version;     // what follows "vmlinuz-"
  std::string Kernel;      // e.g. "boot/vmlinuz-6.12.38+deb13-amd64"
  std::string Initrd;      // "boot/initrd.img-<version>", empty when the tree has none
  std::int64_t Bytes = 0;  // kernel and initrd together
};

// The newest `boot/vmlinuz-*` of the tree that is a regular file, with its initrd when there is
// one; nothing when the tree has no kernel.
Result<std::optional<KernelFiles>> FindKernel(const std::filesystem::path& rootfs);

// Auto boots both ways when there is a kernel and not at all without one; an explicit way to
// boot without a kernel is an error.
Result<Firmware> ResolveBoot(BootChoice choice, bool hasKernel);

// The kernel command line of a bootable image.
std::string KernelOptions(std::string_view rootPartitionUuid);

// Names of the kernel and initrd in the boot partition.
inline constexpr std::string_view kEspKernel = "/vmlinuz";
inline constexpr std::string_view kEspInitrd = "/initrd.img";

std::string SyslinuxConfig(std::string_view options, bool withInitrd);
std::string LoaderConfig();
std::string LoaderEntry(std::string_view options, bool withInitrd);

// The systemd-boot EFI program: the image's own when the recipe installed systemd-boot-efi,
// else a copy unpacked from the Debian package into `cacheDir` (fetched with apt-get download
// once, never installed on the host).
struct EfiProgram {
  std::filesystem::path Path;  // on the host
  bool InTree = false;         // inside the root file system (readable by root only, maybe)
};
inline constexpr std::string_view kSystemdBootInTree =
    "usr/lib/systemd/boot/efi/systemd-bootx64.efi";
Result<EfiProgram> FindSystemdBoot(Host& host, const std::filesystem::path& rootfs,
                                   const std::filesystem::path& cacheDir);

// Where vantrel keeps what it fetched: $VANTREL_CACHE_DIR, else $XDG_CACHE_HOME/vantrel, else
// ~/.cache/vantrel.
std::filesystem::path DefaultCacheDir();

// syslinux's GPT boot code for the first 440 bytes of the disk.
std::vector<std::filesystem::path> DefaultMbrCodeCandidates();
Result<std::filesystem::path> FindMbrCode(const std::vector<std::filesystem::path>& candidates);
// Writes the boot code into the start of `image`, leaving the disk signature and the
// protective MBR's partition table behind it untouched.
Status WriteMbrCode(const std::filesystem::path& image, const std::filesystem::path& code);

}  // namespace vantrel::disk
