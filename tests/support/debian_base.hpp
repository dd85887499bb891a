#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/podman_support.hpp"

namespace vantrel::test {

// The Debian trixie root filesystem of the real-component tests: a tar archive that
// scripts/base-rootfs makes once with mmdebstrap into the build tree's test cache, from the
// archive that the host's apt configuration names. Every test program shares the one file.
struct DebianBase {
  std::string mirror;  // the host's archive, read at run time; never written into a log
  std::filesystem::path tarball;
  std::string skip;  // why the tests cannot have it here, empty when they can
};

// Made on the first call of a test program.
const DebianBase& debian_base();

// Why a test cannot make an image of its own from the base root filesystem here (podman, root
// rights for the image's owners, the base tarball), or nothing when it can.
std::optional<std::string> own_debian_image_unusable();

// Imports `image` made from the base root filesystem, unpacked exactly (every owner, mode,
// extended attribute and capability) in `scratch` and changed by `change`. Empty on success,
// else why not.
std::string make_debian_image(const std::filesystem::path& scratch, const std::string& image,
                              ImageGuard& images,
                              const std::function<void(const std::filesystem::path&)>& change);

// The archive's host name shown as "<mirror>": apt names it in every line it fetches, and it
// stays out of every log of the test run.
std::string masked(std::string text, const std::string& mirror);

// The last `n` bytes of a long program output, for a failure message.
std::string tail(const std::string& text, std::size_t n = 4000);

}  // namespace vantrel::test
