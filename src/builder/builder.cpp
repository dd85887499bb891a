#include "builder/builder.hpp"

#include <array>

#include "base/files.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::array<StageKind, 9> kStageTable = {{
    {"org.osbuild.debian.apt", &Builder::executeApt, "apt-completed", "apt stage completed"},
    {"org.osbuild.debian.sources", &Builder::executeSources, "sources-completed",
     "sources stage completed"},
    {"org.osbuild.debian.users", &Builder::executeUsers, "users-completed",
     "users stage completed"},
    {"org.osbuild.debian.locale", &Builder::executeLocale, "locale-completed",
     "locale stage completed"},
    {"org.osbuild.debian.timezone", &Builder::executeTimezone, "timezone-completed",
     "timezone stage completed"},
    {"org.osbuild.debian.ostree", &Builder::executeOSTreeStage, "ostree-completed",
     "OSTree stage completed"},
    {"org.osbuild.debian.ostree_boot", &Builder::executeOSTreeBootStage, "ostree-boot-completed",
     "OSTree boot stage completed"},
    {"org.osbuild.ostree_deploy", &Builder::executeOSTreeDeployStage, "ostree-deploy-completed",
     "OSTree deploy stage completed"},
    {"org.osbuild.qemu", &Builder::executeQEMU, "qemu-completed", "qemu stage completed"},
}};

// Whether `path`, taken lexically, lies strictly below /tmp.
bool strictly_below_tmp(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  const fs::path normal = fs::path(path).lexically_normal();
  auto it = normal.begin();
  if (it == normal.end() || *it != "/") return false;
  if (++it == normal.end() || *it != "tmp") return false;
  // At least one real element after "tmp" ("/tmp/" normalises to "/tmp" plus an empty one).
  for (++it; it != normal.end(); ++it) {
    if (!it->empty() && *it != ".") return true;
  }
  return false;
}

}  // namespace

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
      container_(NewContainerProcessor(workDir_, logLevel, host)) {}

std::unique_ptr<Builder> NewBuilder(const Recipe& recipe, const std::string& workDir,
                                    int logLevel, Host& host) {
  return std::make_unique<Builder>(recipe, workDir, logLevel, host);
}

void Builder::setRootfs(const std::string& rootfsDir) {
  artifacts_["rootfs"] = rootfsDir;
  packages_ = NewPackageManager(rootfsDir, workDir_, logger_.level(), host_);
}

Result<BuildResult> Builder::Build() {
  logger_.info("Starting vantrel build");
  logger_.info("Recipe: {}", recipe_.Name);
  logger_.info("Base image: {}", recipe_.BaseImage);

  if (auto s = setupWorkDir(); !s) return wrap("failed to setup work directory", s.error());
  if (auto s = recipe_.Validate(); !s) return wrap("recipe validation failed", s.error());
  if (auto s = extractBaseContainer(); !s) {
    return wrap("failed to extract base container", s.error());
  }
  if (auto s = executeStages(); !s) return wrap("stage execution failed", s.error());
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
  return result;
}

Status Builder::setupWorkDir() {
  if (auto s = make_dirs(workDir_, 0755); !s) {
    return wrap("failed to create work directory", s.error());
  }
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
  for (std::size_t i = 0; i < total; ++i) {
    const Stage& stage = recipe_.Stages[i];
    logger_.info("Executing stage {}/{}: {}", i + 1, total, stage.Type);
    if (auto s = executeStage(stage, i); !s) {
      return fail(Error(fmt::format("stage {} ({}) failed: {}", i + 1, stage.Type,
                                    s.error().message()),
                        s.error()));
    }
    logger_.info("Stage {} completed successfully", i + 1);
  }
  return ok();
}

Status Builder::executeStage(const Stage& stage, std::size_t index) {
  const StageKind* kind = FindStageKind(stage.Type);
  // No known type holds a slash; one in an unknown type would place the stage directory
  // outside `stages`, so such a type is refused before anything is created.
  if (kind == nullptr && stage.Type.find('/') != std::string::npos) {
    return fail("unknown stage type: {}", stage.Type);
  }
  const fs::path dir =
      fs::path(workDir_) / "stages" / fmt::format("{:02d}-{}", index, stage.Type);
  if (auto s = make_dirs(dir, 0755); !s) return wrap("failed to create stage directory", s.error());
  logger_.info("Executing stage {}/{}: {}", index + 1, recipe_.Stages.size(), stage.Type);
  if (kind == nullptr) return fail("unknown stage type: {}", stage.Type);
  const StageRun run{stage, dir, *kind};
  return (this->*(kind->handler))(run);
}

Status Builder::Cleanup() {
  if (!strictly_below_tmp(workDir_)) return ok();
  return remove_tree(fs::path(workDir_).lexically_normal());
}

}  // namespace vantrel
