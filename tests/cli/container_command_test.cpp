// `vantrel container` with a stub runtime first on PATH, for descriptions no real image has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vantrel::test {
namespace {
using ::testing::HasSubstr;

// Runs `vantrel container <ref>` with only `bin` on PATH.
ProgramResult containerCommand(const TempDir& bin, const std::string& ref) {
  // Replacing PATH keeps a real podman or docker on the machine from being found. The stubs get by
  // with shell built-ins, so they need no other directory there.
  ProgramOptions options;
  options.Env["PATH"] = bin.path().string();
  return RunProgram({VANTREL_BINARY, "container", ref}, options);
}

// The stub answers inspect with one image and any other subcommand, such as the pull, with
// silence. Its closing exit 0 matters: without it, the failed test before && would make those
// other calls return 1.
TEST(ContainerCommandStub, SizeInMegabytesLabelsAndNoLayers) {
  TempDir bin;
  // Exactly one and a half MiB, one text label (the number is skipped), no layer list.
  WriteStub(bin.path(), "podman",
            "[ \"$1\" = inspect ] && echo '[{\"Id\":\"abc\",\"Digest\":\"sha256:d\","
            "\"Size\":1572864,\"Created\":\"2024-05-06T07:08:09Z\",\"Os\":\"linux\","
            "\"Architecture\":\"arm64\",\"Labels\":{\"maintainer\":\"me\",\"n\":1}}]'\nexit 0");
  const auto r = containerCommand(bin, "example/base:1");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // 1572864 / 1048576 gives the 1.50. The numeric label n is missing from the block, and without a
  // layer list the Layers line is left out rather than printed as 0.
  EXPECT_EQ(r.Out,
            "\U0001F50D Inspecting container: example/base:1\n\n"
            "\U0001F4E6 Container runtime: podman\n"
            "\n\U0001F4CB Container Information:\n"
            "   ID: abc\n"
            "   Digest: sha256:d\n"
            "   Size: 1572864 bytes (1.50 MB)\n"
            "   Created: 2024-05-06T07:08:09Z\n"
            "   OS: linux\n"
            "   Architecture: arm64\n"
            "   Variant: \n"
            "\n\U0001F3F7\uFE0F  Labels:\n"
            "   maintainer: me\n"
            "\n\u2705 Container inspection completed\n");
}

TEST(ContainerCommandStub, DockerWhenPodmanIsAbsent) {
  TempDir bin;
  // Only Id is given, so this also covers absent fields: the digest is printed as empty text and
  // the size as 0.
  WriteStub(bin.path(), "docker", "[ \"$1\" = inspect ] && echo '[{\"Id\":\"d\"}]'\nexit 0");
  const auto r = containerCommand(bin, "x");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr("\U0001F4E6 Container runtime: docker\n"));
  EXPECT_THAT(r.Out, HasSubstr("   ID: d\n   Digest: \n   Size: 0 bytes (0.00 MB)\n"));
  EXPECT_THAT(r.Out, ::testing::Not(HasSubstr("Layers")));
}

TEST(ContainerCommandStub, InspectOutputThatIsNoArray) {
  TempDir bin;
  // An object is valid JSON and the stub exits with 0, so the error can come only from the check
  // on the shape of the output, not from a failed process.
  WriteStub(bin.path(), "podman", "[ \"$1\" = inspect ] && echo '{}'\nexit 0");
  const auto r = containerCommand(bin, "x");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_THAT(r.Err, HasSubstr("failed to get container info: failed to inspect image: failed "
                               "to parse inspect output: "));
}

}  // namespace
}  // namespace vantrel::test
