#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// What makes a root filesystem exact beyond file contents, for comparing an image's trees: the
// type, numeric owner and group, mode with setuid, setgid and sticky, file capability and link
// target of each entry. Read from a tar archive by a reader of the tests' own (nothing shared
// with the code under test) or from a directory tree on disk.
namespace vantrel::test {

struct TreeEntry {
  char Type = '?';  // f d l c b p
  mode_t Mode = 0;  // permission bits with setuid, setgid and sticky; 0 for links
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Capability;  // the raw security.capability attribute, empty for none
  std::string Link;        // a symbolic link's target
  bool operator==(const TreeEntry&) const = default;
};

// "f 4755 0:0 cap=0 link=": the capability by its size, which is all a message needs.
std::string Describe(const TreeEntry& entry);

// Entries by their path relative to the tree's top ("etc/shadow"), the top itself left out.
using TreeListing = std::map<std::string, TreeEntry>;

// The entries of a tar archive (ustar with PAX extended headers and GNU long names), hard
// links given the attributes of the file they link to. Empty with `error` set when it cannot
// be read.
TreeListing ListTar(const std::filesystem::path& path, std::string& error);

// The entries below `root` on disk (a mounted image, say), `root` itself left out.
TreeListing ListTree(const std::filesystem::path& root);

// Every entry of `want` that is missing from `got` or different there and, with
// `extra_counts`, every entry of `got` that `want` lacks; at most `limit` of them.
std::vector<std::string> TreeDifferences(const TreeListing& want, const TreeListing& got,
                                         bool extra_counts = true, std::size_t limit = 20);

}  // namespace vantrel::test
