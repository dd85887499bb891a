/*
 * Creates, reads, writes, lists and removes files through POSIX calls, and works out where a path
 * lands when some directory is treated as the root. That last part resolves one element at a time:
 * a queue holds the elements still to visit, a list holds those settled, and the target of a
 * followed link goes to the front of the queue.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "base/unique_fd.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;

// Empty elements are dropped, so "/a//b/" gives "a" and "b"; a caller that cares about a leading
// slash has to look for it first.
std::vector<std::string> splitPath(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

fs::path joinParts(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path p = root;
  for (const auto& part : parts) p /= part;
  return p;
}

// `first` is set only while it still holds success, so the earliest failure survives the whole
// recursion and later ones are dropped. An entry that has vanished meanwhile (ENOENT) counts as
// removed.
Status removeEntry(const std::string& path, Status& first) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && first) first = Fail(Error::system(fmt::format("lstat {}", path), errno));
    return first;
  }
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = ::opendir(path.c_str())) {
      // The names are gathered and the directory closed before descending, so a deep tree holds no
      // chain of open descriptors and nothing is deleted while readdir is still iterating.
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(dir);
      for (const auto& name : names) removeEntry(path + "/" + name, first);
    } else if (first) {
      first = Fail(Error::system(fmt::format("open {}", path), errno));
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first) {
      first = Fail(Error::system(fmt::format("unlinkat {}", path), errno));
    }
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT && first) {
    first = Fail(Error::system(fmt::format("unlinkat {}", path), errno));
  }
  return first;
}

}  // namespace

Status MakeDirs(const fs::path& dir, mode_t mode) {
  const std::string text = dir.string();
  if (text.empty()) return Ok();
  struct stat st {};
  if (::stat(text.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::system(fmt::format("mkdir {}", text), ENOTDIR));
  }
  const fs::path parent = dir.parent_path();
  // The recursion ends at "/", which is its own parent, or at the empty parent of a relative name.
  // For "a/b/" the parent is "a/b", so the last mkdir meets a directory just made and relies on
  // the EEXIST case below.
  if (!parent.empty() && parent != dir) {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(text.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno. EEXIST is fine when a directory is
    // there, as when another process made it after the first check.
    const int err = errno;
    if (err == EEXIST && ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::system(fmt::format("mkdir {}", text), err));
  }
  return Ok();
}

Status WriteFile(const fs::path& path, std::string_view content, mode_t mode) {
  auto fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return Fail(fd.error());
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd->get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::system(fmt::format("write {}", path.string()), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The result of closing is passed on, since some file systems report a failed write only then.
  return fd->close(path);
}

Result<std::string> ReadFile(const fs::path& path) {
  auto fd = OpenFd(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::system(fmt::format("read {}", path.string()), errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status RemoveTree(const fs::path& path) {
  Status first = Ok();
  removeEntry(path.string(), first);
  return first;
}

Result<fs::path> ConfinedPath(const fs::path& root, std::string_view relative, LastLink last) {
  const fs::path base = root.lexically_normal();
  std::vector<std::string> resolved;
  std::deque<std::string> pending;
  for (auto& part : splitPath(relative)) pending.push_back(std::move(part));
  int links = 0;

  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // Links before this point are already replaced by their targets, so ".." leaves the
      // directory really reached; with nothing settled it stays at the root.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    if (pending.empty() && last == LastLink::Keep) {
      resolved.push_back(std::move(part));
      break;
    }
    const fs::path candidate = joinParts(base, resolved) / part;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // Missing elements (and anything below a non-directory) are taken as written.
      resolved.push_back(std::move(part));
      continue;
    }
    // Counted over the whole resolution, not per element: 40 links are followed and the 41st
    // fails, which ends a loop.
    if (++links > kMaxLinks) {
      return Fail("too many levels of symbolic links: {}", std::string(relative));
    }
    // Some file systems give a link's size as 0, hence the 256. readlink cuts silently, so a full
    // buffer proves nothing and is doubled: a 10-byte target fills 10 bytes, then is read again
    // into 20.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    while (true) {
      const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0) return Fail(Error::system(fmt::format("readlink {}", candidate.string()), errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // The link itself was never added to `resolved`, so a relative target continues from its
    // directory. With root "/r" and "a/b/c", where "a/b" links to "/x", the result is "/r/x/c"; a
    // target of "../x" gives the same.
    if (!target.empty() && target.front() == '/') resolved.clear();
    auto targetParts = splitPath(target);
    pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
  }
  return joinParts(base, resolved);
}

std::vector<std::string> DirNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantrel
