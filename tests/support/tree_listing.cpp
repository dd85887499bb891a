/*
 * Reduces a tar archive or a directory on disk to the same map from relative path to attributes,
 * so that TreeDifferences can compare the two entry by entry. ListTar reads the archive one header
 * at a time, holds back extended names and attributes until the entry they describe, and resolves
 * hard links once all entries are known. Both readers must normalise alike, in path form, type
 * letters and a mode of 0 for symbolic links, or equal trees would differ.
 */
#include "support/tree_listing.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace vantrel::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCapability = "security.capability";

// A name as the tar gives it, as a path relative to the tree's top: no "./", no trailing "/".
std::string relativeName(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  // The tree's top, "./" or ".", becomes the empty name, which ListTar leaves out.
  return name == "." ? std::string() : name;
}

// An octal (or, with the top bit set, base-256) number field of a tar header.
std::uint64_t headerNumber(const char* field, std::size_t size) {
  std::uint64_t n = 0;
  // In base-256 the bytes after the first are read as one big-endian number: a field ending in 01
  // 00, with zeros before, is 256. Octal "0000644" gives 6*64 + 4*8 + 4 = 420; blanks used as
  // padding are skipped.
  if ((static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    for (std::size_t i = 1; i < size; ++i) n = (n << 8) | static_cast<unsigned char>(field[i]);
    return n;
  }
  for (std::size_t i = 0; i < size && field[i] != '\0'; ++i) {
    if (field[i] >= '0' && field[i] <= '7') n = n * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return n;
}

// A text that fills its field has no NUL at the end, so the length is bounded by the field size.
std::string headerText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

std::string Describe(const TreeEntry& e) {
  return fmt::format("{} {:04o} {}:{} cap={} link={}", e.Type, e.Mode, e.Uid, e.Gid,
                     e.Capability.size(), e.Link);
}

TreeListing ListTar(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return {};
  }
  TreeListing listing;
  std::map<std::string, std::string> hardLinks;  // name -> target
  // Holds what extended headers say about the next real entry. The branches for those headers
  // leave by `continue`, so the values survive until that entry is stored and are cleared right
  // after it.
  std::map<std::string, std::string> pax;
  std::string longName, longLink;
  char header[512];
  while (in.read(header, sizeof header)) {
    if (std::all_of(header, header + 512, [](char c) { return c == '\0'; })) break;
    const std::uint64_t size = headerNumber(header + 124, 12);
    // Data is padded to whole 512-byte blocks: 513 bytes take (513 + 511) / 512 * 512 = 1024, and
    // 0 bytes take none. The padding must be read to reach the next header, then resize cuts it
    // off.
    std::string data((size + 511) / 512 * 512, '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
      error = "truncated archive";
      return {};
    }
    data.resize(size);
    const char flag = header[156];
    if (flag == 'x') {
      // Records "<length> <key>=<value>\n".
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t blank = data.find(' ', at);
        // The length counts the whole record, with its own digits, the blank and the newline. In
        // "13 path=a/bc\n" the blank is at 2, so 13 - 3 - 1 = 9 characters remain: "path=a/bc".
        // Cutting by length keeps binary values whole, even with newlines in them.
        const std::size_t length = std::stoul(data.substr(at, blank - at));
        const std::string record = data.substr(blank + 1, length - (blank + 1 - at) - 1);
        const std::size_t eq = record.find('=');
        pax[record.substr(0, eq)] = record.substr(eq + 1);
        at += length;
      }
      continue;
    }
    if (flag == 'g') continue;
    if (flag == 'L' || flag == 'K') {
      (flag == 'L' ? longName : longLink) = headerText(data.data(), data.size());
      continue;
    }
    // Later sources win: the header's prefix and name, then a GNU long name, then the PAX path.
    // The link target below follows the same order.
    std::string name = headerText(header + 345, 155);
    name = (name.empty() ? "" : name + "/") + headerText(header, 100);
    if (!longName.empty()) name = longName;
    if (pax.count("path") != 0) name = pax["path"];
    std::string link = headerText(header + 157, 100);
    if (!longLink.empty()) link = longLink;
    if (pax.count("linkpath") != 0) link = pax["linkpath"];
    TreeEntry e;
    e.Mode = static_cast<mode_t>(headerNumber(header + 100, 8) & 07777);
    e.Uid = static_cast<uid_t>(pax.count("uid") != 0 ? std::stoul(pax["uid"])
                                                     : headerNumber(header + 108, 8));
    e.Gid = static_cast<gid_t>(pax.count("gid") != 0 ? std::stoul(pax["gid"])
                                                     : headerNumber(header + 116, 8));
    if (const auto cap = pax.find(std::string("SCHILY.xattr.") + kCapability); cap != pax.end()) {
      e.Capability = cap->second;
    }
    switch (flag) {
      // A NUL flag is the old form of a regular file, and '7' a contiguous file, which is treated
      // as a regular one.
      case '\0':
      case '0':
      case '7':
        e.Type = 'f';
        break;
      case '1':
        // Only the names are kept; the attributes come from the target after the loop, when its
        // final entry is known.
        hardLinks[relativeName(name)] = relativeName(link);
        break;
      case '2':
        e.Type = 'l';
        e.Link = link;
        // ListTree does the same, since a link's own mode bits carry no meaning on Linux.
        e.Mode = 0;
        break;
      case '3':
        e.Type = 'c';
        break;
      case '4':
        e.Type = 'b';
        break;
      case '5':
        e.Type = 'd';
        break;
      case '6':
        e.Type = 'p';
        break;
      default:
        e.Type = flag;
    }
    // A later entry of the same name replaces the earlier one, as unpacking does.
    if (flag != '1' && !relativeName(name).empty()) listing[relativeName(name)] = e;
    pax.clear();
    longName.clear();
    longLink.clear();
  }
  for (const auto& [name, target] : hardLinks) {
    if (listing.count(target) == 0) {
      error = "hard link " + name + " to a file not in the archive: " + target;
      return {};
    }
    listing[name] = listing[target];
  }
  return listing;
}

