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
    const fs::path bin = scratch_ / "bin";
    fs::create_directories(bin);
    WriteStub(bin, "docker",
              "echo \"$*\" >> " + calls_.string() + "\n" + twist +
                  "\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec /usr/bin/podman \"$@\"");
    fs::create_symlink("/usr/bin/tar", bin / "tar");
    if (with_sudo) fs::create_symlink("/usr/bin/sudo", bin / "sudo");
    path_.emplace("PATH", bin.string());
    // These runs go the way of an ordinary user, through the sudo found on PATH (or none).
    host_.setElevation(Elevation::Sudo);
    processor_ = std::make_unique<ContainerProcessor>(work_.string(), 4, host_);
    processor_->logger() = log_.logger();
    ASSERT_EQ(processor_->GetContainerRuntime(), "docker");
  }

  Status extract() { return processor_->ExtractContainer(local_ref_, (work_ / "rootfs").string()); }

  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(calls_).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path calls_ = scratch_ / "docker-calls";
  ProcessHost host_;
  std::optional<ScopedEnv> path_;
  std::unique_ptr<ContainerProcessor> processor_;
};

TEST_F(DockerStub, ExtractsWithTheSameSteps) {
  install("");
  ASSERT_TRUE(extract());
  expectExtracted();
  const auto lines = recorded();
  ASSERT_EQ(lines.size(), 5u);
  const std::string name = lines[1].substr(3);
  EXPECT_THAT(name, ::testing::MatchesRegex("vt-[0-9]+-[0-9a-f]{8}"));
  EXPECT_THAT(lines, ElementsAre("pull " + local_ref_, "rm " + name,
                                 "create --name " + name + " " + local_ref_, "export " + name,
                                 "rm " + name));
}

// A failed export or unpack leaves neither the container nor the tar file behind.
TEST_F(DockerStub, FailuresLeaveNoContainerAndNoTarFile) {
  struct Case {
    std::string Twist;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"if [ \"$1\" = export ]; then /usr/bin/head -c 1048576 /dev/zero; exit 1; fi",
       "failed to extract image: failed to export container: docker export: exit status 1"},
      {"if [ \"$1\" = export ]; then echo 'this is not a tar archive'; exit 0; fi",
       "failed to extract image: failed to extract tar: tar: exit status 2, output: tar: This "
       "does not look like a tar archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Twist);
    fs::remove(calls_);
    path_.reset();
    fs::remove_all(scratch_ / "bin");
    install(c.Twist);
    auto s = extract();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.Error));
    EXPECT_THAT(DirEntries(work_), ElementsAre("rootfs"));
    EXPECT_THAT(ContainersWithImage(token_), ::testing::IsEmpty());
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
  for (const auto& line : log_.lines()) {
    if (line.Level == "warning") warnings.push_back(line.Msg);
  }
  EXPECT_THAT(warnings, ElementsAre("Failed to remove existing target directory: " + missing));
  EXPECT_THAT(DirEntries(work_), ElementsAre("rootfs"));
  EXPECT_THAT(ContainersWithImage(token_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vantrel::test
