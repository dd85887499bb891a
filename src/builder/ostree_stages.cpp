#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "base/files.hpp"
#include "base/root_files.hpp"
#include "builder/builder.hpp"
#include "recipe/options.hpp"

// The OSTree stages: repository and commit, boot directory, deployment settings. The root
// filesystem belongs to root, so everything they change in it goes through the confined file
// operations, and ostree runs with root rights (it must read every file of the tree). Every
// place they touch is named by a recipe option relative to the work directory or the image, so
// each one is resolved with confined_path: ".." cannot climb out of its base and the image's
// own symbolic links (often absolute) lead to places inside the image, never onto the host.
namespace vantrel {
namespace fs = std::filesystem;

namespace {

Result<std::string> rootfsOf(const std::map<std::string, std::string>& artifacts) {
  const auto it = artifacts.find("rootfs");
  if (it == artifacts.end()) return fail("rootfs not found in artifacts");
  return it->second;
}

// The repository lies in our own work directory: made with our own rights.
Result<fs::path> makeRepoDir(const fs::path& workDir, std::string_view relative) {
  auto dir = confined_path(workDir, relative);
  if (!dir) return dir;
  if (auto s = make_dirs(*dir, 0755); !s) return fail(s.error());
  return dir;
}

Status createBootupdDir(RootFiles& files) {
  if (auto s = files.MakeDirs("etc/bootupd"); !s) {
    return wrap("failed to create bootupd config directory", s.error());
  }
  return ok();
}

// The configuration text goes in byte for byte; a link in its place is followed inside the image.
Status writeBootupdConfig(RootFiles& files, const std::string& text, Logger& logger) {
  if (auto s = files.Write("etc/bootupd/bootupd.conf", text, 0644); !s) {
    return wrap("failed to write bootupd config", s.error());
  }
  logger.info("bootupd configuration written");
  return ok();
}

// One directory list of the deploy stage and the mode its entries get.
struct DirModeList {
  const char* key;
  const char* word;  // "immutable" or "mutable", as the log lines name it
  mode_t mode;
};

constexpr DirModeList kDirModeLists[] = {
    {"immutable_dirs", "immutable", 0555},
    {"mutable_dirs", "mutable", 0755},
};

// A failed entry is only a warning: the deployment settings are best effort per directory.
void applyDirModes(const Map& options, const DirModeList& list, RootFiles& files, Logger& logger) {
  const List* entries = option_list(options, list.key);
  if (entries == nullptr || entries->empty()) return;
  logger.info("Configuring {} directories", list.word);
  for (const std::string& entry : option_texts(options, list.key)) {
    if (auto s = files.ChangeMode(entry, list.mode); !s) {
      logger.warn("Failed to make {} {}: {}", entry, list.word, s.error().message());
    }
  }
}

// Device nodes, fifos and sockets belong in the disk image, but ostree refuses to commit them
// ("Not a regular file or symlink"; its skip list is not consulted for them).
constexpr const char* kSpecialTypes[] = {"(",     "-type", "b",  "-o",    "-type", "c", "-o",
                                         "-type", "p",     "-o", "-type", "s",     ")"};

std::vector<std::string> findSpecialFiles(const fs::path& tree,
                                          std::initializer_list<const char*> action) {
  std::vector<std::string> args = {tree.string()};
  args.insert(args.end(), std::begin(kSpecialTypes), std::end(kSpecialTypes));
  args.insert(args.end(), action.begin(), action.end());
  return args;
}

// Counted with root rights: parts of the tree are root's alone.
Result<std::size_t> countSpecialFiles(Host& host, const fs::path& tree) {
  const Outcome found = RunPrivileged(host, "find", findSpecialFiles(tree, {"-printf", "x"}),
                                      OutputMode::CaptureStdout);
  if (!found.ok()) return wrap(fmt::format("find {}", tree.string()), found.error());
  return static_cast<std::size_t>(std::count(found.output.begin(), found.output.end(), 'x'));
}

// What ostree commits when the tree holds special files: a copy made of hard links to the
// tree's own files (so owners, modes and extended attributes are the same), without them. The
// tree itself is left as it is. Removed with root rights on every way out.
class CommitView {
 public:
  CommitView(Host& host, fs::path dir) : host_(host), dir_(std::move(dir)) {}
  ~CommitView() {
    if (made_) (void)remove();
  }
  CommitView(const CommitView&) = delete;
  CommitView& operator=(const CommitView&) = delete;

  const fs::path& dir() const { return dir_; }

  Status make(const fs::path& tree) {
    made_ = true;
    // A view left by an interrupted build would make cp copy the tree into it.
    if (auto s = remove(); !s) return s;
    if (auto o =
            RunPrivileged(host_, "cp", {"-al", tree.string(), dir_.string()}, OutputMode::Discard);
        !o.ok()) {
      return wrap(fmt::format("cp {}", dir_.string()), o.error());
    }
    if (auto o =
            RunPrivileged(host_, "find", findSpecialFiles(dir_, {"-delete"}), OutputMode::Discard);
        !o.ok()) {
      return wrap(fmt::format("find {}", dir_.string()), o.error());
    }
    return ok();
  }

