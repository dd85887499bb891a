#include "builder/builder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/child_output.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "recipe/stage_options.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::array<StageKind, 9> kStageTable = {{
    {kAptStage, &Builder::executeApt, "apt-completed", "apt stage completed"},
    {kSourcesStage, &Builder::executeSources, "sources-completed", "sources stage completed"},
    {kUsersStage, &Builder::executeUsers, "users-completed", "users stage completed"},
    {kLocaleStage, &Builder::executeLocale, "locale-completed", "locale stage completed"},
    {kTimezoneStage, &Builder::executeTimezone, "timezone-completed", "timezone stage completed"},
    {kOSTreeStage, &Builder::executeOSTreeStage, "ostree-completed", "OSTree stage completed"},
    {kOSTreeBootStage, &Builder::executeOSTreeBootStage, "ostree-boot-completed",
     "OSTree boot stage completed"},
    {kOSTreeDeployStage, &Builder::executeOSTreeDeployStage, "ostree-deploy-completed",
     "OSTree deploy stage completed"},
    {kQEMUStage, &Builder::executeQEMU, "qemu-completed", "qemu stage completed"},
}};

// Whether `inner`, already normalised, has `outer` as a proper prefix of its elements.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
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

// Whether the directory that holds `target` really is /tmp or lies below it once links are
// followed, so that a link on the way (/tmp/link/x with link -> /home) cannot lead the removal
// out of /tmp. The last element itself is never followed by the removal.
bool parent_really_in_tmp(const fs::path& target) {
  std::error_code ec;
  const fs::path tmp = fs::canonical("/tmp", ec);
  if (ec) return false;
  const fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) return false;
  return parent == tmp || strictly_below(parent, tmp);
}

// What Cleanup removes for `workDir`, if anything: the text normalised lexically, without a
// trailing slash (which would make the removal follow a link in the last place), when it lies
// strictly below /tmp.
std::optional<fs::path> removal_target(const std::string& workDir) {
  if (workDir.empty() || workDir.front() != '/') return std::nullopt;
  fs::path normal = fs::path(workDir).lexically_normal();
  if (!strictly_below(normal, "/tmp")) return std::nullopt;
  if (!normal.has_filename()) normal = normal.parent_path();
  if (!parent_really_in_tmp(normal)) return std::nullopt;
  return normal;
}

// The image file is named after the recipe inside `output/`, so the name must be one plain
// file name.
Status checkImageName(const std::string& name) {
  if (name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
      name != "." && name != "..") {
    return ok();
  }
  return fail(
      "invalid recipe name {}: the image file is named after it, so it must not contain \"/\" "
      "or a NUL character, nor be \".\" or \"..\"",
      quote_text(name));
}

// The build later runs programs as root on what it finds in the work directory, so a
// directory that someone else owns or that anyone may write into (as anyone can prepare in
// /tmp) is not used.
Status checkWorkDirOwner(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::system(fmt::format("lstat {}", dir), errno));
  const uid_t me = ::geteuid();
  if (S_ISLNK(st.st_mode) && st.st_uid == me && ::stat(dir.c_str(), &st) != 0) {
    return fail(Error::system(fmt::format("stat {}", dir), errno));
  }
  if (st.st_uid != me) {
    return fail("refusing work directory {}: it is owned by uid {}, not by the invoking user (uid {})",
                dir, st.st_uid, me);
  }
  // A group-writable directory is the norm under a user-private-group umask; only a directory
  // that anyone may write into can be prepared by someone else.
  if ((st.st_mode & S_IWOTH) != 0) {
    return fail("refusing work directory {}: it is writable by others (mode {:o})", dir,
                st.st_mode & 07777);
  }
  return ok();
}

}  // namespace

std::string_view StageStateText(StageResult::State state) {
  switch (state) {
    case StageResult::State::Ok: return "ok";
    case StageResult::State::Failed: return "failed";
    case StageResult::State::NotRun: break;
  }
  return "not_run";
}

void Builder::CommandTrace::started(const Command& command) {
  logger_.debug("Running: {}", command.shown());
}

void Builder::CommandTrace::ended(const Command& command, const Status& status,
                                  std::chrono::milliseconds took) {
  logger_.debug("{} ended after {} ms: {}", activity_label(command), took.count(),
                status ? "exit status 0" : status.error().message());
}

