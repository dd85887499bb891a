// `vantrel container` against real podman and images imported from a tree the test makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "container/real_image_fixture.hpp"

namespace vantrel::test {
namespace {
using ::testing::HasSubstr;

// Adds nothing to RealImage. It gives these tests a suite name of their own and lets them use its
// members, such as scratch_, token_ and local_ref_.
class ContainerCommand : public RealImage {};

TEST_F(ContainerCommand, DescribesARealImage) {
  const std::string name = "localhost/" + token_ + ":labelled";
  // The containers-storage: transport makes podman look in its local storage, so the pull that
  // comes before the inspection needs no registry.
  const std::string labelled = "containers-storage:" + name;
  ASSERT_EQ(ImportRootfs(scratch_ / "src", scratch_.path(), name, images_,
                         {"LABEL org.example.vendor=vantrel"}),
            "");
  std::string inspected;
  // The ID, digest, size and creation time are not known in advance, so podman itself supplies the
  // expected values. It prints an array with one object per image, hence at(0).
  ASSERT_TRUE(Podman({"inspect", labelled}, &inspected));
  const auto facts = nlohmann::json::parse(inspected).at(0);
  const auto size = facts.at("Size").get<std::int64_t>();

  const auto r = RunProgram({VANTREL_BINARY, "container", labelled});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // Comparing the whole text also pins the blank lines and the order of the blocks. One imported
  // tree makes one layer, and an image without a variant still gets its line, with nothing after
  // the colon. The megabytes are the bytes divided by 1048576 (1024 * 1024), to two decimals.
  EXPECT_EQ(r.Out, fmt::format("\U0001F50D Inspecting container: {}\n\n"
                               "\U0001F4E6 Container runtime: podman\n"
                               "\n\U0001F4CB Container Information:\n"
                               "   ID: {}\n"
                               "   Digest: {}\n"
                               "   Size: {} bytes ({:.2f} MB)\n"
                               "   Created: {}\n"
                               "   OS: linux\n"
                               "   Architecture: amd64\n"
                               "   Variant: \n"
                               "\n\U0001F3F7\uFE0F  Labels:\n"
                               "   org.example.vendor: vantrel\n"
                               "\n\U0001F4DA Layers: 1\n"
                               "\n\u2705 Container inspection completed\n",
                               labelled, facts.at("Id").get<std::string>(),
                               facts.at("Digest").get<std::string>(), size,
                               static_cast<double>(size) / 1048576.0,
                               facts.at("Created").get<std::string>()));
  // The processor logs at info whatever the flags say.
  EXPECT_THAT(r.Err, HasSubstr("Getting container info for: " + labelled));
  EXPECT_THAT(r.Err, HasSubstr("Image pulled successfully"));
  EXPECT_THAT(r.Err, HasSubstr("Inspecting image: " + labelled));
}

TEST_F(ContainerCommand, ImageWithoutLabelsHasNoLabelsBlock) {
  const auto r = RunProgram({VANTREL_BINARY, "container", local_ref_});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // The heading must go along with the entries: an empty block would still contain the word.
  EXPECT_THAT(r.Out, ::testing::Not(HasSubstr("Labels")));
  EXPECT_THAT(r.Out, HasSubstr("   OS: linux\n"));
  EXPECT_THAT(r.Out, HasSubstr("\n\U0001F4DA Layers: 1\n"));
}

TEST_F(ContainerCommand, ReferenceTheRuntimeRejects) {
  // Upper-case letters and empty path parts are not allowed in an image reference, so podman
  // refuses it while parsing and contacts no registry.
  const auto r = RunProgram({VANTREL_BINARY, "container", "Not//A::Reference"});
  EXPECT_EQ(r.ExitCode, 1);
  // The runtime line is printed before the pull, so it is the last thing on standard output and no
  // information block is begun.
  EXPECT_EQ(r.Out,
            "\U0001F50D Inspecting container: Not//A::Reference\n\n"
            "\U0001F4E6 Container runtime: podman\n");
  // The program exits with 1, while podman's own status, 125, appears only within the message.
  // Outer steps come first in that message, and podman's output comes last.
  EXPECT_THAT(r.Err, HasSubstr("failed to get container info: failed to pull image: podman "
                               "pull: exit status 125, output: "));
  EXPECT_THAT(r.Err, HasSubstr("invalid reference format"));
}

}  // namespace
}  // namespace vantrel::test
