#include "support/fake_base_image.hpp"

#include <algorithm>
#include <filesystem>

#include "support/test_support.hpp"

namespace vantrel::test {

void script_base_image(FakeHost& host, const std::string& file) {
  FakeHost::Reply inspected;
  inspected.output = R"([{"Id":"abc","Os":"linux","Architecture":"amd64","Size":4096}])";
  host.on({"podman", "inspect"}, inspected);
  FakeHost::Reply exported;
  exported.effect = [](const Command& c) { write(c.stdout_file, "TAR"); };
  host.on({"podman", "export"}, exported);
  FakeHost::Reply unpacked;
  unpacked.effect = [file](const Command& c) {
    const auto dir = std::find(c.args.begin(), c.args.end(), "-C");
    if (dir != c.args.end() && dir + 1 != c.args.end()) {
      write(std::filesystem::path(*(dir + 1)) / file, "");
    }
  };
  // tar unpacks with root rights: directly as root, behind sudo otherwise.
  host.on({"tar"}, unpacked);
  host.on({"sudo", "tar"}, unpacked);
}

}  // namespace vantrel::test
