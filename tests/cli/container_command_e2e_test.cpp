// `vantrel container` against real podman and images imported from a tree the test makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "container/real_image_fixture.hpp"

namespace vantrel::test {
namespace {
using ::testing::HasSubstr;

class ContainerCommand : public RealImage {};

TEST_F(ContainerCommand, DescribesARealImage) {
  const std::string name = "localhost/" + token + ":labelled";
  const std::string labelled = "containers-storage:" + name;
  ASSERT_EQ(import_rootfs(scratch / "src", scratch.path(), name, images,
                          {"LABEL org.example.vendor=vantrel"}),
            "");
  std::string inspected;
  ASSERT_TRUE(podman({"inspect", labelled}, &inspected));
  const auto facts = nlohmann::json::parse(inspected).at(0);
  const auto size = facts.at("Size").get<std::int64_t>();

  const auto r = run_program({VANTREL_BINARY, "container", labelled});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("\U0001F50D Inspecting container: {}\n\n"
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
  EXPECT_THAT(r.err, HasSubstr("Getting container info for: " + labelled));
  EXPECT_THAT(r.err, HasSubstr("Image pulled successfully"));
  EXPECT_THAT(r.err, HasSubstr("Inspecting image: " + labelled));
}

TEST_F(ContainerCommand, ImageWithoutLabelsHasNoLabelsBlock) {
  const auto r = run_program({VANTREL_BINARY, "container", local_ref});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Labels")));
  EXPECT_THAT(r.out, HasSubstr("   OS: linux\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\U0001F4DA Layers: 1\n"));
}

TEST_F(ContainerCommand, ReferenceTheRuntimeRejects) {
  const auto r = run_program({VANTREL_BINARY, "container", "Not//A::Reference"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "\U0001F50D Inspecting container: Not//A::Reference\n\n"
            "\U0001F4E6 Container runtime: podman\n");
  EXPECT_THAT(r.err, HasSubstr("failed to get container info: failed to pull image: podman "
                               "pull: exit status 125, output: "));
  EXPECT_THAT(r.err, HasSubstr("invalid reference format"));
}

}  // namespace
}  // namespace vantrel::test
