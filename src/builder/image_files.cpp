#include "builder/image_files.hpp"

namespace vantrel {

Status checkImageStem(std::string_view stem) {
  if (stem.find('/') != std::string_view::npos) {
    return fail("invalid image file name \"{}\": it must not contain \"/\"", stem);
  }
  return ok();
}

}  // namespace vantrel
