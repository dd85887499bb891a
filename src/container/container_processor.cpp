#include "container/container_processor.hpp"

// The runtime choice is real; pulling, inspecting and exporting arrive with the base-image
// work and fail until then, naming what is missing.
namespace vantrel {

ContainerProcessor::ContainerProcessor(std::string workDir, int logLevel, Host& host)
    : logger_(static_cast<int>(Level::Info)),
      workDir_(std::move(workDir)),
      usePodman_(host.find("podman").has_value()),
      host_(host) {
  logger_.setLevel(logLevel);
}

std::unique_ptr<ContainerProcessor> NewContainerProcessor(const std::string& workDir, int logLevel,
                                                          Host& host) {
  return std::make_unique<ContainerProcessor>(workDir, logLevel, host);
}

std::string ContainerProcessor::GetContainerRuntime() const {
  return usePodman_ ? "podman" : "docker";
}

bool ContainerProcessor::IsAvailable() const {
  return host_.find(GetContainerRuntime()).has_value();
}

Result<ContainerInfo> ContainerProcessor::GetContainerInfo(const std::string&) {
  return fail("container inspection is not built yet");
}
Status ContainerProcessor::ExtractContainer(const std::string&, const std::string&) {
  return fail("container extraction is not built yet");
}
Status ContainerProcessor::pullImage(const std::string&) {
  return fail("image pull is not built yet");
}
Result<ContainerInfo> ContainerProcessor::inspectImage(const std::string&) {
  return fail("image inspection is not built yet");
}
Status ContainerProcessor::extractImage(const std::string&, const std::string&) {
  return fail("image export is not built yet");
}
Result<ContainerInfo> ParseInspectOutput(const std::string&) {
  return fail("inspect parsing is not built yet");
}

}  // namespace vantrel
