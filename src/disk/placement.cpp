/*
 * Puts extra files into a finished file system in three steps. PlacementPlanner::resolve turns a
 * wanted file into entries with their final path, mode and owner, DebugfsScript stages the
 * contents and writes the commands that create them, and DebugfsComplaints sifts the tool's output
 * for failures. The planner remembers the directories it has planned, so one planner must see the
 * files of an image in order, a directory before what goes inside it. The staged contents must
 * still be there when the script runs.
 */
#include "disk/placement.hpp"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <sstream>

#include "base/files.hpp"
#include "base/text.hpp"

namespace vantrel::disk {
namespace fs = std::filesystem;

namespace {

Error entryError(std::string_view operation, const std::string& path, int code) {
  return Error::system(fmt::format("{} {}", operation, path), code);
}

// The upward loop in resolve relies on this reaching "/" in the end: "/etc/fstab" gives "/etc",
// and "/etc", whose only slash is at 0, gives "/".
std::string parentOf(const std::string& imagePath) {
  const auto slash = imagePath.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : imagePath.substr(0, slash);
}

}  // namespace

// Planned directories are looked up first because the tree on the host does not get them. `st` is
// filled only when lstat succeeds, so it means nothing for a planned directory or a missing entry.
PlacementPlanner::Kind PlacementPlanner::kindOf(const std::string& imagePath,
                                                struct stat* st) const {
  if (made_dirs_.count(imagePath) != 0) return Kind::Directory;
  const fs::path onHost = tree_ / fs::path(imagePath).relative_path();
  if (::lstat(onHost.c_str(), st) != 0) return Kind::Missing;
  if (S_ISDIR(st->st_mode)) return Kind::Directory;
  if (S_ISREG(st->st_mode)) return Kind::File;
  return Kind::Other;
}

Result<std::vector<Placement>> PlacementPlanner::resolve(const ImageFile& file) {
  const auto resolved = ConfinedPath(tree_, file.Path);
  if (!resolved) return Fail(resolved.error());
  const std::string imagePath = "/" + resolved->lexically_relative(tree_).string();
  struct stat st {};
  std::vector<Placement> out;

  if (file.Directory) {
    // The missing directories from the top down, as a recursive mkdir makes them.
    std::vector<std::string> missing;
    for (std::string dir = imagePath; dir != "/"; dir = parentOf(dir)) {
      const Kind kind = kindOf(dir, &st);
      if (kind == Kind::Directory) break;
      if (kind != Kind::Missing) return Fail(entryError("mkdir", imagePath, ENOTDIR));
      missing.push_back(dir);
    }
    // Walking up from "/srv/a/b" with only "/srv" present collects "/srv/a/b", then "/srv/a"; the
    // reversal puts each parent before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      made_dirs_.insert(*it);
      out.push_back(Placement{*it, true, false, {}, 0755, 0, 0});
    }
    // Only the directory asked for gets the wanted mode; parents made on the way keep 0755.
    if (!out.empty()) out.back().Mode = file.Mode;
    return out;
  }

  // A file needs its directory; only the directories of the Part are ever created for it.
  struct stat parent {};
  const Kind parentKind = kindOf(parentOf(imagePath), &parent);
  if (parentKind == Kind::Missing) return Fail(entryError("open", imagePath, ENOENT));
  if (parentKind != Kind::Directory) return Fail(entryError("open", imagePath, ENOTDIR));
  const Kind kind = kindOf(imagePath, &st);
  if (kind == Kind::Directory) return Fail(entryError("open", imagePath, EISDIR));
  if (kind == Kind::Other) return Fail("open {}: not a regular file", imagePath);
  Placement placement{imagePath, false, false, file.Content, file.Mode, 0, 0};
  if (kind == Kind::File) {
    placement.Replaces = true;
    // The mask drops the file type and keeps the setuid, setgid and sticky bits: 0100644 becomes
    // 0644, and then 0755 when execute bits are asked for.
    placement.Mode = st.st_mode & 07777;
    if (file.Executable) placement.Mode |= 0111;
    placement.Uid = st.st_uid;
    placement.Gid = st.st_gid;
  }
  out.push_back(std::move(placement));
  return out;
}

Result<std::string> DebugfsQuote(std::string_view path) {
  for (const char c : path) {
    if (c == '"' || c == '\n' || c == '\r' || c == '\0') {
      return Fail("cannot hand the path {} to debugfs", QuoteText(path));
    }
  }
  return fmt::format("\"{}\"", path);
}

Result<std::string> DebugfsScript(const std::vector<Placement>& placements,
                                  const fs::path& stageDir) {
  std::string script;
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    const auto target = DebugfsQuote(p.Path);
    if (!target) return Fail(target.error());
    if (p.Directory) {
      script += fmt::format("mkdir {}\n", *target);
    } else {
      // The name is the index in `placements`, so directories leave gaps: a directory followed by
      // a file stages only "1".
      const fs::path staged = stageDir / std::to_string(i);
      if (auto s = WriteFile(staged, p.Content, 0600); !s) return Fail(s.error());
      const auto source = DebugfsQuote(staged.string());
      if (!source) return Fail(source.error());
      // debugfs's write does not replace an existing name, so the old entry has to go first.
      if (p.Replaces) script += fmt::format("rm {}\n", *target);
      script += fmt::format("write {} {}\n", *source, *target);
    }
    // sif sets the whole mode field of the inode, type included: a 0644 file needs 0100644, a 0755
    // directory 040755.
    const mode_t type = p.Directory ? S_IFDIR : S_IFREG;
    script += fmt::format("sif {} mode 0{:o}\n", *target, type | p.Mode);
    script += fmt::format("sif {} uid {}\n", *target, p.Uid);
    script += fmt::format("sif {} gid {}\n", *target, p.Gid);
  }
  return script;
}

std::string DebugfsComplaints(std::string_view output, std::string_view script) {
  std::set<std::string, std::less<>> echoes;
  std::istringstream commands{std::string(script)};
  for (std::string line; std::getline(commands, line);) echoes.insert("debugfs: " + line);
  std::vector<std::string> complaints;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view text = Trim(line);
    // The digit tells the version banner from a message that merely begins with "debugfs ".
    const bool banner = text.rfind("debugfs ", 0) == 0 && text.size() > 8 &&
                        std::isdigit(static_cast<unsigned char>(text[8]));
    if (text.empty() || banner || echoes.count(text) != 0 ||
        text.rfind("Allocated inode: ", 0) == 0) {
      continue;
    }
    complaints.emplace_back(text);
  }
  return fmt::format("{}", fmt::join(complaints, "\n"));
}

}  // namespace vantrel::disk
