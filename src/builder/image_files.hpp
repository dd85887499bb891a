#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

// Helpers shared by the QEMU stage and the final disk image.
namespace vantrel {

// Image file names are formed from a stem taken from the recipe (a stage's `filename`, the
// recipe's name). A stem holding "/" would place the file outside the output directory, so it
// is refused before any file is touched.
Status checkImageStem(std::string_view stem);

// Waits until `path` exists, polling, for at most `timeout`. A partition's device node can show
// up a moment after the partitioning program has returned (udev); answers whether it is there.
bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace vantrel