const StageKind* FindStageKind(std::string_view type) {
  for (const auto& kind : kStageTable) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

Status StageRun::writeMarker() const {
  if (auto s = write_file(dir / std::string(kind.marker_file), kind.marker_text, 0644); !s) {
    return wrap("failed to create placeholder", s.error());
  }
  return ok();
}

Builder::Builder(const Recipe& recipe, std::string workDir, int logLevel, Host& host)
    : recipe_(recipe),
      workDir_(workDir.empty() ? std::string(kDefaultWorkDir) : std::move(workDir)),
      logger_(logLevel),
      host_(host),
      container_(NewContainerProcessor(workDir_, logLevel, host)),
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

std::unique_ptr<Builder> NewBuilder(const Recipe& recipe, const std::string& workDir,
                                    int logLevel, Host& host) {
  return std::make_unique<Builder>(recipe, workDir, logLevel, host);
}

void Builder::setRootfs(const std::string& rootfsDir) {
  artifacts_["rootfs"] = rootfsDir;
  packages_ = NewPackageManager(rootfsDir, workDir_, logger_.level(), host_);
}

Result<BuildResult> Builder::Build() {
  stageResults_ = StagesNotRun(recipe_);
  logger_.info("Starting vantrel build");
  logger_.info("Recipe: {}", recipe_.Name);
  logger_.info("Base image: {}", recipe_.BaseImage);

  if (auto s = checkImageName(recipe_.Name); !s) return fail(s.error());
  if (auto s = setupWorkDir(); !s) return wrap("failed to setup work directory", s.error());
  if (auto s = recipe_.Validate(); !s) return wrap("recipe validation failed", s.error());
  if (auto s = extractBaseContainer(); !s) {
    return wrap("failed to extract base container", s.error());
  }
  if (auto s = executeStages(); !s) return wrap("stage execution failed", s.error());
  // A cache proxy served the build; the image must reach its repositories on any network.
  if (auto s = packages_->RestoreDirectSources(); !s) {
    return wrap("failed to restore package sources", s.error());
  }
  auto image = createFinalImage();
  if (!image) return wrap("failed to create final image", image.error());

  logger_.info("Build completed successfully");
  logger_.info("Output image: {}", *image);

  BuildResult result;
  result.Success = true;
  result.ImagePath = *image;
  result.Metadata = {{"recipe_name", recipe_.Name},
                     {"base_image", recipe_.BaseImage},
                     {"work_dir", workDir_}};
  result.StageResults = stageResults_;
  return result;
}

Status Builder::setupWorkDir() {
  if (auto s = make_dirs(workDir_, 0755); !s) {
    return wrap("failed to create work directory", s.error());
  }
  if (auto s = checkWorkDirOwner(workDir_); !s) return s;
  for (const char* name : {"stages", "artifacts", "cache", "output"}) {
    const fs::path dir = fs::path(workDir_) / name;
    if (auto s = make_dirs(dir, 0755); !s) {
      return fail(Error(fmt::format("failed to create directory {}: {}", dir.string(),
                                    s.error().message()),
                        s.error()));
    }
  }
  logger_.info("Work directory created: {}", workDir_);
  return ok();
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
    const Status ran = executeStage(stage, i);
    result.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    result.Status = ran ? StageResult::State::Ok : StageResult::State::Failed;
    if (progress_ != nullptr) progress_->stageEnded(result, total);
    if (!ran) {
      return fail(Error(fmt::format("stage {} ({}) failed: {}", i + 1, stage.Type,
                                    ran.error().message()),
                        ran.error()));
    }
    logger_.info("Stage {} completed successfully", i + 1);
  }
  return ok();
}

Status Builder::executeStage(const Stage& stage, std::size_t index) {
  const StageKind* kind = FindStageKind(stage.Type);
  const auto unknown = [&] { return fail("unknown stage type: {}", stage.Type); };
  // No known type holds a slash; one in an unknown type would place the stage directory
  // outside `stages`, so such a type is refused before anything is created.
  if (kind == nullptr && stage.Type.find('/') != std::string::npos) return unknown();
  const fs::path dir =
      fs::path(workDir_) / "stages" / fmt::format("{:02d}-{}", index, stage.Type);
  if (auto s = make_dirs(dir, 0755); !s) return wrap("failed to create stage directory", s.error());
  logger_.info("Executing stage {}/{}: {}", index + 1, recipe_.Stages.size(), stage.Type);
  if (kind == nullptr) return unknown();
  const StageRun run{stage, dir, *kind};
  return (this->*(kind->handler))(run);
}

bool CleanupRemoves(const std::string& workDir) { return removal_target(workDir).has_value(); }

Status Builder::Cleanup() {
  const auto target = removal_target(workDir_);
  if (!target) return ok();
  return remove_tree(*target);
}

}  // namespace vantrel
