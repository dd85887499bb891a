#include "builder/builder.hpp"

// Placeholders until the OSTree stages land.
namespace vantrel {

Status Builder::executeOSTreeStage(const StageRun&) { return fail("the ostree stage is not built yet"); }
Status Builder::executeOSTreeBootStage(const StageRun&) { return fail("the ostree_boot stage is not built yet"); }
Status Builder::executeOSTreeDeployStage(const StageRun&) { return fail("the ostree_deploy stage is not built yet"); }

}  // namespace vantrel
