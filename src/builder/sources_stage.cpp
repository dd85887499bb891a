#include <cstdlib>

#include "base/text.hpp"
#include "builder/build_cache.hpp"
#include "builder/builder.hpp"
#include "packages/host_mirror.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status Builder::executeSources(const StageRun& run) {
  logger_.info("Executing sources stage");
  const Map& options = run.options();
  auto mirror = SourcesMirror(option_text(options, "mirror"));
  if (!mirror) return fail(mirror.error());

  if (const std::string proxy = option_text(options, "apt_cacher_ng"); !proxy.empty()) {
    (void)::setenv("APT_CACHER_NG_URL", proxy.c_str(), 1);
    logger_.info("apt-cacher-ng URL set from recipe: {} (optional enhancement)",
                 url_for_log(proxy));
  }

  // The main list always names trixie; a "suite" option has no effect.
  std::vector<std::string> components = option_texts(options, "components");
  if (components.empty()) components = {"main", "contrib", "non-free"};
  const auto additional = option_texts(options, "additional_sources");

  const std::optional<std::string> proxy = cache_ ? cache_->takeSourcesProxy() : std::nullopt;
  if (auto s = packages_->ConfigureSources(*mirror, components, additional, proxy); !s) {
    return wrap("sources configuration failed", s.error());
  }
  return run.writeMarker();
}

}  // namespace vantrel
