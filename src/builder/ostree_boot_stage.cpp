#include "base/root_files.hpp"
#include "builder/bootupd_files.hpp"
#include "builder/stages.hpp"
#include "recipe/options.hpp"

// The root filesystem belongs to root, so the boot directory and the bootupd files go in through
// the confined file operations: the image's own links lead to places inside it, never onto the
// host.
namespace vantrel {

Status RunOSTreeBootStage(StageContext& ctx) {
  ctx.Logger.info("Executing OSTree boot stage");
  const Map& options = ctx.Options;
  const std::string bootDir = OptionText(options, "ostree_boot_dir", "/usr/lib/ostree-boot");
  const std::string kernel = OptionText(options, "kernel_path");
  const std::string initrd = OptionText(options, "initrd_path");
  const bool bootupd = OptionBool(options, "bootupd_enable");
  const std::string bootupdConfig = OptionText(options, "bootupd_config");
  ctx.Logger.info("OSTree boot configuration: boot_dir={}, kernel={}, initrd={}", bootDir, kernel,
                  initrd);

  auto root = ctx.rootFilesystem();
  if (!root) return Fail(root.error());
  RootFiles files(ctx.Host, (*root)->rootfsDir(), ctx.WorkDir);
  if (auto s = files.makeDirs(bootDir); !s) {
    return Wrap("failed to create OSTree boot directory", s.error());
  }
  if (bootupd) {
    if (auto s = CreateBootupdDir(files); !s) return s;
    if (!bootupdConfig.empty()) {
      if (auto s = WriteBootupdConfig(files, bootupdConfig, ctx.Logger); !s) return s;
    }
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
