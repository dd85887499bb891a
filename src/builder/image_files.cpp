/*
 * Refuses an image name stem that holds a slash and accepts any other, even an empty one.
 */
#include "builder/image_files.hpp"

namespace vantrel {

Status CheckImageStem(std::string_view stem) {
  if (stem.find('/') != std::string_view::npos) {
    return Fail("invalid image file name \"{}\": it must not contain \"/\"", stem);
  }
  return Ok();
}

}  // namespace vantrel
