#pragma once

#include "base/fake_host.hpp"

namespace vantrel::test {

// Scripts `host` so that the base image's extraction goes through: the runtime inspects the
// image as a small linux/amd64 one, its export writes a stand-in archive, and tar "unpacks" a
// tree holding `etc/os` into the directory after its -C.
void script_base_image(FakeHost& host);

}  // namespace vantrel::test
