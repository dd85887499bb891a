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
  EXPECT_THAT(name, ::testing::MatchesRegex("vt-[0-9]+"));
  EXPECT_THAT(lines, ElementsAre("pull " + local_ref, "rm " + name,
                                 "create --name " + name + " " + local_ref, "export " + name,
                                 "rm " + name));
}

TEST_F(DockerStub, ExportFailingMidwayLeavesNoTarFile) {
  install("if [ \"$1\" = export ]; then /usr/bin/head -c 1048576 /dev/zero; exit 1; fi");
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to extract image: failed to export container: exit status 1");
  EXPECT_THAT(dir_entries(work), ElementsAre("rootfs"));
  EXPECT_TRUE(fs::is_empty(work / "rootfs"));
  // A failed export keeps its container; the next run in the same second would remove it.
  EXPECT_EQ(containers_with_image(token).size(), 1u);
}

TEST_F(DockerStub, TarThatDoesNotUnpackStays) {
  install("if [ \"$1\" = export ]; then echo 'this is not a tar archive'; exit 0; fi");
  auto s = extract();
  ASSERT_FALSE(s);
  EXPECT_THAT(
      s.error().message(),
      ::testing::StartsWith("failed to extract image: failed to extract tar: exit status 2, "
                            "output: tar: This does not look like a tar archive"));
  EXPECT_EQ(slurp(work / "container.tar"), "this is not a tar archive\n");
}

TEST_F(DockerStub, WithoutSudoOnlyWarns) {
  install("", /*with_sudo=*/false);
  ASSERT_TRUE(extract());
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level == "warning") warnings.push_back(line.msg);
  }
  const std::string missing = "exec: \"sudo\": executable file not found in $PATH";
  EXPECT_THAT(warnings, ElementsAre("Failed to remove existing target directory: " + missing,
                                    "Failed to fix ownership: " + missing + ", output: ",
                                    "Failed to fix tmp permissions: " + missing,
                                    "Failed to fix var/tmp permissions: " + missing));
  // tar ran as we are (root here) and kept the image's owners; nobody opened tmp up.
  EXPECT_EQ(owner_of(work / "rootfs/etc/owned"), std::make_pair(uid_t{1234}, gid_t{1234}));
  EXPECT_EQ(mode_of(work / "rootfs/tmp"), 0700u);
  EXPECT_THAT(dir_entries(work), ElementsAre("rootfs"));
}

}  // namespace
}  // namespace vantrel::test
