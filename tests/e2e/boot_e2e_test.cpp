// The images boot: the built vantrel builds the bootable example recipe (a kernel, systemd, a
// user) from the Debian trixie base image, and `vantrel boot` starts the image in QEMU with a
// BIOS and with UEFI firmware, logs in on the serial console and runs a command there. The image
// is made once per build tree and kept in the tests' cache, so both boots share it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/host.hpp"
#include "support/debian_base.hpp"
#include "support/podman_support.hpp"
#include "support/test_support.hpp"
#include "vm/boot_vm.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::SharedDebianBase;
using ::testing::HasSubstr;

// The recipe's account; the command's answer cannot be an echo of what was typed.
constexpr const char* kUser = "debian";
constexpr const char* kPassword = "debian";
constexpr const char* kCommand = "echo $((1234*5678))";
constexpr const char* kAnswer = "7006652";
// Software emulation reaches the login prompt in 30 to 65 s here; a loaded machine needs more.
constexpr const char* kTimeout = "900";

struct BootableImage {
  fs::path Path;
  std::string Skip;
  std::string Failure;
};

// What decides whether a kept image is still the one this tree would build.
std::string imageKey(const std::string& recipe) {
  struct stat st {};
  ::stat(VANTREL_BINARY, &st);
  return recipe + "\n" + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// The bootable example recipe as a user would adapt it: another base image, the host's archive.
std::string adaptedRecipe(const std::string& baseImage) {
  std::string text =
      test::Slurp(fs::path(VANTREL_SOURCE_DIR) / "recipes/debian-bootable.yml").value_or("");
  const std::string base = "base-image: containers-storage:localhost/vantrel-base:trixie\n";
  const std::string components = "      components: [main]\n";
  const auto at = text.find(base);
  const auto sources = text.find(components);
  if (at == std::string::npos || sources == std::string::npos) return {};
  text.insert(sources + components.size(), "      mirror: \"" + SharedDebianBase().Mirror + "\"\n");
  text.replace(at, base.size(), "base-image: " + baseImage + "\n");
  return text;
}

BootableImage makeImage() {
  BootableImage made;
  if (auto why = test::PodmanUnusable()) return {{}, *why, {}};
  if (!SharedDebianBase().Skip.empty()) return {{}, SharedDebianBase().Skip, {}};
  if (!FindOnPath(vm::kQemu)) return {{}, std::string(vm::kQemu) + " is not installed", {}};
  const fs::path dir = fs::path(VANTREL_TEST_CACHE_DIR) / "bootable";
  fs::create_directories(dir);
  made.Path = dir / "debian-bootable.img";
  const std::string recipe = adaptedRecipe("containers-storage:localhost/<base>");
  if (recipe.empty()) return {{}, {}, "the example recipe no longer has the expected lines"};
  const std::string key = imageKey(recipe);

  // Test programs run side by side: one builds, the others wait for its image.
  const int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  struct Unlock {
    int Fd;
    ~Unlock() { ::close(Fd); }
  } unlock{lock};
  if (fs::exists(made.Path) && test::Slurp(dir / "key") == key) return made;

  const test::TempDir scratch;
  test::ImageGuard images;
  const std::string token = test::UniqueName("vt-e2e-boot");
  const std::string image = "localhost/" + token + ":trixie";
  images.add(image);
  test::ProgramOptions options;
  options.Env["VANTREL_CACHE_DIR"] = VANTREL_TEST_CACHE_DIR;
  const auto imported =
      test::RunProgram({std::string(VANTREL_SOURCE_DIR) + "/scripts/base-image", image}, options);
  if (imported.ExitCode != 0) {
    made.Failure =
        "scripts/base-image: " + test::Masked(test::Tail(imported.Err), SharedDebianBase().Mirror);
    return made;
  }
  const test::ContainerSweeper containers(token);
  const fs::path recipePath = scratch / "debian-bootable.yml";
  test::Write(recipePath, adaptedRecipe("containers-storage:" + image));
  fs::remove(dir / "key");
  options = {};
  options.Env["APT_CACHER_NG_URL"] = std::nullopt;
  const auto built = test::RunProgram(
      {VANTREL_BINARY, "build", "--quiet", "--work-dir", (scratch / "work").string(), "--output",
       made.Path.string(), recipePath.string()},
      options);
  if (built.ExitCode != 0) {
    made.Failure =
        "vantrel build: " + test::Masked(test::Tail(built.Err), SharedDebianBase().Mirror);
    return made;
  }
  test::Write(dir / "key", key);
  return made;
}

const BootableImage& bootableImage() {
  static const BootableImage image = makeImage();
  return image;
}

class BootE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bootableImage().Skip.empty()) GTEST_SKIP() << bootableImage().Skip;
    ASSERT_EQ(bootableImage().Failure, "");
  }

  // Logs in on the serial console and runs one command; the answer has to come back.
  test::ProgramResult bootAndLogIn(bool uefi) {
    std::vector<std::string> args = {VANTREL_BINARY, "boot", "--timeout", kTimeout};
    if (uefi) args.push_back("--uefi");
    // Each line is typed once its prompt is there: login drops what was typed ahead.
    args.insert(args.end(), {"--expect", "login:", "--send", kUser, "--expect",
                             "Password:", "--send", kPassword, "--expect", "$ ", "--send", kCommand,
                             "--expect", kAnswer, bootableImage().Path.string()});
    return test::RunProgram(args);
  }
};

TEST_F(BootE2E, BiosBootsToALoginAndRunsACommand) {
  const auto before = fs::last_write_time(bootableImage().Path);
  const auto r = bootAndLogIn(/*uefi=*/false);
  EXPECT_EQ(r.ExitCode, 0) << r.Err << "\n" << test::Tail(r.Out);
  EXPECT_NE(r.Out.find(kAnswer), std::string::npos) << test::Tail(r.Out);
  EXPECT_THAT(r.Err, HasSubstr("(BIOS, "));
  // The disk was a snapshot.
  EXPECT_EQ(fs::last_write_time(bootableImage().Path), before);
}

TEST_F(BootE2E, UefiBootsToALoginAndRunsACommand) {
  if (!vm::FindOvmf()) GTEST_SKIP() << "Debian's ovmf is not installed";
  const auto r = bootAndLogIn(/*uefi=*/true);
  EXPECT_EQ(r.ExitCode, 0) << r.Err << "\n" << test::Tail(r.Out);
  EXPECT_NE(r.Out.find(kAnswer), std::string::npos) << test::Tail(r.Out);
  EXPECT_THAT(r.Err, HasSubstr("(UEFI, "));
}

}  // namespace
}  // namespace vantrel
