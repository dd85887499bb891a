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
  // Exports the image's filesystem into `targetDir` and hands it to root.
  Status ExtractContainer(const std::string& imageRef, const std::string& targetDir);

  Status pullImage(const std::string& imageRef);
  Result<ContainerInfo> inspectImage(const std::string& imageRef);
  Status extractImage(const std::string& imageRef, const std::string& targetDir);

  const std::string& workDir() const { return workDir_; }
  Logger& logger() { return logger_; }

 private:
  // Steps of extractImage; each fails with the message its caller returns.
  Status createContainer(const std::string& name, const std::string& imageRef);
  Result<std::string> exportContainer(const std::string& name);
  Status unpackTar(const std::string& tarPath, const std::string& targetDir);
  // Warnings only: the tree is usable even when these fail.
  void handOverToRoot(const std::string& targetDir);
  void openUpTempDir(const std::string& targetDir, const std::string& relative);
  void removeLeftovers(const std::string& name, const std::string& tarPath);

  Logger logger_;
  std::string workDir_;
  bool usePodman_;
  Host& host_;
};

// Reads the inspect output of `<runtime> inspect`: a JSON array of objects, first one used.
Result<ContainerInfo> ParseInspectOutput(const std::string& json);

std::unique_ptr<ContainerProcessor> NewContainerProcessor(const std::string& workDir, int logLevel,
                                                          Host& host);

}  // namespace vantrel
