#include "builder/build_cache.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/build_settings.hpp"
#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/root_files.hpp"
#include "base/text.hpp"
#include "builder/builder.hpp"
#include "builder/stages.hpp"
#include "cache/cache_key.hpp"
#include "packages/host_mirror.hpp"
#include "recipe/options.hpp"
#include "recipe/stage_options.hpp"

namespace vantrel {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kProxiedListsFact = "proxied_lists";

std::string shortKey(const std::string& key) { return key.substr(0, 12); }

bool emptyDir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

bool sameDevice(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The regular files of a stage directory (its marker), copied flat.
Status copyFlatFiles(const fs::path& from, const fs::path& to) {
  if (auto s = MakeDirs(to, 0755); !s) return s;
  for (const std::string& name : DirNames(from)) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(from / name, ec))) continue;
    auto content = ReadFile(from / name);
    if (!content) return Fail(content.error());
    if (auto s = WriteFile(to / name, *content, 0644); !s) return s;
  }
  return Ok();
}

bool dependsOnArchiveState(const Stage& stage) {
  return stage.Type == kAptStage && OptionBool(stage.Options, "update");
}

std::string proxiedListsText(const std::map<std::string, PackageManager::ProxiedList>& lists) {
  json doc = json::object();
  for (const auto& [path, list] : lists)
    doc[path] = {{"direct", list.Direct}, {"written", list.Written}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::map<std::string, PackageManager::ProxiedList> proxiedListsFrom(const std::string& text) {
  std::map<std::string, PackageManager::ProxiedList> lists;
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return lists;
  for (const auto& [path, list] : doc.items()) {
    if (!list.is_object()) continue;
    lists[path] = {list.value("direct", ""), list.value("written", "")};
  }
  return lists;
}

}  // namespace

BuildCache::BuildCache(Host& host, Logger& logger, ContainerProcessor& container,
                       const Recipe& recipe, std::string workDir, const CacheSettings& settings)
    : host_(host),
      logger_(logger),
      container_(container),
      recipe_(recipe),
      workDir_(std::move(workDir)),
      dir_(settings.Dir),
      refresh_(settings.Refresh),
      maxBytes_(settings.MaxBytes),
      aptMaxAge_(settings.AptMaxAge),
      from_(settings.From),
      to_(settings.To) {}

BuildCache::~BuildCache() {
  mount_.reset();
  upper_.reset();
  layers_.clear();
}

Status BuildCache::open() {
  auto store = cache::Store::open(host_, dir_);
  if (!store) return Fail(store.error());
  store_ = std::move(*store);
  const std::string runtime = container_.GetContainerRuntime();
  if (!from_.empty()) pullFrom_ = std::make_unique<cache::Registry>(host_, *store_, runtime, from_);
  if (!to_.empty()) pushTo_ = std::make_unique<cache::Registry>(host_, *store_, runtime, to_);
  logger_.info("Cache: {}", store_->dir().string());
  return Ok();
}

cache::EntryRef BuildCache::find(const std::string& key) {
  if (cache::EntryRef entry = store_->find(key)) return entry;
  if (!pullFrom_) return nullptr;
  auto pulled = pullFrom_->pull(key);
  if (!pulled) {
    logger_.warn("Cache entry {} not taken from {}: {}", shortKey(key), from_,
                 pulled.error().message());
    return nullptr;
  }
  if (*pulled) logger_.info("Cache entry {} pulled from {}", shortKey(key), from_);
  return *pulled;
}

Result<bool> BuildCache::prepareBase(const ContainerInfo& info, const std::string& target) {
  Logger& log = logger_;
  const std::string digest = cache::ContentDigest(info.ID, info.Digest);
  if (digest.empty()) {
    log.info("Cache not used: the base image has no content digest");
    return false;
  }
  const std::string key = cache::BaseKey(digest, settings::kVersion);
  cache::EntryRef base = find(key);
  if (base) {
    log.info("Base root filesystem taken from the cache ({})", shortKey(key));
  } else {
    auto pending = store_->begin();
    if (!pending) return Fail(pending.error());
    if (auto s = container_.ExtractContainer(recipe_.BaseImage, info, (*pending)->tree().string());
        !s) {
      return Wrap("failed to extract container", s.error());
    }
    cache::EntryMeta meta;
    meta.Key = key;
    meta.Kind = cache::kBaseKind;
    meta.Content = cache::NewContentId();
    meta.Holds = fmt::format("base image {} ({})", recipe_.BaseImage, digest.substr(0, 19));
    auto stored = store_->commit(**pending, std::move(meta), false);
    if (!stored)
      return Wrap("failed to store the base root filesystem in the cache", stored.error());
    base = *stored;
    log.info("Base root filesystem stored in the cache ({})", shortKey(key));
  }
  store_->touch(*base);
  auto attributes = cache::ReadDirAttributes(base->tree());
  if (!attributes) return Fail(attributes.error());
  rootAttributes_ = *attributes;
  content_ = base->meta().Content;
  parentKey_ = key;
  layers_.push_back({base, nullptr});

  // What an earlier build left at the mount point: its overlay (a killed build), or its tree.
  target_ = target;
  if (auto s = cache::UnmountStaleOverlay(host_, target_); !s) return Fail(s.error());
  // The layers of a killed build stay in tmp/ while its overlay is mounted; they can go now.
  store_->sweep();
  if (Outcome o =
          RunPrivileged(host_, "rm", {"-rf", "--one-file-system", target}, OutputMode::Discard);
      !o.ok()) {
    log.warn("Failed to remove existing target directory: {}", o.error());
  }
  if (auto s = MakeDirs(target_, 0755); !s)
    return Wrap("failed to create target directory", s.error());
  active_ = true;
  return true;
}

Map BuildCache::outsideInputs(const Stage& stage, PackageManager& root,
                              const std::string& aptCacherNgUrl) {
  Map inputs;
  if (stage.Type != kSourcesStage) return inputs;
  // The lists name the mirror (the host's archive by default) and the proxy found now.
  auto mirror = SourcesMirror(host_, OptionText(stage.Options, "mirror"));
  inputs["mirror"] = mirror ? *mirror : std::string();
  std::string proxy = OptionText(stage.Options, "apt_cacher_ng");
  if (proxy.empty()) {
    proxy = root.detectAptCacherNG(aptCacherNgUrl);
    sourcesProxy_ = proxy;
  }
  inputs["proxy"] = proxy;
  return inputs;
}

std::optional<std::string> BuildCache::takeSourcesProxy() {
  auto proxy = std::move(sourcesProxy_);
  sourcesProxy_.reset();
  return proxy;
}

Result<BuildCache::Decision> BuildCache::decide(const Stage& stage, PackageManager& root,
                                                const std::string& aptCacherNgUrl) {
  Decision decision;
  sourcesProxy_.reset();
  decision.Key = cache::StageKey(content_, stage.Type, stage.Options,
                                 outsideInputs(stage, root, aptCacherNgUrl), settings::kVersion);
  if (!chainIntact_ || !storing_) return decision;
  cache::EntryRef entry = find(decision.Key);
  if (!entry) return decision;
  if (dependsOnArchiveState(stage)) {
    const std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - entry->meta().Created;
    if (refresh_ || age > aptMaxAge_) {
      logger_.info("Checkpoint {} of the apt stage not reused: {}", shortKey(decision.Key),
                   refresh_ ? "--refresh" : "older than the maximum age");
      decision.Replace = true;
      return decision;
    }
  }
  decision.Entry = std::move(entry);
  return decision;
}

Status BuildCache::replay(const Stage& stage, const fs::path& stageDir, const Decision& decision,
                          PackageManager& root, std::string& aptCacherNgUrl) {
  const cache::EntryRef& entry = decision.Entry;
  if (auto s = copyFlatFiles(entry->stageFiles(), stageDir); !s) return s;
  if (stage.Type == kSourcesStage) {
    if (std::string proxy = OptionText(stage.Options, "apt_cacher_ng"); !proxy.empty()) {
      aptCacherNgUrl = std::move(proxy);
    }
    const auto fact = entry->meta().Facts.find(kProxiedListsFact);
    root.setProxiedLists(fact == entry->meta().Facts.end()
                             ? std::map<std::string, PackageManager::ProxiedList>{}
                             : proxiedListsFrom(fact->second));
  }
  for (const std::string& repo : entry->meta().Repos) reposOfThisBuild_.insert(repo);
  store_->touch(*entry);
  content_ = entry->meta().Content;
  parentKey_ = decision.Key;
  layers_.push_back({entry, nullptr});
  sourcesProxy_.reset();
  return Ok();
}

cache::OverlayLayers BuildCache::layersWith(const fs::path& upper, const fs::path& work) const {
  cache::OverlayLayers layers;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    const bool empty = it->Entry && it->Entry->meta().EmptyTree && it != std::prev(layers_.rend());
    if (!empty) layers.Lower.push_back(it->tree());
  }
  layers.Upper = upper;
  layers.Work = work;
  return layers;
}