 private:
  Status remove() {
    Command rm;
    rm.program = "rm";
    rm.args = {"-rf", dir_.string()};
    rm.release = true;  // the view goes also after an interruption
    if (auto o = RunPrivileged(host_, std::move(rm)); !o.ok()) {
      return wrap(fmt::format("rm {}", dir_.string()), o.error());
    }
    return ok();
  }

  Host& host_;
  fs::path dir_;
  bool made_ = false;
};

// `ostree commit` of the tree into `repo`, with root rights: ostree must read every file.
Status commitTree(Host& host, Logger& logger, const fs::path& workDir, const fs::path& repo,
                  const std::string& branch, const fs::path& rootfs) {
  auto special = countSpecialFiles(host, rootfs);
  if (!special) return fail(special.error());
  CommitView view(host, workDir / "temp_ostree-tree");
  fs::path tree = rootfs;
  if (*special > 0) {
    logger.info(
        "Leaving {} device nodes, fifos and sockets out of the OSTree commit; they stay "
        "in the root filesystem",
        *special);
    if (auto s = view.make(rootfs); !s) return s;
    tree = view.dir();
  }
  const Outcome commit = RunPrivileged(
      host, "ostree",
      {"commit", "--repo", repo.string(), "--branch", branch, "--tree=dir=" + tree.string()},
      OutputMode::Discard);
  if (!commit.ok()) return fail(commit.error());
  return ok();
}

}  // namespace

std::string OSTreeRepoOption(const Map& options) {
  return option_text(options, "ostree_repo", "vantrel-repo");
}

Status Builder::executeOSTreeStage(const StageRun& run) {
  logger_.info("Executing OSTree stage");
  const Map& options = run.options();
  const std::string repo = OSTreeRepoOption(options);
  const std::string branch = option_text(options, "ostree_branch");
  const std::string ref = option_text(options, "ostree_ref");
  const std::string mode = option_text(options, "ostree_mode", "archive");
  logger_.info("OSTree configuration: repo={}, branch={}, ref={}, mode={}", repo, branch, ref,
               mode);

  auto repoPath = makeRepoDir(workDir_, repo);
  if (!repoPath) return wrap("failed to create OSTree repo directory", repoPath.error());

  const Outcome init = RunPrivileged(
      host_, "ostree", {"init", "--repo", repoPath->string(), "--mode", mode}, OutputMode::Discard);
  if (!init.ok()) return wrap("failed to initialize OSTree repo", init.error());
  logger_.info("OSTree repository initialized");

  auto rootfs = rootfsOf(artifacts_);
  if (!rootfs) return fail(rootfs.error());
  if (auto s = commitTree(host_, logger_, workDir_, *repoPath, branch, *rootfs); !s) {
    return wrap("failed to create OSTree commit", s.error());
  }
  logger_.info("OSTree commit created successfully from rootfs");

  return run.writeMarker();
}

Status Builder::executeOSTreeBootStage(const StageRun& run) {
  logger_.info("Executing OSTree boot stage");
  const Map& options = run.options();
  const std::string bootDir = option_text(options, "ostree_boot_dir", "/usr/lib/ostree-boot");
  const std::string kernel = option_text(options, "kernel_path");
  const std::string initrd = option_text(options, "initrd_path");
  const bool bootupd = option_bool(options, "bootupd_enable");
  const std::string bootupdConfig = option_text(options, "bootupd_config");
  logger_.info("OSTree boot configuration: boot_dir={}, kernel={}, initrd={}", bootDir, kernel,
               initrd);

  auto rootfs = rootfsOf(artifacts_);
  if (!rootfs) return fail(rootfs.error());
  RootFiles files(host_, *rootfs, workDir_);
  if (auto s = files.MakeDirs(bootDir); !s) {
    return wrap("failed to create OSTree boot directory", s.error());
  }
  if (bootupd) {
    if (auto s = createBootupdDir(files); !s) return s;
    if (!bootupdConfig.empty()) {
      if (auto s = writeBootupdConfig(files, bootupdConfig, logger_); !s) return s;
    }
  }
  return run.writeMarker();
}

Status Builder::executeOSTreeDeployStage(const StageRun& run) {
  logger_.info("Executing OSTree deploy stage");
  const Map& options = run.options();
  const std::string repo = option_text(options, "ostree_repo");
  const std::string ref = option_text(options, "ostree_ref");
  const std::string mode = option_text(options, "deployment_mode", "ostree");
  const std::string bootloader = option_text(options, "bootloader");
  const std::string bootloaderConfig = option_text(options, "bootloader_config");
  logger_.info("OSTree deployment: repo={}, ref={}, mode={}, bootloader={}", repo, ref, mode,
               bootloader);

  auto rootfs = rootfsOf(artifacts_);
  if (!rootfs) return fail(rootfs.error());
  RootFiles files(host_, *rootfs, workDir_);
  // Immutable first, so a directory named in both lists ends up writable.
  for (const DirModeList& list : kDirModeLists) applyDirModes(options, list, files, logger_);

  if (bootloader == "bootupd" && !bootloaderConfig.empty()) {
    if (auto s = createBootupdDir(files); !s) return s;
    if (auto s = writeBootupdConfig(files, bootloaderConfig, logger_); !s) return s;
  }
  return run.writeMarker();
}

}  // namespace vantrel
