/*
 * Finds the newest kernel in a root tree, settles which firmware an image boots on, builds the
 * configuration texts of both boot loaders and obtains the loader programs. The functions share no
 * state: ResolveBoot has to be told whether there is a kernel, which FindKernel answers, and the
 * configuration texts likewise depend on whether an initrd came with it. Files in the tree are
 * looked up through treeFile, which keeps links inside the tree. FindSystemdBoot writes only below
 * the cache directory, while WriteMbrCode changes the disk image itself.
 */
#include "disk/boot.hpp"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/cache_dir.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "disk/child.hpp"

namespace vantrel::disk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKernelPrefix = "vmlinuz-";
// The disk signature begins at byte 440 of the first sector and the partition table at byte 446,
// so longer code would run into them.
constexpr std::size_t kMbrCodeSize = 440;
constexpr std::string_view kSystemdBootPackage = "systemd-boot-efi";

struct Choice {
  std::string_view Name;
  BootChoice Choice;
};
// Read in both directions, by ParseBootChoice and BootChoiceName; a new enumerator without a row
// here could not be parsed and would be shown as "auto".
constexpr Choice kChoices[] = {{"auto", BootChoice::Auto},
                               {"bios", BootChoice::Bios},
                               {"uefi", BootChoice::Uefi},
                               {"hybrid", BootChoice::Hybrid},
                               {"none", BootChoice::None}};

// A regular file inside the tree, links resolved inside it; its path relative to the tree.
std::optional<std::pair<std::string, std::int64_t>> treeFile(const fs::path& rootfs,
                                                             const std::string& relative) {
  const auto resolved = ConfinedPath(rootfs, relative);
  if (!resolved) return std::nullopt;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The path is that of the resolved file, so for a link it names the target rather than the link.
  return std::make_pair(resolved->lexically_relative(rootfs).string(),
                        static_cast<std::int64_t>(st.st_size));
}

}  // namespace

Result<BootChoice> ParseBootChoice(std::string_view text) {
  if (text.empty()) return BootChoice::Auto;
  for (const Choice& c : kChoices) {
    if (c.Name == text) return c.Choice;
  }
  return Fail("unknown output.boot \"{}\": use auto, bios, uefi, hybrid or none", text);
}

std::string_view BootChoiceName(BootChoice choice) {
  for (const Choice& c : kChoices) {
    if (c.Choice == choice) return c.Name;
  }
  return "auto";
}

Result<std::optional<KernelFiles>> FindKernel(const fs::path& rootfs) {
  const auto bootDir = ConfinedPath(rootfs, "boot");
  if (!bootDir) return Fail(bootDir.error());
  std::error_code ec;
  // A tree without a boot directory simply has no kernel; that is not a failure.
  if (!fs::is_directory(*bootDir, ec)) return std::optional<KernelFiles>();
  std::optional<KernelFiles> best;
  // An error in opening or advancing ends the loop through `ec` instead of throwing, and is told
  // apart from a normal end after it.
  for (fs::directory_iterator it(*bootDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kKernelPrefix, 0) != 0 || name.size() == kKernelPrefix.size()) continue;
    const std::string version = name.substr(kKernelPrefix.size());
    // Runs of digits compare as numbers: 6.12.38 beats 6.12.9, which a plain string comparison
    // would rank higher. Since `best` is set only after the file check below, a dangling link with
    // the newest version cannot hide an older, usable kernel.
    if (best && ::strverscmp(version.c_str(), best->Version.c_str()) <= 0) continue;
    const auto kernel = treeFile(rootfs, "boot/" + name);
    if (!kernel) continue;
    KernelFiles found{version, kernel->first, "", kernel->second};
    // The initrd is matched by the version in the kernel's own file name, even when that name is a
    // link. Without one, Initrd stays empty and Bytes counts the kernel alone.
    if (const auto initrd = treeFile(rootfs, "boot/initrd.img-" + version)) {
      found.Initrd = initrd->first;
      found.Bytes += initrd->second;
    }
    best = found;
  }
  // A listing cut short may have missed a newer kernel, so the best one so far is not returned.
  if (ec) return Fail(Error::system(fmt::format("read {}", bootDir->string()), ec));
  return best;
}

Result<Firmware> ResolveBoot(BootChoice choice, bool hasKernel) {
  switch (choice) {
    case BootChoice::None:
      return Firmware::None;
    case BootChoice::Auto:
      return hasKernel ? Firmware::Hybrid : Firmware::None;
    case BootChoice::Bios:
    case BootChoice::Uefi:
    case BootChoice::Hybrid:
      break;
  }
  // Only the three explicit ways to boot get here; None and Auto have returned above.
  if (!hasKernel) {
    return Fail("output.boot is {} but the root filesystem holds no kernel (boot/vmlinuz-*)",
                BootChoiceName(choice));
  }
  if (choice == BootChoice::Bios) return Firmware::Bios;
  if (choice == BootChoice::Uefi) return Firmware::Uefi;
  return Firmware::Hybrid;
}

std::string KernelOptions(std::string_view rootPartitionUuid) {
  // The kernel can resolve PARTUUID by itself, so this also works without an initrd. The last
  // console= becomes /dev/console, so the order of the two matters: both show kernel messages, but
  // tty0 is the main one.
  return fmt::format("root=PARTUUID={} ro console=ttyS0,115200 console=tty0", rootPartitionUuid);
}

std::string SyslinuxConfig(std::string_view options, bool withInitrd) {
  // PROMPT 0 starts the DEFAULT label without waiting for input, so the DEFAULT and LABEL names
  // must stay the same.
  std::string text = fmt::format(
      "DEFAULT vantrel\nPROMPT 0\nTIMEOUT 0\n\nLABEL vantrel\n  LINUX {}\n", kEspKernel);
  if (withInitrd) text += fmt::format("  INITRD {}\n", kEspInitrd);
  text += fmt::format("  APPEND {}\n", options);
  return text;
}

