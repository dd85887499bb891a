#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"
#include "base/value.hpp"
#include "packages/package_manager.hpp"

// The stage handlers: one function per stage type, each in its own file, and the table that
// maps a type text to its handler and its marker.
namespace vantrel {

struct StageKind;

// What one stage gets from the build it runs in.
struct StageContext {
  vantrel::Host& Host;
  vantrel::Logger& Logger;
  std::string WorkDir;
  const Map& Options;
  std::filesystem::path Dir;  // the stage's own directory, where its marker goes
  const StageKind& Kind;
  // The build's root filesystem with the privileged file operations on it; null while no base
  // image was extracted.
  PackageManager* Root = nullptr;
  // The proxy that the build was started with, unless an earlier sources stage named its own:
  // a sources stage's `apt_cacher_ng` replaces it for itself and every stage after it.
  std::string& AptCacherNgUrl;
  // The proxy that the cache keyed a sources stage by, so that it is not probed a second time.
  std::optional<std::string> SourcesProxy;

  // The root filesystem, or the error that there is none.
  Result<PackageManager*> rootFilesystem() const;
  // Writes the stage's completion marker into its directory.
  Status writeMarker() const;
};

// `root`, or the error that the build has no root filesystem (the base image was not
// extracted): the one check that every user of the root filesystem goes through.
Result<PackageManager*> RequireRootFilesystem(PackageManager* root);

using StageHandler = Status (*)(StageContext& ctx);

// One row of the stage table: the exact type text, its handler and its marker.
struct StageKind {
  std::string_view Type;
  StageHandler Handler;
  std::string_view MarkerFile;
  std::string_view MarkerText;
};

// The stage table; nullptr for a type that is not in it (letter case counts).
const StageKind* FindStageKind(std::string_view type);

Status RunAptStage(StageContext& ctx);
Status RunSourcesStage(StageContext& ctx);
Status RunUsersStage(StageContext& ctx);
Status RunLocaleStage(StageContext& ctx);
Status RunTimezoneStage(StageContext& ctx);
Status RunOSTreeStage(StageContext& ctx);
Status RunOSTreeBootStage(StageContext& ctx);
Status RunOSTreeDeployStage(StageContext& ctx);
Status RunQEMUStage(StageContext& ctx);

// The OSTree repository that an OSTree stage with these options writes, relative to the work
// directory.
std::string OSTreeRepoOption(const Map& options);
// The images, in output/, that a QEMU stage with these options makes.
std::vector<std::string> QEMUImageNames(const Map& options);

}  // namespace vantrel
