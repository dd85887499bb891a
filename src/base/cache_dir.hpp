#pragma once

#include <filesystem>

namespace vantrel {

// Where vantrel keeps what it caches (root file systems and stage checkpoints, downloaded boot
// loader files) unless a command line names another place: $VANTREL_CACHE_DIR, else the
// directory chosen when vantrel was configured, else /var/cache/vantrel for root and
// $XDG_CACHE_HOME/vantrel (an absolute one only), else ~/.cache/vantrel, for everyone else.
std::filesystem::path DefaultCacheDir();

}  // namespace vantrel
