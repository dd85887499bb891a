#include "base/text.hpp"
#include "builder/stages.hpp"
#include "packages/host_mirror.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunSourcesStage(StageContext& ctx) {
  ctx.Logger.info("Executing sources stage");
  const Map& options = ctx.Options;
  auto mirror = SourcesMirror(ctx.Host, option_text(options, "mirror"));
  if (!mirror) return fail(mirror.error());

  if (std::string proxy = option_text(options, "apt_cacher_ng"); !proxy.empty()) {
    ctx.Logger.info("apt-cacher-ng URL set from recipe: {} (optional enhancement)",
                    url_for_log(proxy));
    ctx.AptCacherNgUrl = std::move(proxy);
  }

  // The main list always names trixie; a "suite" option has no effect.
  std::vector<std::string> components = option_texts(options, "components");
  if (components.empty()) components = {"main", "contrib", "non-free"};
  const auto additional = option_texts(options, "additional_sources");

  auto root = ctx.rootFilesystem();
  if (!root) return fail(root.error());
  if (auto s = (*root)->ConfigureSources(*mirror, components, additional, ctx.AptCacherNgUrl,
                                         ctx.SourcesProxy);
      !s) {
    return wrap("sources configuration failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
