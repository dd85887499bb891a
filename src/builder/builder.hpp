#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"
#include "base/size.hpp"
#include "base/value.hpp"
#include "builder/stages.hpp"
#include "container/container_processor.hpp"
#include "disk/disk_image.hpp"
#include "packages/package_manager.hpp"
#include "recipe/recipe.hpp"

namespace vantrel {

// How one stage of a build went.
struct StageResult {
  enum class State { NotRun, Ok, Failed };

  std::size_t Index = 0;  // position in the recipe, from 1
  std::string Type;
  State Status = State::NotRun;
  std::chrono::milliseconds Duration{0};  // 0 for a stage that did not run
  // Further facts that the builder records about the stage (whether a cache served it, say),
  // reported by name beside the ones above.
  Map Extra;
};

// One result per stage of `recipe`, none of them run yet.
std::vector<StageResult> StagesNotRun(const Recipe& recipe);

// "ok", "failed" or "not_run".
std::string_view StageStateText(StageResult::State state);

// What a successful build hands back.
struct BuildResult {
  bool Success = true;
  std::string ImagePath;
  std::vector<std::string> Logs;
  std::vector<std::string> Errors;
  Map Metadata;                           // "recipe_name", "base_image", "work_dir"
  std::vector<StageResult> StageResults;  // one per stage of the recipe, in its order
};

// Told when each stage starts and when it ends, for the progress lines of a build.
class BuildProgress {
 public:
  virtual ~BuildProgress() = default;
  virtual void stageStarted(const StageResult& stage, std::size_t total) = 0;
  virtual void stageEnded(const StageResult& stage, std::size_t total) = 0;
};

inline constexpr std::string_view kDefaultWorkDir = "/tmp/vantrel-build";

// How a build uses the cache of root file systems and stage checkpoints.
struct CacheSettings {
  std::filesystem::path Dir;
  bool Refresh = false;        // stages that depend on the outside world run again
  std::string From;            // a registry repository to take missing entries from
  std::string To;              // a registry repository to push this build's entries to
  std::int64_t MaxBytes = 0;   // the cache is kept under this size
  std::int64_t AptMaxAge = 0;  // seconds an apt stage that updates its lists stays reusable
};

// The stage result member that says whether a stage "ran" or was "cached".
inline constexpr const char* kCacheMember = "cache";

class BuildCache;

// Runs one build of one recipe: work directory, base image, stages, final image.
class Builder {
 public:
  Builder(const Recipe& recipe, std::string workDir, int logLevel, Host& host);
  ~Builder();
  // The host holds on to the builder's trace.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Result<BuildResult> Build();
  // Removes the work directory with root rights when it lies below /tmp, was given as an
  // absolute path, is still the directory that the build resolved, and has nothing mounted
  // below it. Success means it was removed; every other outcome is an error naming why.
  Status Cleanup();

  // Steps of Build.
  Status setupWorkDir();
  Status extractBaseContainer();
  Status executeStages();
  Status executeStage(const Stage& stage, std::size_t index);
  // With the cache: the stage's checkpoint taken when there is one, else the stage run and its
  // checkpoint stored. `result` says which.
  Status executeCachedStage(const Stage& stage, std::size_t index, StageResult& result);
  std::filesystem::path stageDir(const Stage& stage, std::size_t index) const;
  // The final image made from the root filesystem; its path.
  Result<std::string> createFinalImage();

  const Recipe& recipe() const { return recipe_; }
  const std::string& workDir() const { return workDir_; }
  Logger& logger() { return logger_; }
  Host& host() { return host_; }
  ContainerProcessor& container() { return *container_; }
  // The description of the base image as the build pulled and inspected it (ID and digest
  // name exactly the image its root filesystem came from); empty before extraction.
  const ContainerInfo& baseImage() const { return baseImage_; }
  // The root filesystem with the privileged file operations on it, or the error that the base
  // image was not extracted.
  Result<PackageManager*> rootFilesystem() { return RequireRootFilesystem(packages_.get()); }
  // What the build has made so far, by name: "rootfs" once there is a root filesystem.
  std::map<std::string, std::string> artifacts() const;
  // The proxy for the package sources: APT_CACHER_NG_URL as the build found it at its start,
  // until a sources stage names its own.
  const std::string& aptCacherNgUrl() const { return aptCacherNgUrl_; }
  // Every stage of the recipe, also after a failed build: how far it got.
  const std::vector<StageResult>& stageResults() const { return stageResults_; }
  // nullptr for none; it must outlive the build.
  void setProgress(BuildProgress* progress) { progress_ = progress; }

  // How the final image's disk steps see the host (tests make it predictable).
  disk::DiskSettings& diskSettings() { return diskSettings_; }

  // For tests of a single stage: a root filesystem that did not come from an extraction.
  void setRootfs(const std::string& rootfsDir);

  // The build keeps its base root filesystem and stage checkpoints in the cache.
  void setCache(CacheSettings settings);

 private:
  // Every program the build runs, in the build's log at debug level.
  class CommandTrace final : public RunObserver {
   public:
    explicit CommandTrace(Logger& logger) : logger_(logger) {}
    void started(const Command& command) override;
    void ended(const Command& command, const Status& status,
               std::chrono::milliseconds took) override;

   private:
    Logger& logger_;
  };

  const Recipe& recipe_;
  std::string workDir_;
  Logger logger_;
  std::string buildID_;
  ContainerInfo baseImage_;
  // The work directory as given (made absolute, links not followed): a link there that someone
  // else planted must be refused, not followed. Cleanup never removes a relative one.
  std::string workDirGiven_;
  bool workDirRelative_ = false;
  Host& host_;
  std::unique_ptr<ContainerProcessor> container_;
  // The root filesystem, known once: null until the base image is extracted.
  std::unique_ptr<PackageManager> packages_;
  std::string aptCacherNgUrl_;
  std::vector<StageResult> stageResults_;
  BuildProgress* progress_ = nullptr;
  CommandTrace trace_{logger_};
  disk::DiskSettings diskSettings_;
  std::optional<CacheSettings> cacheSettings_;
  // Declared last: it unmounts the tree before anything it refers to goes.
  std::unique_ptr<BuildCache> cache_;
};

std::unique_ptr<Builder> NewBuilder(const Recipe& recipe, const std::string& workDir, int logLevel,
                                    Host& host);

// `path` made absolute, with every symbolic link of the part that exists followed and the rest
// normalised lexically.
std::string ResolvePath(const std::string& path);
// The work directory that a build given `workDir` uses: ResolvePath of it, or of
// "/tmp/vantrel-build" when it is empty. A build resolves it once, at its start, and uses the
// result everywhere.
std::string ResolveWorkDir(const std::string& workDir);

// Whether `path` is `dir` or lies below it, both resolved.
bool PathWithin(const std::string& path, const std::string& dir);

}  // namespace vantrel
