#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrel {

// Creates `dir` and its missing parents with `mode` (less the umask); an existing directory is
// fine. Errors read "mkdir <path>: <reason>".
Status MakeDirs(const std::filesystem::path& dir, mode_t mode = 0755);

// Creates or truncates `path` and writes `content`; a new file gets `mode` less the umask, an
// existing one keeps its mode. Errors read "open <path>: <reason>" or "write <path>: ...".
Status WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::filesystem::path& path);

// Removes `path` and everything below it without following symbolic links, going on past
// entries that cannot be removed and returning the first failure. A missing path is no error.
Status RemoveTree(const std::filesystem::path& path);

// Whether `relative`, read below `root`, should have its last element followed when it is a
// symbolic link (reading or writing through it) or taken as the link itself (removing or
// replacing the link).
enum class LastLink { Follow, Keep };

// The names in a directory, "." and ".." left out, in byte order; none when it cannot be read.
std::vector<std::string> DirNames(const std::filesystem::path& dir);

// The place that `relative` names inside `root` when `root` is seen as "/": ".." never climbs
// above `root`, and symbolic links met on the way are resolved inside `root` (an absolute
// target starts again at `root`). Elements that do not exist are taken as written. Fails only
// for link loops and unreadable links. A leading "/" in `relative` is ignored.
Result<std::filesystem::path> ConfinedPath(const std::filesystem::path& root,
                                           std::string_view relative,
                                           LastLink last = LastLink::Follow);

}  // namespace vantrel