TreeListing ListTree(const fs::path& root) {
  TreeListing listing;
  // Links to directories are not followed by default, so they are listed as links and nothing
  // behind them is.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    TreeEntry e;
    e.Mode = st.st_mode & 07777;
    e.Uid = st.st_uid;
    e.Gid = st.st_gid;
    if (S_ISREG(st.st_mode)) e.Type = 'f';
    if (S_ISDIR(st.st_mode)) e.Type = 'd';
    if (S_ISCHR(st.st_mode)) e.Type = 'c';
    if (S_ISBLK(st.st_mode)) e.Type = 'b';
    if (S_ISFIFO(st.st_mode)) e.Type = 'p';
    if (S_ISLNK(st.st_mode)) {
      e.Type = 'l';
      e.Mode = 0;
      e.Link = fs::read_symlink(p).string();
    } else {
      char buf[256];
      const ssize_t n = ::lgetxattr(p.c_str(), kCapability, buf, sizeof buf);
      // A result of 0 or less, as for a file without the attribute, leaves the capability empty.
      if (n > 0) e.Capability.assign(buf, static_cast<std::size_t>(n));
    }
    // Gives keys like "etc/shadow", the form relativeName produces for the tar.
    listing[p.lexically_relative(root).string()] = e;
  }
  return listing;
}

std::vector<std::string> TreeDifferences(const TreeListing& want, const TreeListing& got,
                                         bool extra_counts, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : want) {
    // Missing and different entries come first and may use up the limit, in which case no extra
    // ones are reported.
    if (out.size() >= limit) return out;
    const auto it = got.find(name);
    if (it == got.end()) {
      out.push_back("missing " + name);
    } else if (!(it->second == entry)) {
      // The comparison covers the capability's raw bytes but the text shows its size alone, so
      // both halves may read the same when only those bytes differ.
      out.push_back(name + ": want " + Describe(entry) + ", got " + Describe(it->second));
    }
  }
  if (!extra_counts) return out;
  for (const auto& [name, entry] : got) {
    if (out.size() >= limit) return out;
    if (want.count(name) == 0) out.push_back("extra " + name);
  }
  return out;
}

}  // namespace vantrel::test
