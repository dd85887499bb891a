// The docker path. No docker engine runs here, so `docker` is a script that records its
// arguments and hands them to podman, with a twist per test; it is the only runtime on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "container/real_image_fixture.hpp"

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;

class DockerStub : public RealImage {
 protected:
  // `twist` runs in the stub before podman does and may end it.
  void install(const std::string& twist, bool with_sudo = true) {
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    write_stub(bin, "docker",
               "echo \"$*\" >> " + calls.string() + "\n" + twist +
                   "\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec /usr/bin/podman \"$@\"");
    fs::create_symlink("/usr/bin/tar", bin / "tar");
    if (with_sudo) fs::create_symlink("/usr/bin/sudo", bin / "sudo");
    path.emplace("PATH", bin.string());
    // These runs go the way of an ordinary user, through the sudo found on PATH (or none).
    host.setElevation(Elevation::Sudo);
    processor = std::make_unique<ContainerProcessor>(work.string(), 4, host);
    processor->logger() = log.logger();
    ASSERT_EQ(processor->GetContainerRuntime(), "docker");
  }

  Status extract() { return processor->ExtractContainer(local_ref, (work / "rootfs").string()); }

  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(calls).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path calls = scratch / "docker-calls";
  ProcessHost host;
  std::optional<ScopedEnv> path;
  std::unique_ptr<ContainerProcessor> processor;
};

TEST_F(DockerStub, ExtractsWithTheSameSteps) {
  install("");
  ASSERT_TRUE(extract());
  expectExtracted();
  const auto lines = recorded();
  ASSERT_EQ(lines.size(), 5u);
  const std::string name = lines[1].substr(3);
  EXPECT_THAT(name, ::testing::MatchesRegex("vt-[0-9]+-[0-9a-f]{8}"));
  EXPECT_THAT(lines, ElementsAre("pull " + local_ref, "rm " + name,
                                 "create --name " + name + " " + local_ref, "export " + name,
                                 "rm " + name));
}

// A failed export or unpack leaves neither the container nor the tar file behind.
TEST_F(DockerStub, FailuresLeaveNoContainerAndNoTarFile) {
  struct Case {
    std::string twist;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"if [ \"$1\" = export ]; then /usr/bin/head -c 1048576 /dev/zero; exit 1; fi",
       "failed to extract image: failed to export container: docker export: exit status 1"},
      {"if [ \"$1\" = export ]; then echo 'this is not a tar archive'; exit 0; fi",
       "failed to extract image: failed to extract tar: tar: exit status 2, output: tar: This "
       "does not look like a tar archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twist);
    fs::remove(calls);
    path.reset();
    fs::remove_all(scratch / "bin");
    install(c.twist);
    auto s = extract();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(dir_entries(work), ElementsAre("rootfs"));
    EXPECT_THAT(containers_with_image(token), ::testing::IsEmpty());
    const auto lines = recorded();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), lines[1]);  // the container removed, as the check before creation
  }
}

// The exact unpack needs root rights: without sudo it stops there, and the optional removal of
// an earlier tree only warns.
TEST_F(DockerStub, WithoutSudoTheUnpackStops) {
  install("", /*with_sudo=*/false);
  auto s = extract();
  ASSERT_FALSE(s);
  const std::string missing = "exec: \"sudo\": executable file not found in $PATH";
  EXPECT_EQ(s.error().message(), "failed to extract image: failed to extract tar: tar: " + missing);
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level == "warning") warnings.push_back(line.msg);
  }
  EXPECT_THAT(warnings, ElementsAre("Failed to remove existing target directory: " + missing));
  EXPECT_THAT(dir_entries(work), ElementsAre("rootfs"));
  EXPECT_THAT(containers_with_image(token), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vantrel::test
