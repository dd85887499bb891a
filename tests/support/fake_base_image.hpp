#pragma once

#include <string>

#include "support/fake_host.hpp"

namespace vantrel::test {

// Scripts `host` so that the base image's extraction goes through: the runtime inspects the
// image as a small linux/amd64 one (4096 bytes), its export writes a stand-in archive, and tar
// "unpacks" a tree holding the one empty file `file` (relative to the tree) into the directory
// after its -C.
void ScriptBaseImage(FakeHost& host, const std::string& file = "etc/os");

}  // namespace vantrel::test
