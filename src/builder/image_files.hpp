#pragma once

#include <string_view>

#include "base/error.hpp"

// Helpers shared by the QEMU stage and the final disk image.
namespace vantrel {

// Image file names are formed from a stem taken from the recipe (a stage's `filename`, the
// recipe's name). A stem holding "/" would place the file outside the output directory, so it
// is refused before any file is touched.
Status CheckImageStem(std::string_view stem);

}  // namespace vantrel
