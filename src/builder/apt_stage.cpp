/*
 * Installs the packages listed in an apt stage's options into the image's root file system, and
 * writes the stage's marker only once the install has succeeded.
 */
#include "builder/stages.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunAptStage(StageContext& ctx) {
  ctx.Logger.info("Executing apt stage");
  const List* listed = OptionList(ctx.Options, "packages");
  // A missing or empty list counts as success, but returns before the root file system is
  // requested and leaves no marker.
  if (listed == nullptr || listed->empty()) {
    ctx.Logger.info("No packages specified, skipping apt stage");
    return Ok();
  }
  const auto packages = OptionTexts(ctx.Options, "packages");
  const bool update = OptionBool(ctx.Options, "update");
  const bool clean = OptionBool(ctx.Options, "clean");
  auto root = ctx.rootFilesystem();
  if (!root) return Fail(root.error());
  if (auto s = (*root)->InstallPackages(packages, update, clean); !s) {
    return Wrap("apt execution failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