// Each layer is a path in an overlay mount's options, which the kernel takes in one page: a stack
// too deep for that gets its bottom layers, as many as one read-only view can take, copied into
// one layer of this build's own that stands for them from then on. Checkpoints stored later are
// still layers over the same tree, so they fit any stack that gives it.
Status BuildCache::flattenBottom() {
  cache::OverlayLayers view;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const Layer& layer = layers_[i];
    if (i > 0 && layer.Entry && layer.Entry->meta().EmptyTree) {
      taken = i + 1;
      continue;
    }
    cache::OverlayLayers wider = view;
    wider.Lower.insert(wider.Lower.begin(), layer.tree());
    if (cache::OverlayOptions(wider).size() > cache::kMaxMountOptions) break;
    view = std::move(wider);
    taken = i + 1;
  }
  if (view.Lower.size() < 2) {
    return Fail("the cache directory's path is too long for overlay mounts of the root filesystem");
  }
  const fs::path point = store_->scratch() / fmt::format("flat-view-{}", mounts_++);
  auto flat = store_->begin();
  if (!flat) return Fail(flat.error());
  auto attributes = cache::ReadDirAttributes(layers_.front().tree());
  if (!attributes) return Fail(attributes.error());
  if (auto s = cache::MakeRootDir(host_, (*flat)->tree(), *attributes); !s) return s;
  if (auto s = copyView(view, point, (*flat)->tree()); !s) {
    return Wrap("failed to merge the layers of the root filesystem", s.error());
  }
  logger_.info("Root filesystem: {} layers merged into one, too many for one mount", taken);
  // The repositories and images of the checkpoints come from their entries, still held here.
  if (auto s = restoreProducts(); !s) return s;
  layers_.erase(layers_.begin(), layers_.begin() + static_cast<std::ptrdiff_t>(taken));
  layers_.insert(layers_.begin(), Layer{nullptr, std::move(*flat)});
  return Ok();
}

