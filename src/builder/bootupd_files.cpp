#include "builder/bootupd_files.hpp"

namespace vantrel {

Status CreateBootupdDir(RootFiles& files) {
  if (auto s = files.MakeDirs("etc/bootupd"); !s) {
    return wrap("failed to create bootupd config directory", s.error());
  }
  return ok();
}

Status WriteBootupdConfig(RootFiles& files, const std::string& text, Logger& logger) {
  if (auto s = files.Write("etc/bootupd/bootupd.conf", text, 0644); !s) {
    return wrap("failed to write bootupd config", s.error());
  }
  logger.info("bootupd configuration written");
  return ok();
}

}  // namespace vantrel
