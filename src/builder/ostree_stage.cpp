#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "base/files.hpp"
#include "base/root_files.hpp"
#include "builder/stages.hpp"
#include "recipe/options.hpp"

// The OSTree stage: repository and commit. ostree runs with root rights (it must read every
// file of the tree). The repository is named by a recipe option relative to the work
// directory, so it is resolved with ConfinedPath: ".." cannot climb out of the work directory.
namespace vantrel {
namespace fs = std::filesystem;

namespace {

// The repository lies in our own work directory: made with our own rights.
Result<fs::path> makeRepoDir(const fs::path& workDir, std::string_view relative) {
  auto dir = ConfinedPath(workDir, relative);
  if (!dir) return dir;
  if (auto s = MakeDirs(*dir, 0755); !s) return Fail(s.error());
  return dir;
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
  if (!found.ok()) return Wrap(fmt::format("find {}", tree.string()), found.error());
  return static_cast<std::size_t>(std::count(found.Output.begin(), found.Output.end(), 'x'));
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
      return Wrap(fmt::format("cp {}", dir_.string()), o.error());
    }
    if (auto o =
            RunPrivileged(host_, "find", findSpecialFiles(dir_, {"-delete"}), OutputMode::Discard);
        !o.ok()) {
      return Wrap(fmt::format("find {}", dir_.string()), o.error());
    }
    return Ok();
  }

 private:
  Status remove() {
    Command rm;
    rm.Program = "rm";
    rm.Args = {"-rf", dir_.string()};
    rm.Release = true;  // the view goes also after an interruption
    if (auto o = RunPrivileged(host_, std::move(rm)); !o.ok()) {
      return Wrap(fmt::format("rm {}", dir_.string()), o.error());
    }
    return Ok();
  }

  Host& host_;
  fs::path dir_;
  bool made_ = false;
};

// `ostree commit` of the tree into `repo`, with root rights: ostree must read every file.
Status commitTree(Host& host, Logger& logger, const fs::path& workDir, const fs::path& repo,
                  const std::string& branch, const fs::path& rootfs) {
  auto special = countSpecialFiles(host, rootfs);
  if (!special) return Fail(special.error());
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
  if (!commit.ok()) return Fail(commit.error());
  return Ok();
}

}  // namespace

std::string OSTreeRepoOption(const Map& options) {
  return OptionText(options, "ostree_repo", "vantrel-repo");
}

Status RunOSTreeStage(StageContext& ctx) {
  ctx.Logger.info("Executing OSTree stage");
  const Map& options = ctx.Options;
  const std::string repo = OSTreeRepoOption(options);
  const std::string branch = OptionText(options, "ostree_branch");
  const std::string ref = OptionText(options, "ostree_ref");
  const std::string mode = OptionText(options, "ostree_mode", "archive");
  ctx.Logger.info("OSTree configuration: repo={}, branch={}, ref={}, mode={}", repo, branch, ref,
                  mode);

  auto repoPath = makeRepoDir(ctx.WorkDir, repo);
  if (!repoPath) return Wrap("failed to create OSTree repo directory", repoPath.error());

  const Outcome init =
      RunPrivileged(ctx.Host, "ostree", {"init", "--repo", repoPath->string(), "--mode", mode},
                    OutputMode::Discard);
  if (!init.ok()) return Wrap("failed to initialize OSTree repo", init.error());
  ctx.Logger.info("OSTree repository initialized");

  auto root = ctx.rootFilesystem();
  if (!root) return Fail(root.error());
  if (auto s =
          commitTree(ctx.Host, ctx.Logger, ctx.WorkDir, *repoPath, branch, (*root)->rootfsDir());
      !s) {
    return Wrap("failed to create OSTree commit", s.error());
  }
  ctx.Logger.info("OSTree commit created successfully from rootfs");

  return ctx.writeMarker();
}

}  // namespace vantrel
