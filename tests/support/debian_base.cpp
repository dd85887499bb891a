/*
 * Provides the Debian root filesystems that tests start from. SharedDebianBase has the plain one
 * made once per process or records in Skip why there is none. The marked tarball is that base
 * unpacked, given the hard parts and packed again, while MakeDebianImage unpacks the base, lets
 * the caller change it and imports it. Ask the functions that return a reason first: the tarball
 * can be relied on only when Skip is empty, and setting owners needs root.
 */
#include "support/debian_base.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/host.hpp"
#include "packages/host_mirror.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {

std::string Masked(std::string text, const std::string& mirror) {
  const auto start = mirror.find("://");
  if (start == std::string::npos) return text;
  const std::string host = mirror.substr(start + 3, mirror.find('/', start + 3) - start - 3);
  // An empty host would be found at every position and the loop would not end, hence the check.
  for (auto at = text.find(host); !host.empty() && at != std::string::npos; at = text.find(host)) {
    text.replace(at, host.size(), "<mirror>");
  }
  return text;
}

// The dots come on top of n: the last 2 characters of "abcdef" give "...ef".
std::string Tail(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

const DebianBase& SharedDebianBase() {
  // A static local is initialised once even when threads call together, so later calls get the
  // same result, a reason to skip included.
  static const DebianBase made = [] {
    DebianBase b;
    // With -n sudo fails instead of waiting for a password.
    if (RunProgram({"sudo", "-n", "true"}).ExitCode != 0) {
      b.Skip = "sudo is missing or asks for a password";
      return b;
    }
    if (!FindOnPath("mmdebstrap")) {
      b.Skip = "mmdebstrap is not installed";
      return b;
    }
    ProcessHost host;
    b.Mirror = HostDebianMirror(host);
    if (b.Mirror.empty()) {
      b.Skip = "the host's apt configuration names no Debian archive";
      return b;
    }
    auto probe = RunProgram({"curl", "-sf", "-o", "/dev/null", "--max-time", "30",
                             b.Mirror + "/dists/trixie/InRelease"});
    if (probe.ExitCode != 0) {
      b.Skip = "the host's Debian archive cannot be reached (curl exit " +
               std::to_string(probe.ExitCode) + ")";
      return b;
    }
    b.Tarball = std::filesystem::path(VANTREL_TEST_CACHE_DIR) / "trixie-base.tar";
    auto made =
        RunProgram({std::string(VANTREL_SOURCE_DIR) + "/scripts/base-rootfs", b.Tarball.string()});
    if (made.ExitCode != 0) {
      b.Skip = "mmdebstrap could not make the root filesystem: " + Masked(Tail(made.Err), b.Mirror);
    }
    return b;
  }();
  return made;
}

std::optional<std::string> OwnDebianImageUnusable() {
  if (auto why = PodmanUnusable()) return why;
  if (::geteuid() != 0) return "the image's owners can only be set up as root";
  // Asked last, because this call may have to make the whole base.
  if (!SharedDebianBase().Skip.empty()) return SharedDebianBase().Skip;
  return std::nullopt;
}

// An 'f' row without content becomes a copy of usr/bin/true. Modes are octal: 04755 is the setuid
// bit 04000 plus 0755.
const std::vector<HardPart>& HardParts() {
  static const std::vector<HardPart> parts = {
      {"usr/local/bin/vt-setuid", 'f', 04755, 0, 0, "", "", ""},
      {"usr/local/bin/vt-setgid", 'f', 02755, 0, 42, "", "", ""},
      {"usr/local/bin/vt-capped", 'f', 0755, 0, 0, "", "cap_net_raw+ep", ""},
      {"opt/vt-numeric", 'f', 0640, 4321, 1234, "owned by ids that no account has\n", "", ""},
      {"home/vt-user", 'd', 0700, 1000, 1000, "", "", ""},
      {"home/vt-user/.profile", 'f', 0600, 1000, 1000, "umask 077\n", "", "kept"},
      {"tmp/vt-private", 'f', 0600, 1000, 1000, "mine\n", "", ""},
      {"tmp/vt-dir", 'd', 0700, 0, 0, "", "", ""},
      {"var/tmp/vt-kept", 'f', 0640, 0, 0, "kept\n", "", ""},
      {"var/tmp", 'd', 0755, 0, 0, "", "", ""},
  };
  return parts;
}

std::string AddHardParts(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const HardPart& part : HardParts()) {
    const fs::path path = root / part.Path;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (part.Type == 'd') {
      fs::create_directory(path, ec);
    } else if (part.Content.empty()) {
      fs::copy_file(root / "usr/bin/true", path, fs::copy_options::overwrite_existing, ec);
    } else {
      Write(path, part.Content);
    }
    if (ec) return part.Path + ": " + ec.message();
    // The mode is set after the owner because chown can clear the setuid and setgid bits. The
    // capability follows later for the same reason: a change of owner drops it.
    if (::chown(path.c_str(), part.Uid, part.Gid) != 0 || ::chmod(path.c_str(), part.Mode) != 0) {
      return part.Path + ": cannot set owner and mode";
    }
    if (!part.Capability.empty()) {
      const auto capped = RunProgram({"setcap", part.Capability, path.string()});
      if (capped.ExitCode != 0) return "setcap " + part.Path + ": " + capped.Err;
    }
    if (!part.Attribute.empty() && ::setxattr(path.c_str(), "user.vantrel", part.Attribute.data(),
                                              part.Attribute.size(), 0) != 0) {
      return part.Path + ": cannot set user.vantrel";
    }
  }
  return {};
}

