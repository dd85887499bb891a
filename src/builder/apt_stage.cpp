#include "builder/stages.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunAptStage(StageContext& ctx) {
  ctx.Logger.info("Executing apt stage");
  const List* listed = option_list(ctx.Options, "packages");
  if (listed == nullptr || listed->empty()) {
    ctx.Logger.info("No packages specified, skipping apt stage");
    return ok();
  }
  const auto packages = option_texts(ctx.Options, "packages");
  const bool update = option_bool(ctx.Options, "update");
  const bool clean = option_bool(ctx.Options, "clean");
  auto root = ctx.rootFilesystem();
  if (!root) return fail(root.error());
  if (auto s = (*root)->InstallPackages(packages, update, clean); !s) {
    return wrap("apt execution failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
