#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"

namespace vantrel {

// What the callers of a processor report when `IsAvailable` answers false.
inline constexpr const char* kNoContainerRuntime = "no container runtime (podman/docker) available";
// How the callers of `GetContainerInfo` wrap its failure.
inline constexpr const char* kContainerInfoFailed = "failed to get container info";

// The description of one container image, as read from the runtime's inspect output.
struct ContainerInfo {
  std::string ID;
  std::string Digest;
  std::int64_t Size = 0;
  std::string Created;
  std::map<std::string, std::string> Labels;
  std::string Arch;
  std::string OS;
  std::string Variant;
  std::vector<std::string> Layers;
};

// The system's only contact with a container runtime: podman when it is on PATH at creation,
// else docker.
class ContainerProcessor {
 public:
  ContainerProcessor(std::string workDir, int logLevel, Host& host);

  // "podman" or "docker".
  std::string GetContainerRuntime() const;
  // Whether the chosen runtime's program is on PATH now.
  bool IsAvailable() const;
  // Pulls, then inspects.
  Result<ContainerInfo> GetContainerInfo(const std::string& imageRef);
  // Pulls the image and unpacks its filesystem into `targetDir` with root rights, every owner,
  // mode, extended attribute and file capability as the image has them.
  Status ExtractContainer(const std::string& imageRef, const std::string& targetDir);
  // The same for an image that GetContainerInfo has just pulled and described as `pulled`: no
  // second pull, and the container is made from the very image that was inspected (its ID),
  // even should the reference have moved on since.
  Status ExtractContainer(const std::string& imageRef, const ContainerInfo& pulled,
                          const std::string& targetDir);

  Status pullImage(const std::string& imageRef);
  Result<ContainerInfo> inspectImage(const std::string& imageRef);
  // `source` is what the container is created from: the reference or the inspected image's ID.
  Status extractImage(const std::string& imageRef, const std::string& source,
                      const std::string& targetDir);

  const std::string& workDir() const { return workDir_; }
  Logger& logger() { return logger_; }

 private:
  class TempContainer;
  class TarFile;

  Status prepareTarget(const std::string& targetDir);
  // Steps of extractImage; each fails with the message its caller returns.
  Status createContainer(const std::string& name, const std::string& source);
  Result<std::string> exportContainer(const std::string& name);
  Status unpackTar(const std::string& tarPath, const std::string& targetDir);
  // Warnings only: the tree is usable even when these fail.
  void settleTopDirectory(const std::string& targetDir);
  void openUpTempDir(const std::string& targetDir, const std::string& relative);

  Logger logger_;
  std::string workDir_;
  bool usePodman_;
  Host& host_;
};

// A name for a temporary container that no other build shares, also one started in the same
// second: "vt-<process id>-<8 random hex digits>".
std::string NewContainerName();

// Reads the inspect output of `<runtime> inspect`: a JSON array of objects, first one used.
Result<ContainerInfo> ParseInspectOutput(const std::string& json);

std::unique_ptr<ContainerProcessor> NewContainerProcessor(const std::string& workDir, int logLevel,
                                                          Host& host);

}  // namespace vantrel
