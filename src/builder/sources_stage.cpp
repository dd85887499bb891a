/*
 * Reads the mirror, proxy, component and extra source options and hands them to the root
 * filesystem's ConfigureSources in one call. The completion marker is written only when that call
 * succeeds.
 */
#include "base/text.hpp"
#include "builder/stages.hpp"
#include "packages/host_mirror.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunSourcesStage(StageContext& ctx) {
  ctx.Logger.info("Executing sources stage");
  const Map& options = ctx.Options;
  auto mirror = SourcesMirror(ctx.Host, OptionText(options, "mirror"));
  if (!mirror) return Fail(mirror.error());

  // The URL is logged before the move, which leaves proxy unspecified. The assignment stays in
  // force even if a later step of this stage fails.
  if (std::string proxy = OptionText(options, "apt_cacher_ng"); !proxy.empty()) {
    ctx.Logger.info("apt-cacher-ng URL set from recipe: {} (optional enhancement)",
                    UrlForLog(proxy));
    ctx.AptCacherNgUrl = std::move(proxy);
  }

  // The main list always names trixie; a "suite" option has no effect.
  std::vector<std::string> components = OptionTexts(options, "components");
  // An empty list gets the defaults too, so a recipe cannot ask for no components.
  if (components.empty()) components = {"main", "contrib", "non-free"};
  const auto additional = OptionTexts(options, "additional_sources");

  auto root = ctx.rootFilesystem();
  if (!root) return Fail(root.error());
  if (auto s = (*root)->ConfigureSources(*mirror, components, additional, ctx.AptCacherNgUrl,
                                         ctx.SourcesProxy);
      !s) {
    return Wrap("sources configuration failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
