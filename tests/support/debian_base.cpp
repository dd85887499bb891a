#include "support/debian_base.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/host.hpp"
#include "packages/host_mirror.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {

std::string masked(std::string text, const std::string& mirror) {
  const auto start = mirror.find("://");
  if (start == std::string::npos) return text;
  const std::string host = mirror.substr(start + 3, mirror.find('/', start + 3) - start - 3);
  for (auto at = text.find(host); !host.empty() && at != std::string::npos; at = text.find(host)) {
    text.replace(at, host.size(), "<mirror>");
  }
  return text;
}

std::string tail(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

const DebianBase& debian_base() {
  static const DebianBase made = [] {
    DebianBase b;
    if (run_program({"sudo", "-n", "true"}).exit_code != 0) {
      b.skip = "sudo is missing or asks for a password";
      return b;
    }
    if (!find_on_path("mmdebstrap")) {
      b.skip = "mmdebstrap is not installed";
      return b;
    }
    ProcessHost host;
    b.mirror = HostDebianMirror(host);
    if (b.mirror.empty()) {
      b.skip = "the host's apt configuration names no Debian archive";
      return b;
    }
    auto probe = run_program({"curl", "-sf", "-o", "/dev/null", "--max-time", "30",
                              b.mirror + "/dists/trixie/InRelease"});
    if (probe.exit_code != 0) {
      b.skip = "the host's Debian archive cannot be reached (curl exit " +
               std::to_string(probe.exit_code) + ")";
      return b;
    }
    b.tarball = std::filesystem::path(VANTREL_TEST_CACHE_DIR) / "trixie-base.tar";
    auto made = run_program(
        {std::string(VANTREL_SOURCE_DIR) + "/scripts/base-rootfs", b.tarball.string()});
    if (made.exit_code != 0) {
      b.skip = "mmdebstrap could not make the root filesystem: " + masked(tail(made.err), b.mirror);
    }
    return b;
  }();
  return made;
}

std::optional<std::string> own_debian_image_unusable() {
  if (auto why = podman_unusable()) return why;
  if (::geteuid() != 0) return "the image's owners can only be set up as root";
  if (!debian_base().skip.empty()) return debian_base().skip;
  return std::nullopt;
}

const std::vector<HardPart>& hard_parts() {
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

std::string add_hard_parts(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const HardPart& part : hard_parts()) {
    const fs::path path = root / part.path;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (part.type == 'd') {
      fs::create_directory(path, ec);
    } else if (part.content.empty()) {
      fs::copy_file(root / "usr/bin/true", path, fs::copy_options::overwrite_existing, ec);
    } else {
      write(path, part.content);
    }
    if (ec) return part.path + ": " + ec.message();
    if (::chown(path.c_str(), part.uid, part.gid) != 0 || ::chmod(path.c_str(), part.mode) != 0) {
      return part.path + ": cannot set owner and mode";
    }
    if (!part.capability.empty()) {
      const auto capped = run_program({"setcap", part.capability, path.string()});
      if (capped.exit_code != 0) return "setcap " + part.path + ": " + capped.err;
    }
    if (!part.attribute.empty() &&
        ::setxattr(path.c_str(), "user.vantrel", part.attribute.data(), part.attribute.size(),
                   0) != 0) {
      return part.path + ": cannot set user.vantrel";
    }
  }
  return {};
}

namespace {

// What the marked tarball is made from: the base tarball's own key and every hard part.
std::string markedKey(const DebianBase& base) {
  std::string key = slurp(base.tarball.string() + ".key").value_or("") + "\n";
  for (const HardPart& p : hard_parts()) {
    key += fmt::format("{} {} {:o} {}:{} {:?} {} {}\n", p.path, p.type, p.mode, p.uid, p.gid,
                       p.content, p.capability, p.attribute);
  }
  return key;
}

std::string makeMarkedTarball(const DebianBase& base, const std::filesystem::path& out) {
  const TempDir scratch;
  const std::filesystem::path root = scratch / "tree";
  std::filesystem::create_directories(root);
  const auto unpacked = run_program({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*",
                                     "-xpf", base.tarball.string(), "-C", root.string()});
  if (unpacked.exit_code != 0) return "tar of the base root filesystem failed: " + unpacked.err;
  if (std::string why = add_hard_parts(root); !why.empty()) return why;
  const std::string partial = out.string() + ".tmp-" + std::to_string(::getpid());
  const auto packed = run_program({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*",
                                   "-C", root.string(), "-cf", partial, "."});
  if (packed.exit_code != 0 || ::chmod(partial.c_str(), 0644) != 0 ||
      ::rename(partial.c_str(), out.c_str()) != 0) {
    ::unlink(partial.c_str());
    return "tar of the marked root filesystem failed: " + packed.err;
  }
  return {};
}

}  // namespace

std::optional<std::string> marked_debian_unusable() {
  if (auto why = own_debian_image_unusable()) return why;
  if (!find_on_path("setcap")) return "setcap (libcap2-bin) is not installed";
  return std::nullopt;
}

std::filesystem::path marked_debian_tarball(std::string& why) {
  static const std::pair<std::filesystem::path, std::string> made =
      []() -> std::pair<std::filesystem::path, std::string> {
    if (auto unusable = marked_debian_unusable()) return {{}, *unusable};
    const DebianBase& base = debian_base();
    const std::filesystem::path out = std::filesystem::path(VANTREL_TEST_CACHE_DIR) / "trixie-marked.tar";
    const std::string keyFile = out.string() + ".key";
    // Test programs may start together; one makes it, the others wait for it.
    const int lock = ::open((out.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      if (lock >= 0) ::close(lock);
      return {{}, "cannot lock " + out.string()};
    }
    const std::string key = markedKey(base);
    std::string failure;
    if (slurp(keyFile) != key || !std::filesystem::exists(out)) {
      ::unlink(keyFile.c_str());
      failure = makeMarkedTarball(base, out);
      if (failure.empty()) write(keyFile, key);
    }
    ::close(lock);
    if (!failure.empty()) return {{}, failure};
    return {out, ""};
  }();
  why = made.second;
  return made.first;
}

std::string make_debian_image(const std::filesystem::path& scratch, const std::string& image,
                              ImageGuard& images,
                              const std::function<void(const std::filesystem::path&)>& change) {
  const std::filesystem::path root = scratch / "debian-image";
  std::filesystem::create_directories(root);
  const auto r = run_program({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xpf",
                              debian_base().tarball.string(), "-C", root.string()});
  if (r.exit_code != 0) return "tar of the base root filesystem failed: " + r.err;
  change(root);
  std::string failure = import_rootfs(root, scratch, image, images);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return failure;
}

}  // namespace vantrel::test
