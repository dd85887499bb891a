#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"
#include "cache/overlay.hpp"
#include "cache/registry.hpp"
#include "cache/store.hpp"
#include "container/container_processor.hpp"
#include "packages/package_manager.hpp"
#include "recipe/recipe.hpp"

namespace vantrel {

struct CacheSettings;

// One build's use of the cache. The root file system is an overlay mount at `rootfs`: the base
// image's tree and the layers of the stages taken from the cache below, and one layer of this
// build's own on top that takes every change. After each stage that ran, its layer becomes a
// checkpoint (the mount is remade with it below a fresh one), so that restoring any checkpoint
// costs one mount; nothing in the cache is ever written in place, the kernel copies a file up
// before it changes. The OSTree repositories and QEMU images that a stage made are kept with
// its checkpoint and copied back into the work directory (repository objects as hard links:
// ostree only ever adds or removes an object file, never rewrites one).
class BuildCache {
 public:
  // The build's host, log, container runtime, recipe and work directory, all outliving the cache.
  BuildCache(Host& host, Logger& logger, ContainerProcessor& container, const Recipe& recipe,
             std::string workDir, const CacheSettings& settings);
  ~BuildCache();
  BuildCache(const BuildCache&) = delete;
  BuildCache& operator=(const BuildCache&) = delete;

  Status open();
  // The root file system for the base image just inspected: from the cache, else extracted
  // into it. False when the image has no content digest to be keyed by: the build then goes
  // without the cache.
  Result<bool> prepareBase(const ContainerInfo& info, const std::string& target);
  bool active() const { return active_; }

  // What the cache has for stage `index` (from 0), given what came before. A sources stage is
  // keyed by the proxy it will use: its own, else `aptCacherNgUrl`, else one probed for in `root`.
  struct Decision {
    std::string Key;
    cache::EntryRef Entry;  // set when its checkpoint is used
    bool Replace = false;   // a checkpoint exists but is not reused (refresh, age)
  };
  Result<Decision> decide(const Stage& stage, PackageManager& root,
                          const std::string& aptCacherNgUrl);
  // Takes a cached stage's result: its stage directory, and what it did to the build's state (the
  // lists a sources stage wrote through a proxy, the proxy it named for the stages after it).
  Status replay(const Stage& stage, const std::filesystem::path& stageDir, const Decision& decision,
                PackageManager& root, std::string& aptCacherNgUrl);
  // Before a stage runs: the tree mounted, the repositories and images of the checkpoints below
  // it in place, and a repository that an earlier build left in the work directory gone.
  Status beforeRun(const Stage& stage);
  // After it ran: its layer, stage directory, repository and images stored under its key.
  void checkpoint(const Stage& stage, std::size_t index, const std::filesystem::path& stageDir,
                  const Decision& decision, const PackageManager& root);
  // The tree mounted: for a stage that runs and may change it (its layer becomes a checkpoint and
  // is written out at the unmount), or for what comes after the stages or leaves it alone.
  Status mountTree(bool forStage = false);
  // The final images (`names`, in output/) made before from the same tree and output section,
  // copied into output/; false when there are none (they are then made, and stored after).
  Result<bool> takeFinalImages(const std::vector<std::string>& names);
  void storeFinalImages(const std::vector<std::string>& names);
  // Unmounts the tree, drops this build's last layer, pushes the chain (--cache-to) and keeps
  // the cache under its size limit.
  void finish(bool succeeded);

  // For sources stages: the proxy the stage's key was made with, handed to the stage.
  std::optional<std::string> takeSourcesProxy();

 private:
  struct Layer {
    cache::EntryRef Entry;                // a checkpoint
    std::unique_ptr<cache::Pending> Own;  // or a layer that could not be stored
    std::filesystem::path tree() const { return Entry ? Entry->tree() : Own->tree(); }
  };

  cache::EntryRef find(const std::string& key);
  Map outsideInputs(const Stage& stage, PackageManager& root, const std::string& aptCacherNgUrl);
  Status restoreProducts();
  std::string finalImageKey() const;
  Status copyOutput(const std::filesystem::path& from, const std::filesystem::path& to);
  Status copyRepo(const std::filesystem::path& from, const std::filesystem::path& to);
  Status storeProducts(const Stage& stage, cache::Pending& pending, cache::EntryMeta& meta,
                       const std::filesystem::path& stageDir, const PackageManager& root);
  cache::OverlayLayers layersWith(const std::filesystem::path& upper,
                                  const std::filesystem::path& work) const;
  Status flattenBottom();
  void keepFailedTree();
  Status copyView(const cache::OverlayLayers& view, const std::filesystem::path& point,
                  const std::filesystem::path& into);

  Host& host_;
  Logger& logger_;
  ContainerProcessor& container_;
  const Recipe& recipe_;
  std::string workDir_;
  std::filesystem::path dir_;
  bool refresh_;
  std::int64_t maxBytes_;
  std::int64_t aptMaxAge_;
  std::string from_;
  std::string to_;
  std::unique_ptr<cache::Store> store_;
  std::unique_ptr<cache::Registry> pullFrom_;
  std::unique_ptr<cache::Registry> pushTo_;
  bool active_ = false;
  bool chainIntact_ = true;  // every stage so far came from the cache
  bool storing_ = true;      // checkpoints are still made
  bool restored_ = false;    // the products of the cached stages are in the work directory
  std::string content_;      // of the layer on top
  std::string parentKey_;
  std::vector<Layer> layers_;  // the base first
  std::unique_ptr<cache::Pending> upper_;
  std::unique_ptr<cache::OverlayMount> mount_;
  std::filesystem::path target_;
  cache::DirAttributes rootAttributes_;
  int mounts_ = 0;
  std::set<std::string> reposOfThisBuild_;
  std::optional<std::string> sourcesProxy_;
  std::string imageKey_;        // of the final images, once decided
  cache::EntryRef imageEntry_;  // the final images' entry, taken or stored
};

}  // namespace vantrel
