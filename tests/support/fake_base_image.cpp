/*
 * Registers canned replies for podman and tar on a FakeHost, with effects that write the files
 * later steps look for.
 */
#include "support/fake_base_image.hpp"

#include <algorithm>
#include <filesystem>

#include "support/test_support.hpp"

namespace vantrel::test {

void ScriptBaseImage(FakeHost& host, const std::string& file) {
  FakeHost::Reply inspected;
  inspected.Output = R"([{"Id":"abc","Os":"linux","Architecture":"amd64","Size":4096}])";
  host.on({"podman", "inspect"}, inspected);
  FakeHost::Reply exported;
  exported.Effect = [](const Command& c) { Write(c.StdoutFile, "TAR"); };
  host.on({"podman", "export"}, exported);
  FakeHost::Reply unpacked;
  unpacked.Effect = [file](const Command& c) {
    const auto dir = std::find(c.Args.begin(), c.Args.end(), "-C");
    // A tar call without a directory after -C still succeeds but creates nothing.
    if (dir != c.Args.end() && dir + 1 != c.Args.end()) {
      Write(std::filesystem::path(*(dir + 1)) / file, "");
    }
  };
  // tar unpacks with root rights: directly as root, behind sudo otherwise.
  host.on({"tar"}, unpacked);
  // Rules match from the first word, so the sudo form needs its own.
  host.on({"sudo", "tar"}, unpacked);
}

}  // namespace vantrel::test
