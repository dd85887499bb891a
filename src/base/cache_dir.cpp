#include "base/cache_dir.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/build_settings.hpp"

namespace vantrel {
namespace fs = std::filesystem;

fs::path DefaultCacheDir() {
  if (const char* dir = std::getenv("VANTREL_CACHE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (*settings::kCacheDir != '\0') return settings::kCacheDir;
  // Root's cache is the system's, shared by every build that runs as root.
  if (::geteuid() == 0) return "/var/cache/vantrel";
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "vantrel";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".cache" / "vantrel";
}

}  // namespace vantrel
