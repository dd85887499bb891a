#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"

namespace vantrel::cache {

// The layers of one overlay mount: read-only layers, the topmost first, and the directory that
// takes every change (with its work directory, on the same file system); no upper directory
// makes a read-only view.
struct OverlayLayers {
  std::vector<std::filesystem::path> Lower;
  std::filesystem::path Upper;
  std::filesystem::path Work;
  // The upper directory is thrown away after the mount: its unmount need not write it out.
  bool Disposable = false;
};

// The kernel takes the options of a mount in one page.
inline constexpr std::size_t kMaxMountOptions = 4000;

// The -o value of the mount: index, metacopy and directory redirects off, so that a layer is a
// plain tree that stays valid under any stack of layers below it.
std::string OverlayOptions(const OverlayLayers& layers);

// An overlay mounted with root rights at a directory, unmounted when this goes away (also after
// an interruption).
class OverlayMount {
 public:
  static Result<std::unique_ptr<OverlayMount>> mount(Host& host, std::filesystem::path target,
                                                     const OverlayLayers& layers);
  ~OverlayMount();
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;

  const std::filesystem::path& target() const { return target_; }
  Status unmount();

 private:
  OverlayMount(Host& host, std::filesystem::path target)
      : host_(host), target_(std::move(target)) {}
  Host& host_;
  std::filesystem::path target_;
  bool mounted_ = true;
};

// Unmounts an overlay that a killed build left at `target`, if there is one.
Status UnmountStaleOverlay(Host& host, const std::filesystem::path& target);

// The owner and mode of a directory, for a layer's top that must look like the tree's.
struct DirAttributes {
  uid_t Uid = 0;
  gid_t Gid = 0;
  mode_t Mode = 0755;
};
Result<DirAttributes> ReadDirAttributes(const std::filesystem::path& dir);
// `install -d -o -g -m`: a new, empty directory with these attributes, made with root rights.
Status MakeRootDir(Host& host, const std::filesystem::path& dir, const DirAttributes& attributes);

}  // namespace vantrel::cache
