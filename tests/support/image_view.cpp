/*
 * Runs sfdisk, mtools and e2fsprogs against an image file and turns their text output into values.
 * ReadGpt yields partition offsets in bytes, the unit in which the other functions expect their
 * offset, so its result can be handed straight to them. The helpers e2fs and fat add that offset
 * to the image name in the form each tool family understands, which is why no loop device is
 * needed.
 */
#include "support/image_view.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/test_support.hpp"

namespace vantrel::test {
namespace fs = std::filesystem;

namespace {

// The e2fsprogs form: for a partition at 1 MiB, disk.img?offset=1048576.
std::string e2fs(const fs::path& image, std::int64_t offset) {
  return image.string() + "?offset=" + std::to_string(offset);
}
// The mtools form of the same: disk.img@@1048576.
std::string fat(const fs::path& image, std::int64_t offset) {
  return image.string() + "@@" + std::to_string(offset);
}

}  // namespace

std::optional<GptView> ReadGpt(const fs::path& image, std::string* why) {
  const ProgramResult listed = RunProgram({"sfdisk", "--json", image.string()});
  // With exceptions turned off, malformed or empty output gives a discarded value, which the next
  // check catches together with a failed exit.
  const auto json = nlohmann::json::parse(listed.Out, nullptr, false);
  if (listed.ExitCode != 0 || json.is_discarded() || !json.contains("partitiontable")) {
    if (why != nullptr) *why = listed.Err + listed.Out;
    return std::nullopt;
  }
  const auto& table = json["partitiontable"];
  // sfdisk counts in sectors, so start and size are multiplied by this: start 2048 with 512-byte
  // sectors becomes byte 1048576. Older output may lack the field, hence the default.
  const std::int64_t sector = table.value("sectorsize", std::int64_t{512});
  GptView view{table.value("label", ""), table.value("id", ""), {}};
  for (const auto& p : table.value("partitions", nlohmann::json::array())) {
    view.Partitions.push_back({p.value("start", std::int64_t{0}) * sector,
                               p.value("size", std::int64_t{0}) * sector, p.value("type", ""),
                               p.value("uuid", ""), p.value("name", ""), p.value("attrs", "")});
  }
  return view;
}

std::string ReadBytes(const fs::path& image, std::int64_t offset, std::size_t size) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(offset);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // Cut to what was really read: a range that runs past the end of the file gives a shorter
  // string, and a file that cannot be opened gives an empty one.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::optional<std::string> FatFile(const fs::path& image, std::int64_t offset,
                                   const std::string& path) {
  // In mtools the "::" prefix stands for the image named with -i.
  const ProgramResult r = RunProgram({"mtype", "-i", fat(image, offset), "::" + path});
  if (r.ExitCode != 0) return std::nullopt;
  return r.Out;
}

std::vector<std::string> FatNames(const fs::path& image, std::int64_t offset,
                                  const std::string& dir) {
  // -a: hidden and system files too (syslinux's own); -b: one bare path per entry.
  const ProgramResult r = RunProgram({"mdir", "-a", "-b", "-i", fat(image, offset), "::" + dir});
  std::vector<std::string> names;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == '/') line.pop_back();
    // Keeps the last component: "::/EFI/BOOT/" has lost its final slash above, and what follows
    // the last remaining one is "BOOT".
    const auto slash = line.find_last_of('/');
    const std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
    if (!name.empty() && name != "." && name != "..") names.push_back(name);
  }
  return names;
}

std::optional<std::string> Ext4File(const fs::path& image, std::int64_t offset,
                                    const std::string& path) {
  // debugfs can exit with 0 although its request failed, so the exit status alone would make a
  // missing file look like an empty one.
  if (!Ext4Stat(image, offset, path)) return std::nullopt;
  const ProgramResult r =
      RunProgram({"debugfs", "-R", "cat \"" + path + "\"", e2fs(image, offset)});
  if (r.ExitCode != 0) return std::nullopt;
  return r.Out;
}

std::optional<Ext4Inode> Ext4Stat(const fs::path& image, std::int64_t offset,
                                  const std::string& path) {
  const ProgramResult r =
      RunProgram({"debugfs", "-R", "stat \"" + path + "\"", e2fs(image, offset)});
  // An optional leading zero is skipped and the octal digits are captured; "0755" gives 755, read
  // in base 8 below.
  static const std::regex kHead(R"(Type: (\w+)\s+Mode:\s+0?([0-7]+))");
  static const std::regex kOwner(R"(User:\s+(\d+)\s+Group:\s+(\d+))");
  std::smatch head;
  std::smatch owner;
  // For a path that does not exist debugfs prints no inode, so neither pattern matches and the
  // result is nothing.
  if (!std::regex_search(r.Out, head, kHead) || !std::regex_search(r.Out, owner, kOwner)) {
    return std::nullopt;
  }
  return Ext4Inode{head[1].str(), static_cast<mode_t>(std::stoul(head[2].str(), nullptr, 8)),
                   static_cast<uid_t>(std::stoul(owner[1].str())),
                   static_cast<gid_t>(std::stoul(owner[2].str()))};
}

std::optional<std::string> Ext4Link(const fs::path& image, std::int64_t offset,
                                    const std::string& path) {
  const ProgramResult r =
      RunProgram({"debugfs", "-R", "stat \"" + path + "\"", e2fs(image, offset)});
  // debugfs prints this line for a target stored in the inode itself. A longer target sits in a
  // data block and gives nothing here, as does a path that is no link.
  static const std::regex kFast(R"(Fast link dest: \"(.*)\")");
  std::smatch m;
  if (std::regex_search(r.Out, m, kFast)) return m[1].str();
  return std::nullopt;
}

std::string Ext4Problems(const fs::path& image, std::int64_t offset) {
  // -f checks even a filesystem marked clean; -n opens it read-only and answers no to each repair,
  // so the image stays unchanged.
  const ProgramResult r = RunProgram({"e2fsck", "-f", "-n", e2fs(image, offset)});
  if (r.ExitCode == 0) return "";
  return "e2fsck exit " + std::to_string(r.ExitCode) + ":\n" + r.Out + r.Err;
}

}  // namespace vantrel::test
