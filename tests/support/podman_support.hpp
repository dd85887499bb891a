#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vantrel::test {

// Why real podman cannot create containers here, or nullopt when it can.
std::optional<std::string> PodmanUnusable();

// A name no other run of any test shares: "<stem>-<pid>-<n>".
std::string UniqueName(const std::string& stem);

// Runs podman with `args`; true when it exited with status 0. `out` gets its standard output.
bool Podman(const std::vector<std::string>& args, std::string* out = nullptr,
            std::string* err = nullptr);

// Image references this test made, removed (with any container made from them) when the
// guard goes away.
class ImageGuard {
 public:
  ImageGuard() = default;
  ~ImageGuard();
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;
  void add(const std::string& ref) { refs_.push_back(ref); }

 private:
  std::vector<std::string> refs_;
};

// Imports the tar archive `tar` as `ref` with a shell as its command (podman creates no
// container from an image without one) and any further `changes` (such as "LABEL a=b").
// Empty on success, else the reason.
std::string ImportTarball(const std::filesystem::path& tar, const std::string& ref,
                          ImageGuard& guard, const std::vector<std::string>& changes = {});

// The change that gives the import of a tarball which other test programs import as well (a
// cached one) an image of its own, named `ref`. Identical imports (the same file, the same
// changes) become one image with one list of names, which podman rewrites on every import and
// pull of it: programs side by side would drop or bring back each other's names.
std::string OwnImage(const std::string& ref);

// Packs `rootfs` (owners, modes, extended attributes) into a tar in `scratch` and imports it
// as ImportTarball does.
std::string ImportRootfs(const std::filesystem::path& rootfs, const std::filesystem::path& scratch,
                         const std::string& ref, ImageGuard& guard,
                         const std::vector<std::string>& changes = {});

// What a test program makes once for all its tests: an image under a name of the run's own, in
// a scratch directory, or why it could not be made (`skip`: not here; `failure`: a fault).
struct SharedImage {
  explicit SharedImage(const std::string& stem) : Token(UniqueName(stem)) {}
  std::string Skip;
  std::string Failure;
  std::string Token;  // in the image's name, so that sweepers find its containers
  std::string Ref;    // how the tests name the image
  std::unique_ptr<TempDir> Scratch;
  std::unique_ptr<ImageGuard> Images;

  // Removes the image, its containers and the scratch directory.
  void release() {
    Images.reset();
    Scratch.reset();
  }
};

// Names of all containers whose image reference contains `token`.
std::vector<std::string> ContainersWithImage(const std::string& token);

// Removes every container whose image reference contains `token` when it goes away, so a test
// that stops half way leaves none behind.
class ContainerSweeper {
 public:
  explicit ContainerSweeper(std::string token) : token_(std::move(token)) {}
  ~ContainerSweeper();
  ContainerSweeper(const ContainerSweeper&) = delete;
  ContainerSweeper& operator=(const ContainerSweeper&) = delete;

 private:
  std::string token_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// A docker-registry serving on 127.0.0.1 from a storage directory of its own, with a
// registries.conf that marks it insecure (use it through CONTAINERS_REGISTRIES_CONF). The
// process is stopped, by its id, when the object goes away.
class LocalRegistry {
 public:
  explicit LocalRegistry(const std::filesystem::path& dir);
  ~LocalRegistry();
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  // Empty when the registry answers, else why not.
  const std::string& error() const { return error_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& registriesConf() const { return conf_; }
  void stop();

 private:
  std::string error_;
  int port_ = 0;
  std::unique_ptr<StartedProgram> program_;
  std::filesystem::path conf_;
};

}  // namespace vantrel::test
