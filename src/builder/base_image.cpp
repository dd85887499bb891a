#include "builder/builder.hpp"

// Placeholder until base-image extraction lands.
namespace vantrel {

Status Builder::extractBaseContainer() {
  return fail("base image extraction is not built yet");
}

}  // namespace vantrel
