#pragma once

#include <string>

#include "base/fake_host.hpp"

namespace vantrel::test {

// Scripts `host` so that the container runtime describes the base image (linux/amd64, 4096
// bytes), exports it and unpacks it into a tree that holds the one empty file `file`
// (relative to the tree).
void script_base_image(FakeHost& host, const std::string& file);

}  // namespace vantrel::test
