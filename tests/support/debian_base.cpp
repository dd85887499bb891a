#include "support/debian_base.hpp"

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

std::string unpack_debian_base(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  const auto r = run_program({"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xpf",
                              debian_base().tarball.string(), "-C", root.string()});
  return r.exit_code == 0 ? std::string() : "tar of the base root filesystem failed: " + r.err;
}

}  // namespace vantrel::test
