#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/root_files.hpp"

namespace vantrel {

// Where the image's own programs (apt-get and the maintainer scripts it starts, locale-gen, the
// account tools) run as root: bubblewrap enters the tree with pivot_root in new mount, PID, IPC
// and UTS namespaces, with a fresh /dev, /proc, /run and /tmp, /sys read-only, and only the
// capabilities that installing packages needs. A plain chroot would hand a hostile image the
// host: root in a chroot can leave it again, and see and signal every host process.
class Sandbox {
 public:
  // `files` names the tree and removes what the sandbox leaves in it; the host's resolver
  // configuration is `hostResolver`.
  explicit Sandbox(Host& host, RootFiles& files,
                   std::filesystem::path hostResolver = "/etc/resolv.conf");

  // The bwrap command that runs `args` inside the tree, before the privileged runner puts sudo
  // in front of it. Fails when a place that the sandbox mounts over is a link or no directory
  // in the tree: the mount would land wherever the link points.
  // `secrets` (a password on the input, say) never show in messages, logs or output.
  Result<Command> prepare(const std::vector<std::string>& args, OutputMode output,
                          std::optional<std::string> input = std::nullopt,
                          std::vector<std::string> secrets = {}) const;

  // Runs it with root rights and waits for it.
  Outcome run(const std::vector<std::string>& args, OutputMode output = OutputMode::PassThrough,
              std::optional<std::string> input = std::nullopt,
              std::vector<std::string> secrets = {});

 private:
  // Whether the tree lacks a resolver configuration that the host has: containers get theirs
  // from the runtime, so an exported image has none and apt could not resolve the archive.
  bool bindsResolver() const;

  Host& host_;
  RootFiles& files_;
  std::filesystem::path hostResolver_;
};

}  // namespace vantrel