Status BuildCache::mountTree(bool forStage) {
  if (mount_) return Ok();
  // Each layer is a path in the mount's options, which the kernel takes in one page.
  while (cache::OverlayOptions(
             layersWith(store_->scratch() / "entry-0000/tree", store_->scratch() / "work-0000"))
             .size() > cache::kMaxMountOptions) {
    if (auto s = flattenBottom(); !s) return s;
  }
  auto upper = store_->begin();
  if (!upper) return Fail(upper.error());
  if (auto s = cache::MakeRootDir(host_, (*upper)->tree(), rootAttributes_); !s) return s;
  const fs::path work = store_->scratch() / fmt::format("work-{}", mounts_++);
  if (auto s = MakeDirs(work, 0700); !s) return s;
  cache::OverlayLayers layers = layersWith((*upper)->tree(), work);
  // A stage's layer becomes a checkpoint, which must be on disk before it is one; what is written
  // after the stages is dropped with the build.
  layers.Disposable = !forStage;
  auto mounted = cache::OverlayMount::mount(host_, target_, layers);
  if (!mounted) return Wrap("failed to mount the root filesystem from the cache", mounted.error());
  upper_ = std::move(*upper);
  mount_ = std::move(*mounted);
  return restoreProducts();
}

// The repositories and images of the cached stages, each as the last stage that made it left it.
Status BuildCache::restoreProducts() {
  if (restored_) return Ok();
  restored_ = true;
  std::map<std::string, fs::path> repos;
  std::map<std::string, fs::path> outputs;
  for (const Layer& layer : layers_) {
    if (!layer.Entry) continue;
    const cache::EntryMeta& meta = layer.Entry->meta();
    for (std::size_t i = 0; i < meta.Repos.size(); ++i) repos[meta.Repos[i]] = layer.Entry->repo(i);
    for (const std::string& name : meta.Outputs) outputs[name] = layer.Entry->output(name);
  }
  const fs::path work = workDir_;
  for (const auto& [relative, from] : repos) {
    // The names were checked when the entry was read; resolved once more, as every path into
    // the work directory is.
    auto confined = ConfinedPath(work, relative);
    if (!confined) return Wrap("failed to restore an OSTree repository", confined.error());
    const fs::path to = *confined;
    if (Outcome o = RunPrivileged(host_, "rm", {"-rf", "--one-file-system", to.string()},
                                  OutputMode::CaptureCombined);
        !o.ok()) {
      return Wrap(fmt::format("rm {}", to.string()), o.error());
    }
    if (auto s = MakeDirs(to.parent_path(), 0755); !s) return s;
    if (auto s = copyRepo(from, to); !s)
      return Wrap("failed to restore an OSTree repository", s.error());
  }
  for (const auto& [name, from] : outputs) {
    if (auto s = copyOutput(from, work / "output" / name); !s) return s;
  }
  return Ok();
}

