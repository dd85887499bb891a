/*
 * Registers replies for the mkfs.ext4 version query and for du, on its own or behind sudo.
 */
#include "support/fake_disk_tools.hpp"

#include <fmt/format.h>

namespace vantrel::test {

void ScriptDiskTools(FakeHost& host, std::int64_t treeBytes) {
  FakeHost::Reply version;
  version.Output = "mke2fs 1.47.0 (5-Feb-2023)\n";
  host.on({"mkfs.ext4", "-V"}, version);
  for (const auto& prefix :
       {std::vector<std::string>{"du"}, std::vector<std::string>{"sudo", "du"}}) {
    host.answer(prefix, [treeBytes](const Command& c) -> Outcome {
      // Like du, answers size, tab, path; the path is the last argument.
      return {Ok(), fmt::format("{}\t{}\n", treeBytes, c.Args.back())};
    });
  }
}

}  // namespace vantrel::test
