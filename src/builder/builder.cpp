#include "builder/builder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/child_output.hpp"
#include "base/files.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "builder/build_cache.hpp"
#include "builder/final_image.hpp"
#include "recipe/stage_options.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

// Whether `inner`, already normalised, has `outer` as a proper prefix of its elements.
bool strictlyBelow(const fs::path& inner, const fs::path& outer) {
  auto it = inner.begin();
  for (const auto& part : outer) {
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  // At least one real element after `outer` ("/tmp/" normalises to "/tmp" plus an empty one).
  for (; it != inner.end(); ++it) {
    if (!it->empty() && *it != ".") return true;
  }
  return false;
}

// `path` made absolute and normalised lexically, without a trailing slash ("/tmp/x/" names the
// same directory as "/tmp/x"); links are not followed.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

// How many lines of a failed removal's output its message carries.
constexpr std::size_t kTailLines = 5;

// The first mount point at `dir` or below it, if any.
std::optional<std::string> mountWithin(const fs::path& dir) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    const fs::path mounted = UnescapeMountField(point);
    if (mounted == dir || strictlyBelow(mounted, dir)) return mounted.string();
  }
  return std::nullopt;
}

// The error that ends the build after a step, if any: the interruption when a signal is
// pending (the step's own failure, cut short by it, stays attached as its cause), else the
// step's failure wrapped in `context`.
std::optional<Error> stepError(const Status& step, std::string_view context) {
  std::optional<Error> error;
  if (!step) error = Error::wrap(context, step.error());
  if (InterruptSignal() == 0) return error;
  if (!error) return InterruptedError();
  return Error(InterruptedError().message(), *error).withExitStatus(InterruptExitStatus());
}

// The build later runs programs as root on what it finds in the work directory, so a
// directory that someone else owns or that anyone may write into (as anyone can prepare in
// /tmp) is not used.
Status checkWorkDirOwner(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return Fail(Error::system(fmt::format("lstat {}", dir), errno));
  const uid_t me = ::geteuid();
  if (S_ISLNK(st.st_mode) && st.st_uid == me && ::stat(dir.c_str(), &st) != 0) {
    return Fail(Error::system(fmt::format("stat {}", dir), errno));
  }
  if (st.st_uid != me) {
    return Fail(
        "refusing work directory {}: it is owned by uid {}, not by the invoking user (uid {})", dir,
        st.st_uid, me);
  }
  // A group-writable directory is the norm under a user-private-group umask; only a directory
  // that anyone may write into can be prepared by someone else.
  if ((st.st_mode & S_IWOTH) != 0) {
    return Fail("refusing work directory {}: it is writable by others (mode {:o})", dir,
                st.st_mode & 07777);
  }
  return Ok();
}

}  // namespace

std::string_view StageStateText(StageResult::State state) {
  switch (state) {
    case StageResult::State::Ok:
      return "ok";
    case StageResult::State::Failed:
      return "failed";
    case StageResult::State::NotRun:
      break;
  }
  return "not_run";
}

void Builder::CommandTrace::started(const Command& command) {
  logger_.debug("Running: {}", command.shown());
}

void Builder::CommandTrace::ended(const Command& command, const Status& status,
                                  std::chrono::milliseconds took) {
  logger_.debug("{} ended after {} ms: {}", ActivityLabel(command), took.count(),
                status ? "exit status 0" : status.error().message());
}

std::string ResolvePath(const std::string& path) {
  std::error_code ec;
  const fs::path followed = fs::weakly_canonical(absolutePath(path), ec);
  return ec ? absolutePath(path) : absolutePath(followed.string());
}

std::string ResolveWorkDir(const std::string& workDir) {
  return ResolvePath(workDir.empty() ? std::string(kDefaultWorkDir) : workDir);
}

bool PathWithin(const std::string& path, const std::string& dir) {
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path d = fs::path(dir).lexically_normal();
  return p == d || strictlyBelow(p, d);
}

Builder::Builder(const Recipe& recipe, std::string workDir, int logLevel, Host& host)
    : recipe_(recipe),
      workDir_(ResolveWorkDir(workDir)),
      logger_(logLevel),
      workDirGiven_(absolutePath(workDir.empty() ? std::string(kDefaultWorkDir) : workDir)),
      workDirRelative_(!workDir.empty() && workDir.front() != '/'),
      host_(host),
      container_(NewContainerProcessor(workDir_, logLevel, host)),
      aptCacherNgUrl_(AptCacherNGFromEnvironment()),
      stageResults_(StagesNotRun(recipe)) {
  host_.setObserver(&trace_);
}

Builder::~Builder() {
  if (host_.observer() == &trace_) host_.setObserver(nullptr);
}

std::vector<StageResult> StagesNotRun(const Recipe& recipe) {
  std::vector<StageResult> results;
  for (std::size_t i = 0; i < recipe.Stages.size(); ++i) {
    StageResult result;
    result.Index = i + 1;
    result.Type = recipe.Stages[i].Type;
    results.push_back(std::move(result));
  }
  return results;
}

