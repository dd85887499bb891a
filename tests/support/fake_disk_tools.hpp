#pragma once

#include <cstdint>

#include "support/fake_host.hpp"

namespace vantrel::test {

// Scripts `host` so that the final image's disk steps go through: mkfs.ext4 says it can fill a
// filesystem from a directory, and du measures any tree as `treeBytes` (with or without sudo in
// front). Every other disk program succeeds, as the fake host's unscripted commands do.
void ScriptDiskTools(FakeHost& host, std::int64_t treeBytes = 64 << 20);

}  // namespace vantrel::test
