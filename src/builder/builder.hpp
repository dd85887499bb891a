#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"
#include "base/size.hpp"
#include "base/value.hpp"
#include "container/container_processor.hpp"
#include "disk/disk_image.hpp"
#include "packages/package_manager.hpp"
#include "recipe/recipe.hpp"

namespace vantrel {

// What a successful build hands back.
struct BuildResult {
  bool Success = true;
  std::string ImagePath;
  std::vector<std::string> Logs;
  std::vector<std::string> Errors;
  Map Metadata;  // "recipe_name", "base_image", "work_dir"
};

inline constexpr std::string_view kDefaultWorkDir = "/tmp/vantrel-build";

class Builder;
struct StageKind;

// One stage being run: the recipe's stage, its directory and its entry in the stage table.
struct StageRun {
  const Stage& stage;
  std::filesystem::path dir;
  const StageKind& kind;

  const Map& options() const { return stage.Options; }
  // Writes the stage's completion marker into its directory.
  Status writeMarker() const;
};

using StageHandler = Status (Builder::*)(const StageRun&);

// One row of the stage table: the exact type text, its handler and its marker.
struct StageKind {
  std::string_view type;
  StageHandler handler;
  std::string_view marker_file;
  std::string_view marker_text;
};

// The stage table; nullptr for a type that is not in it (letter case counts).
const StageKind* FindStageKind(std::string_view type);

// Runs one build of one recipe: work directory, base image, stages, final image.
class Builder {
 public:
  Builder(const Recipe& recipe, std::string workDir, int logLevel, Host& host);

  Result<BuildResult> Build();
  // Removes the work directory when it lies below /tmp.
  Status Cleanup();

  // Steps of Build.
  Status setupWorkDir();
  Status extractBaseContainer();
  Status executeStages();
  Status executeStage(const Stage& stage, std::size_t index);
  Result<std::string> createFinalImage();

  // Stage handlers, one per stage type.
  Status executeApt(const StageRun& run);
  Status executeSources(const StageRun& run);
  Status executeUsers(const StageRun& run);
  Status executeLocale(const StageRun& run);
  Status executeTimezone(const StageRun& run);
  Status executeOSTreeStage(const StageRun& run);
  Status executeOSTreeBootStage(const StageRun& run);
  Status executeOSTreeDeployStage(const StageRun& run);
  Status executeQEMU(const StageRun& run);

  // Image creation (QEMU stage and final image).
  Status createQEMUImage(const std::string& format, const std::string& sizeText,
                         const std::string& stem);
  Status createRawImage(const std::string& path, std::int64_t size);
  Status createQcow2Image(const std::string& path, std::int64_t size);
  Status createVmdkImage(const std::string& path, std::int64_t size);
  Status createVdiImage(const std::string& path, std::int64_t size);
  // The planned disk image written at its path.
  Status createBootableImage(const disk::DiskPlan& plan);
  // The fixed boot files, resolved against the root filesystem into the plan.
  Status setupMinimalBootableSystem(disk::DiskPlan& plan);

  const Recipe& recipe() const { return recipe_; }
  const std::string& workDir() const { return workDir_; }
  Logger& logger() { return logger_; }
  Host& host() { return host_; }
  ContainerProcessor& container() { return *container_; }
  PackageManager* packages() { return packages_.get(); }
  std::map<std::string, std::string>& artifacts() { return artifacts_; }

  // How the final image's disk steps see the host (tests make it predictable).
  disk::DiskSettings& diskSettings() { return diskSettings_; }

  // For tests of a single stage: a root filesystem that did not come from an extraction.
  void setRootfs(const std::string& rootfsDir);

 private:
  const Recipe& recipe_;
  std::string workDir_;
  Logger logger_;
  std::string buildID_;
  std::map<std::string, std::string> artifacts_;
  Host& host_;
  std::unique_ptr<ContainerProcessor> container_;
  std::unique_ptr<PackageManager> packages_;
  disk::DiskSettings diskSettings_;
};

std::unique_ptr<Builder> NewBuilder(const Recipe& recipe, const std::string& workDir,
                                    int logLevel, Host& host);

// Whether Cleanup removes `workDir`: its text, normalised lexically, lies strictly below /tmp,
// and the directory holding it is /tmp or below once links are followed.
bool CleanupRemoves(const std::string& workDir);


}  // namespace vantrel
