#include "builder/builder.hpp"

// Placeholders until the final disk image lands.
namespace vantrel {

Result<std::string> Builder::createFinalImage() { return fail("final image creation is not built yet"); }
Status Builder::createBootableImage(const std::string&, const std::string&) { return fail("bootable images are not built yet"); }
Status Builder::setupMinimalBootableSystem(const std::string&) { return fail("boot files are not built yet"); }

}  // namespace vantrel