// Images are sparse: only their data is copied (or shared, where the file system can).
Status BuildCache::copyOutput(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  if (Outcome o = host_.run("cp", {"--sparse=always", "--reflink=auto", from.string(), to.string()},
                            OutputMode::CaptureCombined);
      !o.ok()) {
    return Wrap(fmt::format("cp {}", to.string()), o.error());
  }
  return Ok();
}

// Object files are linked where both sides share a file system; the rest (config, refs,
// summary: files ostree replaces) is copied.
Status BuildCache::copyRepo(const fs::path& from, const fs::path& to) {
  auto attributes = cache::ReadDirAttributes(from);
  if (!attributes) return Fail(attributes.error());
  if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::system(fmt::format("mkdir {}", to.string()), errno));
  }
  ::chmod(to.c_str(), attributes->Mode);
  std::vector<std::string> copied = {"-a", "--reflink=auto"};
  bool objects = false;
  for (const std::string& name : DirNames(from)) {
    if (name == "objects" && sameDevice(from, to)) {
      objects = true;
    } else {
      copied.push_back((from / name).string());
    }
  }
  if (copied.size() > 2) {
    copied.push_back(to.string() + "/");
    if (Outcome o = RunPrivileged(host_, "cp", copied, OutputMode::CaptureCombined); !o.ok()) {
      return Wrap(fmt::format("cp {}", to.string()), o.error());
    }
  }
  if (objects) {
    if (Outcome o = RunPrivileged(host_, "cp",
                                  {"-al", (from / "objects").string(), (to / "objects").string()},
                                  OutputMode::CaptureCombined);
        !o.ok()) {
      return Wrap(fmt::format("cp -al {}", to.string()), o.error());
    }
  }
  return Ok();
}

Status BuildCache::beforeRun(const Stage& stage) {
  chainIntact_ = false;
  // A QEMU stage writes its images into output/, never into the tree: its layer stays empty and
  // has nothing to write out at the unmount, which would otherwise wait for everything else
  // written on the file system.
  if (auto s = mountTree(stage.Type != kQEMUStage); !s) return s;
  if (stage.Type != kOSTreeStage) return Ok();
  // A repository that no stage of this build made would make the commit's history, and so the
  // checkpoint, depend on what the work directory held before.
  auto repo = ConfinedPath(workDir_, OSTreeRepoOption(stage.Options));
  if (!repo) return Ok();
  const std::string relative = repo->lexically_relative(workDir_).string();
  if (reposOfThisBuild_.insert(relative).second) {
    if (Outcome o = RunPrivileged(host_, "rm", {"-rf", "--one-file-system", repo->string()},
                                  OutputMode::CaptureCombined);
        !o.ok()) {
      return Wrap(fmt::format("rm {}", repo->string()), o.error());
    }
  }
  return Ok();
}

