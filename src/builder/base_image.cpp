#include <filesystem>

#include "builder/build_cache.hpp"
#include "builder/builder.hpp"

namespace vantrel {

Status Builder::extractBaseContainer() {
  logger_.info("Extracting base container image");
  logger_.info("Base image: {}", recipe_.BaseImage);
  if (!container_->IsAvailable()) return Fail(Error(kNoContainerRuntime));

  auto info = container_->GetContainerInfo(recipe_.BaseImage);
  if (!info) return Wrap(kContainerInfoFailed, info.error());
  logger_.info("Container info: {}/{}, Size: {} bytes", info->OS, info->Arch, info->Size);
  baseImage_ = *info;

  // The pull above is the build's only one: the tree comes from the image just inspected.
  const std::string target = (std::filesystem::path(workDir_) / "rootfs").string();
  if (cache_) {
    auto cached = cache_->prepareBase(*info, target);
    if (!cached) return Fail(cached.error());
    if (*cached) {
      setRootfs(target);
      logger_.info("Base container extracted successfully");
      return Ok();
    }
  }
  if (auto extracted = container_->ExtractContainer(recipe_.BaseImage, *info, target); !extracted) {
    return Wrap("failed to extract container", extracted.error());
  }
  // The artifact and the package manager appear only for a complete tree.
  setRootfs(target);
  logger_.info("Base container extracted successfully");
  return Ok();
}

}  // namespace vantrel
