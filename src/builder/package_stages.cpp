/*
 * Each of these five handlers leaves its stage run untouched and fails at once with a text that
 * names the stage, so they write no completion marker and do no partial work.
 */
#include "builder/builder.hpp"

// Placeholders until the configuration stages land.
namespace vantrel {

Status Builder::executeApt(const StageRun&) { return fail("the apt stage is not built yet"); }
Status Builder::executeSources(const StageRun&) { return fail("the sources stage is not built yet"); }
Status Builder::executeUsers(const StageRun&) { return fail("the users stage is not built yet"); }
Status Builder::executeLocale(const StageRun&) { return fail("the locale stage is not built yet"); }
Status Builder::executeTimezone(const StageRun&) { return fail("the timezone stage is not built yet"); }

}  // namespace vantrel
