#include "base/root_files.hpp"
#include "builder/bootupd_files.hpp"
#include "builder/stages.hpp"
#include "recipe/options.hpp"

// The deployment settings: directory modes and the bootupd configuration, each changed inside
// the image through the confined file operations.
namespace vantrel {
namespace {

// One directory list of the deploy stage and the mode its entries get.
struct DirModeList {
  const char* Key;
  const char* Word;  // "immutable" or "mutable", as the log lines name it
  mode_t Mode;
};

constexpr DirModeList kDirModeLists[] = {
    {"immutable_dirs", "immutable", 0555},
    {"mutable_dirs", "mutable", 0755},
};

// A failed entry is only a warning: the deployment settings are best effort per directory.
void applyDirModes(const Map& options, const DirModeList& list, RootFiles& files, Logger& logger) {
  const List* entries = OptionList(options, list.Key);
  if (entries == nullptr || entries->empty()) return;
  logger.info("Configuring {} directories", list.Word);
  for (const std::string& entry : OptionTexts(options, list.Key)) {
    if (auto s = files.changeMode(entry, list.Mode); !s) {
      logger.warn("Failed to make {} {}: {}", entry, list.Word, s.error().message());
    }
  }
}

}  // namespace

Status RunOSTreeDeployStage(StageContext& ctx) {
  ctx.Logger.info("Executing OSTree deploy stage");
  const Map& options = ctx.Options;
  const std::string repo = OptionText(options, "ostree_repo");
  const std::string ref = OptionText(options, "ostree_ref");
  const std::string mode = OptionText(options, "deployment_mode", "ostree");
  const std::string bootloader = OptionText(options, "bootloader");
  const std::string bootloaderConfig = OptionText(options, "bootloader_config");
  ctx.Logger.info("OSTree deployment: repo={}, ref={}, mode={}, bootloader={}", repo, ref, mode,
                  bootloader);

  auto root = ctx.rootFilesystem();
  if (!root) return Fail(root.error());
  RootFiles files(ctx.Host, (*root)->rootfsDir(), ctx.WorkDir);
  // Immutable first, so a directory named in both lists ends up writable.
  for (const DirModeList& list : kDirModeLists) applyDirModes(options, list, files, ctx.Logger);

  if (bootloader == "bootupd" && !bootloaderConfig.empty()) {
    if (auto s = CreateBootupdDir(files); !s) return s;
    if (auto s = WriteBootupdConfig(files, bootloaderConfig, ctx.Logger); !s) return s;
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
