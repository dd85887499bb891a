#include "builder/builder.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status Builder::executeApt(const StageRun& run) {
  logger_.info("Executing apt stage");
  const List* listed = option_list(run.options(), "packages");
  if (listed == nullptr || listed->empty()) {
    logger_.info("No packages specified, skipping apt stage");
    return ok();
  }
  const auto packages = option_texts(run.options(), "packages");
  const bool update = option_bool(run.options(), "update");
  const bool clean = option_bool(run.options(), "clean");
  if (auto s = packages_->InstallPackages(packages, update, clean); !s) {
    return wrap("apt execution failed", s.error());
  }
  return run.writeMarker();
}

}  // namespace vantrel
