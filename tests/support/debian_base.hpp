#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/podman_support.hpp"

namespace vantrel::test {

// The Debian trixie root filesystem of the real-component tests: a tar archive that
// scripts/base-rootfs makes once with mmdebstrap into the build tree's test cache, from the
// archive that the host's apt configuration names. Every test program shares the one file.
struct DebianBase {
  std::string Mirror;  // the host's archive, read at run time; never written into a log
  std::filesystem::path Tarball;
  std::string Skip;  // why the tests cannot have it here, empty when they can
};

// Made on the first call of a test program.
const DebianBase& SharedDebianBase();

// Why a test cannot make an image of its own from the base root filesystem here (podman, root
// rights for the image's owners, the base tarball), or nothing when it can.
std::optional<std::string> OwnDebianImageUnusable();

// Imports `image` made from the base root filesystem, unpacked exactly (every owner, mode,
// extended attribute and capability) in `scratch` and changed by `change`. Empty on success,
// else why not.
std::string MakeDebianImage(const std::filesystem::path& scratch, const std::string& image,
                            ImageGuard& images,
                            const std::function<void(const std::filesystem::path&)>& change);

// One entry that an exact root filesystem must keep as it is, added to the Debian base for the
// tests that prove it. An existing directory only gets the owner and mode.
struct HardPart {
  std::string Path;  // relative to the tree's top
  char Type;         // 'f' a file, 'd' a directory
  mode_t Mode;       // applied after the owner: chown clears setuid and setgid
  uid_t Uid;
  gid_t Gid;
  std::string Content;     // a file's content; empty: a copy of the tree's own usr/bin/true
  std::string Capability;  // as setcap takes it, for a file capability
  std::string Attribute;   // the value of the extended attribute user.vantrel, if any
};

// A setuid, a setgid and a capability program, numeric owners that no account names, a user's
// private home with an extended attribute, private entries in the temporary directories, and
// var/tmp closed (extraction opens it up).
const std::vector<HardPart>& HardParts();

// Adds the hard parts to the tree at `root` (as root). Empty on success, else why not.
std::string AddHardParts(const std::filesystem::path& root);

// Why the hard parts cannot be added here (as OwnDebianImageUnusable, or no setcap), or
// nothing when they can.
std::optional<std::string> MarkedDebianUnusable();

// The base root filesystem with the hard parts, as a tar archive in the test cache, readable by
// anyone: made once, and again when the base or the hard parts change. Empty with `why` set
// when it cannot be made although MarkedDebianUnusable said it could.
std::filesystem::path MarkedDebianTarball(std::string& why);

// The archive's host name shown as "<mirror>": apt names it in every line it fetches, and it
// stays out of every log of the test run.
std::string Masked(std::string text, const std::string& mirror);

// The last `n` bytes of a long program output, for a failure message.
std::string Tail(const std::string& text, std::size_t n = 4000);

}  // namespace vantrel::test
