#include "builder/builder.hpp"

// Placeholders until the QEMU stage and image formats land.
namespace vantrel {

Status Builder::executeQEMU(const StageRun&) { return fail("the qemu stage is not built yet"); }
Status Builder::createQEMUImage(const std::string&, const std::string&, const std::string&) { return fail("QEMU images are not built yet"); }
Status Builder::createRawImage(const std::string&, std::int64_t) { return fail("raw images are not built yet"); }
Status Builder::createQcow2Image(const std::string&, std::int64_t) { return fail("qcow2 images are not built yet"); }
Status Builder::createVmdkImage(const std::string&, std::int64_t) { return fail("vmdk images are not built yet"); }
Status Builder::createVdiImage(const std::string&, std::int64_t) { return fail("vdi images are not built yet"); }
Result<std::int64_t> parseSize(const std::string&) { return fail("size parsing is not built yet"); }

}  // namespace vantrel
