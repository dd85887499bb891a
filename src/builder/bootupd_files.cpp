/*
 * Creates etc/bootupd through the image's RootFiles and writes bootupd.conf there, wrapping each
 * error with the step that failed.
 */
#include "builder/bootupd_files.hpp"

namespace vantrel {

Status CreateBootupdDir(RootFiles& files) {
  if (auto s = files.makeDirs("etc/bootupd"); !s) {
    return Wrap("failed to create bootupd config directory", s.error());
  }
  return Ok();
}

Status WriteBootupdConfig(RootFiles& files, const std::string& text, Logger& logger) {
  // Mode 0644: the owner may write, everyone else only reads.
  if (auto s = files.write("etc/bootupd/bootupd.conf", text, 0644); !s) {
    return Wrap("failed to write bootupd config", s.error());
  }
  logger.info("bootupd configuration written");
  return Ok();
}

}  // namespace vantrel