Status BuildCache::storeProducts(const Stage& stage, cache::Pending& pending,
                                 cache::EntryMeta& meta, const fs::path& stageDir,
                                 const PackageManager& root) {
  if (auto s = copyFlatFiles(stageDir, pending.stageFiles()); !s) return s;
  const fs::path work = workDir_;
  if (stage.Type == kOSTreeStage) {
    auto repo = ConfinedPath(work, OSTreeRepoOption(stage.Options));
    if (repo && fs::is_directory(*repo)) {
      if (auto s = MakeDirs(pending.dir() / "repos", 0700); !s) return s;
      if (auto s = copyRepo(*repo, pending.repo(0)); !s) return s;
      meta.Repos.push_back(repo->lexically_relative(work).string());
    }
  }
  if (stage.Type == kQEMUStage) {
    for (const std::string& name : QEMUImageNames(stage.Options)) {
      const fs::path image = work / "output" / name;
      if (!fs::is_regular_file(image)) continue;
      if (auto s = MakeDirs(pending.outputDir(), 0700); !s) return s;
      if (auto s = copyOutput(image, pending.outputDir() / name); !s) return s;
      meta.Outputs.push_back(name);
    }
  }
  if (stage.Type == kSourcesStage) {
    meta.Facts[kProxiedListsFact] = proxiedListsText(root.proxiedLists());
  }
  return Ok();
}

void BuildCache::checkpoint(const Stage& stage, std::size_t index, const fs::path& stageDir,
                            const Decision& decision, const PackageManager& root) {
  if (!storing_ || !mount_) return;
  Logger& log = logger_;
  const auto stop = [&](const Error& why) {
    log.warn("Checkpoints of the following stages are not stored: {}", why.message());
    storing_ = false;
  };
  auto attributes = cache::ReadDirAttributes(target_);
  if (!attributes) return stop(attributes.error());
  const cache::DirAttributes before = rootAttributes_;
  if (auto s = mount_->unmount(); !s) return stop(s.error());
  mount_.reset();
  rootAttributes_ = *attributes;
  std::unique_ptr<cache::Pending> layer = std::move(upper_);

  cache::EntryMeta meta;
  meta.Key = decision.Key;
  meta.Kind = cache::kStageKind;
  meta.Parent = parentKey_;
  meta.Content = cache::NewContentId();
  meta.Holds = fmt::format("stage {} {} ({})", index + 1, stage.Type, recipe_.Name);
  meta.EmptyTree = emptyDir(layer->tree()) && before.Mode == attributes->Mode &&
                   before.Uid == attributes->Uid && before.Gid == attributes->Gid;
  Status stored = storeProducts(stage, *layer, meta, stageDir, root);
  Result<cache::EntryRef> entry = stored ? store_->commit(*layer, meta, decision.Replace)
                                         : Result<cache::EntryRef>(Fail(stored.error()));
  if (entry) {
    layers_.push_back({*entry, nullptr});
    content_ = (*entry)->meta().Content;
    parentKey_ = decision.Key;
    log.info("Stage {} ran: checkpoint {} stored", index + 1, shortKey(decision.Key));
  } else {
    // The layer still holds the stage's work: it stays below the next one, unstored.
    layers_.push_back({nullptr, std::move(layer)});
    stop(entry.error());
  }
}

// The final images depend on the tree (the content of the layer on top), the recipe's output
// section and name, and the programs of this version; the boot loader files also on the
// archive, which is why --refresh makes them again.
std::string BuildCache::finalImageKey() const {
  const Recipe& recipe = recipe_;
  List formats;
  for (const std::string& format : recipe.Output.Formats) formats.emplace_back(format);
  Map output;
  output["formats"] = Value(std::move(formats));
  output["size"] = recipe.Output.Size;
  output["boot"] = recipe.Output.Boot;
  Map inputs;
  inputs["name"] = recipe.Name;
  return cache::StageKey(content_, "final-image", output, inputs, settings::kVersion);
}

Result<bool> BuildCache::takeFinalImages(const std::vector<std::string>& names) {
  // A checkpoint that could not be stored leaves the top content unknown: no key to trust.
  if (!storing_) return false;
  imageKey_ = finalImageKey();
  if (refresh_) return false;
  cache::EntryRef entry = find(imageKey_);
  if (!entry || entry->meta().Outputs != names) return false;
  const fs::path output = fs::path(workDir_) / "output";
  for (const std::string& name : names) {
    if (auto s = copyOutput(entry->output(name), output / name); !s) return Fail(s.error());
  }
  store_->touch(*entry);
  logger_.info("Final image taken from the cache ({})", shortKey(imageKey_));
  imageEntry_ = std::move(entry);
  return true;
}