namespace {

// What the marked tarball is made from: the base tarball's own key and every hard part.
std::string markedKey(const DebianBase& base) {
  std::string key = Slurp(base.Tarball.string() + ".key").value_or("") + "\n";
  for (const HardPart& p : HardParts()) {
    // The {:?} form quotes and escapes the content, so its line breaks do not split the entry.
    key += fmt::format("{} {} {:o} {}:{} {:?} {} {}\n", p.Path, p.Type, p.Mode, p.Uid, p.Gid,
                       p.Content, p.Capability, p.Attribute);
  }
  return key;
}

std::string makeMarkedTarball(const DebianBase& base, const std::filesystem::path& out) {
  const TempDir scratch;
  const std::filesystem::path root = scratch / "tree";
  std::filesystem::create_directories(root);
  // Numeric owners keep ids such as 4321 that no account has. Without the include pattern tar
  // would restore only user attributes and lose the file capabilities.
  const auto unpacked = RunProgram({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*",
                                    "-xpf", base.Tarball.string(), "-C", root.string()});
  if (unpacked.ExitCode != 0) return "tar of the base root filesystem failed: " + unpacked.Err;
  if (std::string why = AddHardParts(root); !why.empty()) return why;
  // Packed under a name of its own and then renamed in the same directory, so a half-written
  // tarball never appears as out.
  const std::string partial = out.string() + ".tmp-" + std::to_string(::getpid());
  const auto packed = RunProgram({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-C",
                                  root.string(), "-cf", partial, "."});
  if (packed.ExitCode != 0 || ::chmod(partial.c_str(), 0644) != 0 ||
      ::rename(partial.c_str(), out.c_str()) != 0) {
    ::unlink(partial.c_str());
    return "tar of the marked root filesystem failed: " + packed.Err;
  }
  return {};
}

}  // namespace

std::optional<std::string> MarkedDebianUnusable() {
  if (auto why = OwnDebianImageUnusable()) return why;
  if (!FindOnPath("setcap")) return "setcap (libcap2-bin) is not installed";
  return std::nullopt;
}

std::filesystem::path MarkedDebianTarball(std::string& why) {
  static const std::pair<std::filesystem::path, std::string> made =
      []() -> std::pair<std::filesystem::path, std::string> {
    if (auto unusable = MarkedDebianUnusable()) return {{}, *unusable};
    const DebianBase& base = SharedDebianBase();
    const std::filesystem::path out =
        std::filesystem::path(VANTREL_TEST_CACHE_DIR) / "trixie-marked.tar";
    const std::string keyFile = out.string() + ".key";
    // Test programs may start together; one makes it, the others wait for it.
    const int lock = ::open((out.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      if (lock >= 0) ::close(lock);
      return {{}, "cannot lock " + out.string()};
    }
    const std::string key = markedKey(base);
    std::string failure;
    // A missing or different key, or a missing tarball, leads to a new build. The old key goes
    // first and the new one is written last, so an interrupted build leaves no key and is repeated
    // next time.
    if (Slurp(keyFile) != key || !std::filesystem::exists(out)) {
      ::unlink(keyFile.c_str());
      failure = makeMarkedTarball(base, out);
      if (failure.empty()) Write(keyFile, key);
    }
    ::close(lock);
    if (!failure.empty()) return {{}, failure};
    return {out, ""};
  }();
  why = made.second;
  return made.first;
}

std::string MakeDebianImage(const std::filesystem::path& scratch, const std::string& image,
                            ImageGuard& images,
                            const std::function<void(const std::filesystem::path&)>& change) {
  const std::filesystem::path root = scratch / "debian-image";
  std::filesystem::create_directories(root);
  const auto r = RunProgram({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xpf",
                             SharedDebianBase().Tarball.string(), "-C", root.string()});
  if (r.ExitCode != 0) return "tar of the base root filesystem failed: " + r.Err;
  // The caller's changes must come between unpacking and import to be part of the image.
  change(root);
  std::string failure = ImportRootfs(root, scratch, image, images);
  std::error_code ec;
  // The tree goes whether or not the import worked, and an error in removing it does not replace
  // the import's result.
  std::filesystem::remove_all(root, ec);
  return failure;
}

}  // namespace vantrel::test
