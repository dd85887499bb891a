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
