/*
 * Applies the timezone option, or UTC when there is none, to the root filesystem, and writes the
 * marker only after that has worked.
 */
#include "builder/stages.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunTimezoneStage(StageContext& ctx) {
  ctx.Logger.info("Executing timezone stage");
  const std::string timezone = OptionText(ctx.Options, "timezone", "UTC");
  auto root = ctx.rootFilesystem();
  if (!root) return Fail(root.error());
  if (auto s = (*root)->ConfigureTimezone(timezone); !s) {
    return Wrap("timezone configuration failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
