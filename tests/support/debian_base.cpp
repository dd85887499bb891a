#include "support/debian_base.hpp"

#include <unistd.h>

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
    b.mirror = HostDebianMirror("/etc/apt");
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