// The default refers to an entry by file name, so the text from LoaderEntry must be stored as
// vantrel.conf to be selected.
std::string LoaderConfig() { return "default vantrel.conf\ntimeout 0\n"; }

// Uses the same kernel and initrd paths as SyslinuxConfig, so one copy of each file serves both
// loaders.
std::string LoaderEntry(std::string_view options, bool withInitrd) {
  std::string text = fmt::format("title vantrel\nlinux {}\n", kEspKernel);
  if (withInitrd) text += fmt::format("initrd {}\n", kEspInitrd);
  text += fmt::format("options {}\n", options);
  return text;
}

// The qualification is needed: an unqualified call would find this function and recurse.
fs::path DefaultCacheDir() { return vantrel::DefaultCacheDir(); }

Result<EfiProgram> FindSystemdBoot(Host& host, const fs::path& rootfs, const fs::path& cacheDir) {
  if (const auto inTree = treeFile(rootfs, std::string(kSystemdBootInTree))) {
    return EfiProgram{rootfs / inTree->first, true};
  }
  // Unpacked whole under a temporary name and renamed, so a copy in the cache is always complete.
  const fs::path unpacked = cacheDir / kSystemdBootPackage;
  const fs::path program = unpacked / kSystemdBootInTree;
  std::error_code ec;
  // A cached program is taken as it is, with no network access and no look at its version.
  if (fs::is_regular_file(program, ec)) return EfiProgram{program, false};

  const fs::path download = cacheDir / (std::string(kSystemdBootPackage) + ".download");
  const fs::path fresh = cacheDir / (std::string(kSystemdBootPackage) + ".new");
  // Leftovers of an interrupted run go first: an old .deb could be picked instead of the new one,
  // and old files would mix with the freshly unpacked tree.
  for (const fs::path& dir : {download, fresh}) {
    if (auto s = RemoveTree(dir); !s) return Fail(s.error());
  }
  // Creates the cache directory too where it is missing, as the parent of `download`; dpkg-deb
  // later makes `fresh` beside it.
  if (auto s = MakeDirs(download, 0755); !s) return Fail(s.error());
  // apt-get download writes into the current directory.
  const Outcome fetched = host.run(
      "env",
      {"--chdir=" + download.string(), "apt-get", "download", std::string(kSystemdBootPackage)},
      OutputMode::CaptureCombined);
  if (!fetched.ok()) {
    return Wrap("failed to download systemd-boot-efi", ChildFailure("apt-get download", fetched));
  }
  fs::path deb;
  for (fs::directory_iterator it(download, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".deb") deb = it->path();
  }
  if (deb.empty()) {
    return Fail("failed to download systemd-boot-efi: apt-get download left no package in {}",
                download.string());
  }
  const Outcome extracted =
      host.run("dpkg-deb", {"-x", deb.string(), fresh.string()}, OutputMode::CaptureCombined);
  if (!extracted.ok()) {
    return Wrap("failed to unpack systemd-boot-efi", ChildFailure("dpkg-deb", extracted));
  }
  // Checked before the rename, so a package without the program never takes the cached name.
  if (!fs::is_regular_file(fresh / kSystemdBootInTree, ec)) {
    return Fail("failed to unpack systemd-boot-efi: the package holds no {}", kSystemdBootInTree);
  }
  // Both names lie in the cache directory, so the whole tree changes its name in one step without
  // being copied.
  fs::rename(fresh, unpacked, ec);
  if (ec) return Fail(Error::system(fmt::format("rename {}", fresh.string()), ec));
  (void)RemoveTree(download);
  return EfiProgram{program, false};
}

std::vector<fs::path> DefaultMbrCodeCandidates() {
  return {"/usr/lib/syslinux/mbr/gptmbr.bin", "/usr/lib/SYSLINUX/gptmbr.bin",
          "/usr/share/syslinux/gptmbr.bin"};
}

// The order of the candidates is their priority: the first regular file wins, and one that is
// missing or unreadable to the check is passed over.
Result<fs::path> FindMbrCode(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  std::vector<std::string> names;
  for (const fs::path& candidate : candidates) names.push_back(candidate.string());
  return Fail("syslinux's GPT boot code is missing (looked for {}; package syslinux-common)",
              fmt::join(names, ", "));
}

Status WriteMbrCode(const fs::path& image, const fs::path& code) {
  const auto bytes = ReadFile(code);
  if (!bytes) return Fail(bytes.error());
  // Checked before the image is opened, so unsuitable code leaves it unchanged: 440 bytes pass,
  // while a full 512-byte sector is refused.
  if (bytes->empty() || bytes->size() > kMbrCodeSize) {
    return Fail("{} is {} bytes, not boot code of at most {} bytes", code.string(), bytes->size(),
                kMbrCodeSize);
  }
  // Without O_TRUNC the rest of the image stays as it is.
  auto fd = OpenFd(image, O_WRONLY);
  if (!fd) return Fail(fd.error());
  const ssize_t written = ::pwrite(fd->get(), bytes->data(), bytes->size(), 0);
  // Saved before the close, which may overwrite errno.
  const int writeErrno = errno;
  const bool closed = fd->close(image).has_value();
  if (written < 0) return Fail(Error::system(fmt::format("write {}", image.string()), writeErrno));
  // A failed close counts as a failed write, because some file systems report write errors only
  // then.
  if (static_cast<std::size_t>(written) != bytes->size() || !closed) {
    return Fail("write {}: short write", image.string());
  }
  return Ok();
}

}  // namespace vantrel::disk
