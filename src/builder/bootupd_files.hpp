#pragma once

#include <string>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/root_files.hpp"

// The bootupd configuration inside the image, written by the OSTree boot and deploy stages.
namespace vantrel {

Status CreateBootupdDir(RootFiles& files);
// The configuration text goes in byte for byte; a link in its place is followed inside the image.
Status WriteBootupdConfig(RootFiles& files, const std::string& text, Logger& logger);

}  // namespace vantrel
