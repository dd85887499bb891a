#include "builder/stages.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunTimezoneStage(StageContext& ctx) {
  ctx.Logger.info("Executing timezone stage");
  const std::string timezone = option_text(ctx.Options, "timezone", "UTC");
  auto root = ctx.rootFilesystem();
  if (!root) return fail(root.error());
  if (auto s = (*root)->ConfigureTimezone(timezone); !s) {
    return wrap("timezone configuration failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