std::unique_ptr<Builder> NewBuilder(const Recipe& recipe, const std::string& workDir, int logLevel,
                                    Host& host) {
  return std::make_unique<Builder>(recipe, workDir, logLevel, host);
}

void Builder::setCache(CacheSettings settings) {
  // Everything vantrel caches goes to the one place, the boot loader files too.
  diskSettings_.CacheDir = settings.Dir;
  cacheSettings_ = std::move(settings);
}

std::map<std::string, std::string> Builder::artifacts() const {
  if (!packages_) return {};
  return {{"rootfs", packages_->rootfsDir()}};
}

void Builder::setRootfs(const std::string& rootfsDir) {
  packages_ = NewPackageManager(rootfsDir, workDir_, logger_.level(), host_);
}

Result<BuildResult> Builder::Build() {
  stageResults_ = StagesNotRun(recipe_);
  logger_.info("Starting vantrel build");
  logger_.info("Recipe: {}", recipe_.Name);
  logger_.info("Base image: {}", recipe_.BaseImage);

  if (auto s = CheckRecipeName(recipe_.Name, RecipeNameRule::FileName); !s) return Fail(s.error());
  if (auto e = stepError(setupWorkDir(), "failed to setup work directory")) return Fail(*e);
  if (auto s = recipe_.Validate(); !s) return Wrap("recipe validation failed", s.error());
  // The tree is a mount of the cache while the build runs; it goes on every way out.
  struct CacheRelease {
    std::unique_ptr<BuildCache>& Cache;
    bool Succeeded = false;
    ~CacheRelease() {
      if (Cache) Cache->finish(Succeeded);
    }
  } release{cache_};
  if (cacheSettings_) {
    cache_ = std::make_unique<BuildCache>(host_, logger_, *container_, recipe_, workDir_,
                                          *cacheSettings_);
    if (auto e = stepError(cache_->open(), "failed to open the cache")) return Fail(*e);
  }
  if (auto e = stepError(extractBaseContainer(), "failed to extract base container")) {
    return Fail(*e);
  }
  if (auto e = stepError(executeStages(), "stage execution failed")) return Fail(*e);
  const bool cached = cache_ && cache_->active();
  Result<std::string> image = Fail("no final image");
  if (cached) {
    if (auto e = stepError(cache_->mountTree(), "failed to prepare the root filesystem")) {
      return Fail(*e);
    }
    auto taken = cache_->takeFinalImages(FinalImageNames(recipe_));
    if (auto e = stepError(taken ? Ok() : Status(Fail(taken.error())),
                           "failed to take the final image from the cache")) {
      return Fail(*e);
    }
    if (*taken) image = (fs::path(workDir_) / "output" / FinalImageNames(recipe_).front()).string();
  }
  if (!image) {
    // A cache proxy served the build; the image must reach its repositories on any network.
    auto root = rootFilesystem();
    const Status restored = root ? (*root)->restoreDirectSources() : Status(Fail(root.error()));
    if (auto e = stepError(restored, "failed to restore package sources")) {
      return Fail(*e);
    }
    image = createFinalImage();
    // A disk step cut short leaves a placeholder and no failure: only the pending signal tells.
    if (auto e =
            stepError(image ? Ok() : Status(Fail(image.error())), "failed to create final image")) {
      return Fail(*e);
    }
    if (cached) cache_->storeFinalImages(FinalImageNames(recipe_));
  }

  release.Succeeded = true;
  logger_.info("Build completed successfully");
  logger_.info("Output image: {}", *image);

  BuildResult result;
  result.Success = true;
  result.ImagePath = *image;
  result.Metadata = {
      {"recipe_name", recipe_.Name}, {"base_image", recipe_.BaseImage}, {"work_dir", workDir_}};
  result.StageResults = stageResults_;
  return result;
}

Status Builder::setupWorkDir() {
  if (auto s = MakeDirs(workDir_, 0755); !s) {
    return Wrap("failed to create work directory", s.error());
  }
  if (auto s = checkWorkDirOwner(workDirGiven_); !s) return s;
  if (workDirGiven_ != workDir_) {
    if (auto s = checkWorkDirOwner(workDir_); !s) return s;
  }
  for (const char* name : {"stages", "artifacts", "cache", "output"}) {
    const fs::path dir = fs::path(workDir_) / name;
    if (auto s = MakeDirs(dir, 0755); !s) {
      return Fail(
          Error(fmt::format("failed to create directory {}: {}", dir.string(), s.error().message()),
                s.error()));
    }
  }
  logger_.info("Work directory created: {}", workDir_);
  return Ok();
}

