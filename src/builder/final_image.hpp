#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"
#include "disk/disk_image.hpp"
#include "recipe/recipe.hpp"

// The disk image that ends a build, made from the root filesystem as the stages left it.
namespace vantrel {

// The files in output/ that the final image step writes: the raw image, then one per format.
std::vector<std::string> FinalImageNames(const Recipe& recipe);

// The recipe's disk image of `rootfs`, in `workDir`/output, and its other formats; its path.
// When the disk steps fail, a placeholder naming the recipe stands at the path and the failure
// is returned.
Result<std::string> CreateFinalImage(Host& host, Logger& logger, const Recipe& recipe,
                                     const std::string& workDir, const std::string& rootfs,
                                     const disk::DiskSettings& settings);

}  // namespace vantrel
