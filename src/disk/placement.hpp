#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"

// Files that a program adds to the image's root file system on top of the tree it is made
// from, without writing into that tree: each is resolved against the tree (links followed
// inside it, as the image will see them) and then written into the finished file system.
namespace vantrel::disk {

// What a program wants in the image.
struct ImageFile {
  std::string Path;  // relative to the image's root, e.g. "etc/fstab"
  bool Directory = false;
  std::string Content;
  mode_t Mode = 0644;       // permission bits of a new entry
  bool Executable = false;  // an existing file gets its execute bits too
};

// One entry to create or replace, as the image sees it.
struct Placement {
  std::string Path;  // absolute inside the image, links resolved: "/etc/fstab"
  bool Directory = false;
  bool Replaces = false;  // the tree has a file there: it is replaced, keeping mode and owner
  std::string Content;
  mode_t Mode = 0;  // permission bits
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Resolves the files of one image in order; a directory placed earlier counts as existing for
// the files after it.
class PlacementPlanner {
 public:
  explicit PlacementPlanner(std::filesystem::path tree) : tree_(std::move(tree)) {}

  // The entries `file` needs (a directory brings its missing parents), or why it cannot be
  // placed: a missing parent directory ("open /etc/fstab: No such file or directory"), a
  // directory where the file belongs, a link loop. A directory that exists needs nothing.
  Result<std::vector<Placement>> resolve(const ImageFile& file);

 private:
  enum class Kind { Missing, Directory, File, Other };
  Kind kindOf(const std::string& imagePath, struct stat* st) const;

  std::filesystem::path tree_;
  std::set<std::string> made_dirs_;
};

// The debugfs commands that make `placements` in a file system, their contents taken from the
// files `stageDir`/0, 1, ... that it writes. Fails for a path that debugfs cannot be given
// safely (a double quote or a line break in it).
Result<std::string> DebugfsScript(const std::vector<Placement>& placements,
                                  const std::filesystem::path& stageDir);

// debugfs exits with 0 whatever its commands did: what it says beyond its version banner, the
// echo of each command of `script` and the inodes it allocated is a failure. Empty when every
// command went well.
std::string DebugfsComplaints(std::string_view output, std::string_view script);

// Quoted for debugfs's command parser.
Result<std::string> DebugfsQuote(std::string_view path);

}  // namespace vantrel::disk