Status Builder::executeStages() {
  logger_.info("Executing recipe stages");
  const std::size_t total = recipe_.Stages.size();
  if (stageResults_.size() != total) stageResults_ = StagesNotRun(recipe_);
  for (std::size_t i = 0; i < total; ++i) {
    const Stage& stage = recipe_.Stages[i];
    logger_.info("Executing stage {}/{}: {}", i + 1, total, stage.Type);
    StageResult& result = stageResults_[i];
    if (progress_ != nullptr) progress_->stageStarted(result, total);
    const auto started = std::chrono::steady_clock::now();
    const Status ran =
        cache_ && cache_->active() ? executeCachedStage(stage, i, result) : executeStage(stage, i);
    result.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    result.Status = ran ? StageResult::State::Ok : StageResult::State::Failed;
    if (progress_ != nullptr) progress_->stageEnded(result, total);
    if (!ran) {
      return Fail(
          Error(fmt::format("stage {} ({}) failed: {}", i + 1, stage.Type, ran.error().message()),
                ran.error()));
    }
    logger_.info("Stage {} completed successfully", i + 1);
  }
  return Ok();
}

Status Builder::executeStage(const Stage& stage, std::size_t index) {
  const StageKind* kind = FindStageKind(stage.Type);
  const auto unknown = [&] { return Fail("unknown stage type: {}", stage.Type); };
  // No known type holds a slash; one in an unknown type would place the stage directory
  // outside `stages`, so such a type is refused before anything is created.
  if (kind == nullptr && stage.Type.find('/') != std::string::npos) return unknown();
  const fs::path dir = stageDir(stage, index);
  if (auto s = MakeDirs(dir, 0755); !s) return Wrap("failed to create stage directory", s.error());
  logger_.info("Executing stage {}/{}: {}", index + 1, recipe_.Stages.size(), stage.Type);
  if (kind == nullptr) return unknown();
  StageContext ctx{host_,
                   logger_,
                   workDir_,
                   stage.Options,
                   dir,
                   *kind,
                   packages_.get(),
                   aptCacherNgUrl_,
                   cache_ ? cache_->takeSourcesProxy() : std::nullopt};
  return kind->Handler(ctx);
}

fs::path Builder::stageDir(const Stage& stage, std::size_t index) const {
  return fs::path(workDir_) / "stages" / fmt::format("{:02d}-{}", index, stage.Type);
}

Status Builder::executeCachedStage(const Stage& stage, std::size_t index, StageResult& result) {
  auto root = rootFilesystem();
  if (!root) return Fail(root.error());
  auto decision = cache_->decide(stage, **root, aptCacherNgUrl_);
  if (!decision) return Fail(decision.error());
  if (decision->Entry) {
    result.Extra[kCacheMember] = "cached";
    const fs::path dir = stageDir(stage, index);
    if (auto s = cache_->replay(stage, dir, *decision, **root, aptCacherNgUrl_); !s) {
      return Wrap("failed to take the stage's result from the cache", s.error());
    }
    logger_.info("Stage {} cached: checkpoint {} reused", index + 1, decision->Key.substr(0, 12));
    return Ok();
  }
  result.Extra[kCacheMember] = "ran";
  if (auto s = cache_->beforeRun(stage); !s)
    return Wrap("failed to prepare the root filesystem", s.error());
  if (auto s = executeStage(stage, index); !s) return s;
  cache_->checkpoint(stage, index, stageDir(stage, index), *decision, **root);
  return Ok();
}

Result<std::string> Builder::createFinalImage() {
  logger_.info("Creating final output image");
  auto root = rootFilesystem();
  if (!root) return Fail(root.error());
  return CreateFinalImage(host_, logger_, recipe_, workDir_, (*root)->rootfsDir(), diskSettings_);
}

Status Builder::Cleanup() {
  const auto refuse = [this](const std::string& why) {
    return Fail("not removing work directory {}: {}", workDir_, why);
  };
  if (workDirRelative_) return refuse("it was given as a relative path");
  std::error_code ec;
  const fs::path now = fs::canonical(workDir_, ec);
  if (ec) return refuse(ec.message());
  // A link put on the way since the start would lead the removal somewhere else.
  if (now != fs::path(workDir_)) return refuse(fmt::format("it now resolves to {}", now.string()));
  const fs::path tmp = fs::canonical("/tmp", ec);
  if (ec || !strictlyBelow(now, tmp)) return refuse("only a work directory below /tmp is removed");
  if (auto s = checkWorkDirOwner(workDir_); !s) return s;
  if (auto mounted = mountWithin(now)) return refuse(fmt::format("{} is mounted", *mounted));
  // The stages leave a root-owned tree, so only root can remove it all.
  const Outcome removed = host_.privileged("rm", {"-rf", "--one-file-system", now.string()},
                                           OutputMode::CaptureCombined);
  if (!removed.ok()) {
    std::string why = removed.error().message();
    if (const std::string tail = OutputTail(removed.Output, kTailLines); !tail.empty()) {
      why += ", output: " + tail;
    }
    return Fail("failed to remove work directory {}: rm: {}", workDir_, why);
  }
  return Ok();
}

}  // namespace vantrel
