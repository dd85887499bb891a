#include "support/fake_base_image.hpp"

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
  // tar -xf <archive> -C <tree>
  FakeHost::Reply unpacked;
  unpacked.effect = [file](const Command& c) {
    write(std::filesystem::path(c.args.at(3)) / file, "");
  };
  host.on({"tar"}, unpacked);
}

}  // namespace vantrel::test
