#pragma once

#include <filesystem>
#include <string>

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

// Unpacks the base tarball into `root` exactly (every owner, mode, extended attribute and file
// capability), for a test that makes an image of its own from it; needs root. Empty on
// success, else why not.
std::string unpack_debian_base(const std::filesystem::path& root);

// The archive's host name shown as "<mirror>": apt names it in every line it fetches, and it
// stays out of every log of the test run.
std::string masked(std::string text, const std::string& mirror);

// The last `n` bytes of a long program output, for a failure message.
std::string tail(const std::string& text, std::size_t n = 4000);

}  // namespace vantrel::test