void BuildCache::storeFinalImages(const std::vector<std::string>& names) {
  if (!storing_ || imageKey_.empty()) return;
  Logger& log = logger_;
  auto pending = store_->begin();
  if (!pending)
    return log.warn("The final image is not stored in the cache: {}", pending.error().message());
  cache::EntryMeta meta;
  meta.Key = imageKey_;
  meta.Kind = cache::kImageKind;
  meta.Parent = parentKey_;
  meta.Content = cache::NewContentId();
  meta.Holds = fmt::format("final image {}", Join(names, ", "));
  meta.EmptyTree = true;
  meta.Outputs = names;
  Status copied = MakeDirs((*pending)->outputDir(), 0700);
  for (const std::string& name : names) {
    if (!copied) break;
    copied = copyOutput(fs::path(workDir_) / "output" / name, (*pending)->outputDir() / name);
  }
  Result<cache::EntryRef> entry = copied ? store_->commit(**pending, meta, refresh_)
                                         : Result<cache::EntryRef>(Fail(copied.error()));
  if (!entry)
    return log.warn("The final image is not stored in the cache: {}", entry.error().message());
  imageEntry_ = *entry;
  log.info("Final image stored in the cache ({})", shortKey(imageKey_));
}

// A failed build leaves its tree in the work directory as it stood when the build failed, for
// whoever looks into why: the layers are read through a read-only view (the failed stage's own
// changes on top) and copied out. An interrupted build does not wait for the copy.
void BuildCache::keepFailedTree() {
  cache::OverlayLayers view = layersWith({}, {});
  view.Lower.insert(view.Lower.begin(), upper_->tree());
  if (auto s = copyView(view, store_->scratch() / "failed-view", target_); !s) {
    logger_.warn("The failed build's root filesystem is not kept in {}: {}", target_.string(),
                 s.error().message());
  } else {
    logger_.info("The failed build's root filesystem is kept in {}", target_.string());
  }
}

// The tree that read-only `view` shows, copied with every owner, mode and attribute into `into`
// through a mount at `point`.
Status BuildCache::copyView(const cache::OverlayLayers& view, const fs::path& point,
                            const fs::path& into) {
  if (auto s = MakeDirs(point, 0700); !s) return s;
  auto mounted = cache::OverlayMount::mount(host_, point, view);
  if (!mounted) return Fail(mounted.error());
  if (Outcome o =
          RunPrivileged(host_, "cp", {"-a", "--", (point / ".").string(), into.string() + "/"},
                        OutputMode::CaptureCombined);
      !o.ok()) {
    return Wrap(fmt::format("cp {}", into.string()), o.error());
  }
  return (*mounted)->unmount();
}

void BuildCache::finish(bool succeeded) {
  Logger& log = logger_;
  const bool keep = mount_ != nullptr && upper_ != nullptr && !succeeded && InterruptSignal() == 0;
  if (mount_) {
    if (auto s = mount_->unmount(); !s) log.warn("{}", s.error().message());
    mount_.reset();
  }
  if (keep) keepFailedTree();
  upper_.reset();
  if (!store_) return;
  if (succeeded && pushTo_) {
    std::vector<cache::EntryRef> chain;
    for (const Layer& layer : layers_) {
      if (layer.Entry) chain.push_back(layer.Entry);
    }
    if (imageEntry_) chain.push_back(imageEntry_);
    for (const cache::EntryRef& entry : chain) {
      if (auto s = pushTo_->push(*entry); !s) {
        log.warn("Cache entry {} not pushed to {}: {}", shortKey(entry->meta().Key), to_,
                 s.error().message());
        break;
      }
    }
  }
  const std::vector<cache::Listed> listed = store_->list();
  std::int64_t total = 0;
  for (const cache::Listed& item : listed) total += item.Meta.Bytes;
  if (total > maxBytes_) {
    cache::PruneRequest request;
    request.MaxBytes = maxBytes_;
    const cache::PruneReport report = store_->prune(request);
    log.info("Cache kept under {}: {} entries removed", FormatSize(maxBytes_), report.Removed);
  }
}

}  // namespace vantrel
