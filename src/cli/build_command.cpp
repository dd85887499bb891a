/*
 * Carries a build from its arguments to a finished image and its report. The arguments, recipe,
 * output path and cache settings are checked before the builder is made, so that a mistake in them
 * costs no build time. Each step leaves its result in a BuildRun, from which the JSON document can
 * be written however far the build got. Reporting copies the image to the requested output first
 * and cleans the work directory last.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/logger.hpp"
#include "base/value.hpp"
#include "builder/builder.hpp"
#include "cli/commands.hpp"
#include "recipe/recipe.hpp"
#include "recipe/recipe_check.hpp"

namespace vantrel::cli {
namespace {
namespace fs = std::filesystem;

// Gives an empty string when the builder recorded no work directory.
std::string workDirOf(const BuildResult& result) {
  const auto it = result.Metadata.find("work_dir");
  return it == result.Metadata.end() ? std::string() : ToText(it->second);
}

void printSummary(const Recipe& recipe, const Console& console) {
  fmt::print(console.Out, "\u2705 Recipe loaded: {}\n", recipe.Name);
  fmt::print(console.Out, "\U0001F4E6 Base image: {}\n", recipe.BaseImage);
  fmt::print(console.Out, "\U0001F527 Stages: {}\n", recipe.Stages.size());
  fmt::print(console.Out, "\U0001F4E4 Output formats: {}\n", ToText(recipe.Output.Formats));
}

// "[2/9] org.osbuild.debian.apt" when a stage starts, and its time when it ends, written at
// once: a person watching sees where the build is.
class StageLines final : public BuildProgress {
 public:
  explicit StageLines(std::FILE* out) : out_(out) {}

  void stageStarted(const StageResult& stage, std::size_t total) override {
    fmt::print(out_, "[{}/{}] {}\n", stage.Index, total, stage.Type);
    std::fflush(out_);
  }
  void stageEnded(const StageResult& stage, std::size_t total) override {
    // The count is divided by 1000 for display: 2500 is shown as 2.5s.
    const double seconds = static_cast<double>(stage.Duration.count()) / 1000.0;
    const auto cached = stage.Extra.find(kCacheMember);
    // The status is tested as well, so a failed stage is reported as failed even if it carries the
    // cache mark.
    if (stage.Status == StageResult::State::Ok && cached != stage.Extra.end() &&
        ToText(cached->second) == "cached") {
      fmt::print(out_, "[{}/{}] {} cached\n", stage.Index, total, stage.Type);
    } else {
      fmt::print(out_, "[{}/{}] {} {} {:.1f}s\n", stage.Index, total, stage.Type,
                 stage.Status == StageResult::State::Ok ? "done in" : "failed after", seconds);
    }
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
};

// For the length of a build: the children's standard output goes to standard error, since
// ours carries vantrel's own lines and the document that pipelines read; on a terminal, a
// long quiet child shows that it still runs (not with --quiet).
class BuildHostSettings {
 public:
  // The old settings are saved in the initialiser list, which runs before the body changes them.
  BuildHostSettings(Host& host, bool quiet)
      : host_(host), stream_(host.passThroughStdout()), activity_(host.activityDisplay()) {
    host_.setPassThroughStdout(Stream::Stderr);
    host_.setActivityDisplay(!quiet);
  }
  // Restoring in the destructor covers a build that leaves by an exception as well as one that
  // returns.
  ~BuildHostSettings() {
    host_.setPassThroughStdout(stream_);
    host_.setActivityDisplay(activity_);
  }
  // A copy would restore the host a second time, possibly in the middle of a build.
  BuildHostSettings(const BuildHostSettings&) = delete;
  BuildHostSettings& operator=(const BuildHostSettings&) = delete;

 private:
  Host& host_;
  Stream stream_;
  bool activity_;
};

// Reads the run as it stands, so whatever the document should show has to be stored in it before
// this call.
void writeDocument(BuildRun& run, const Status& status, const GlobalFlags& global, Host& host,
                   const Console& console) {
  fmt::print(console.Out, "{}\n",
             FormatResultDocument(MakeResultDocument(run, status, global, host)));
  std::fflush(console.Out);
  // Keeps RunBuild from writing a second document after a report that has already written one.
  run.DocumentWritten = true;
}

// JSON mode: the copy's outcome is in the document; a failed copy fails the command too, so
// that a pipeline that reads only the exit status does not take it for a success.
Status reportJson(BuildRun& run, const GlobalFlags& global, const BuildFlags& flags, Host& host,
                  const Console& console) {
  Status copied = Ok();
  if (!flags.Output.empty()) {
    if (auto s = CopyFile(run.Result->ImagePath, flags.Output); s) {
      run.OutputFile = flags.Output;
    } else {
      // The document gets the bare copy error, while the returned status adds the context for the
      // error line.
      run.CopyError = s.error();
      copied = Wrap("failed to copy to output", s.error());
    }
  }
  writeDocument(run, copied, global, host, console);
  return copied;
}

// Quiet mode drops the messages only; the copy is still made and its failure still returned.
Status reportText(const BuildResult& result, const BuildFlags& flags, const Console& console) {
  if (!flags.Quiet) {
    fmt::print(console.Out, "\n\u2705 Build completed successfully!\n");
    fmt::print(console.Out, "\U0001F4C1 Image created: {}\n", result.ImagePath);
    fmt::print(console.Out, "\U0001F4CA Work directory: {}\n", workDirOf(result));
  }
  if (flags.Output.empty()) return Ok();
  if (auto s = CopyFile(result.ImagePath, flags.Output); !s) {
    return Wrap("failed to copy to output", s.error());
  }
  if (!flags.Quiet) fmt::print(console.Out, "\U0001F4CB Copied to: {}\n", flags.Output);
  return Ok();
}

// A failed clean-up is at most a warning: the image is built by then, and the command's status
// stays a success.
void cleanup(Builder& builder, const BuildFlags& flags, const Console& console) {
  const Status s = builder.Cleanup();
  if (flags.Quiet) return;
  if (!s) {
    fmt::print(console.Out, "\u26A0\uFE0F  Warning: cleanup failed: {}\n", s.error().message());
  } else {
    fmt::print(console.Out, "\U0001F9F9 Cleanup completed\n");
  }
}

Status invalidOutput(const std::string& output, std::string_view why) {
  return Fail("invalid output path {}: {}", output, why);
}

// The steps of `build` up to its report; `run` records how far they got.
Status runBuild(BuildRun& run, const std::vector<std::string>& args, const GlobalFlags& global,
                const BuildFlags& flags, Host& host, const Console& console) {
  // Has to come first, as args.front() below needs an element to exist.
  if (auto s = CheckArgCount(args, 1); !s) return s;
  // The clean-up would delete the copy right after making it.
  if (const std::string work = ResolveWorkDir(global.WorkDir);
      flags.Clean && !flags.Output.empty() && PathWithin(ResolvePath(flags.Output), work)) {
    return Fail(
        "refusing --clean with --output {}: it lies inside the work directory {}, which "
        "the clean-up removes",
        flags.Output, work);
  }
  const int level = BuildLogLevel(global, flags);
  auto recipe = LoadRecipe(args.front());
  if (!recipe) return Wrap("failed to load recipe", recipe.error());
  // The run owns the recipe from here on, so it is still there for the document after this
  // function returns.
  run.LoadedRecipe = std::make_unique<Recipe>(std::move(*recipe));
  const RecipeCheck check = CheckRecipe(*run.LoadedRecipe);
  if (auto s = check.errorStatus(); !s) return Wrap("recipe validation failed", s.error());
  // Checked ahead of the build, since a long build would otherwise end in a copy that cannot
  // succeed.
  if (auto s = CheckOutputPath(flags.Output); !s) return s;
  // There are two layers here: the outer result says whether the flags were valid, the inner
  // optional whether there is a cache at all. Hence the double dereference further down.
  auto cache = CacheSettingsOf(flags);
  if (!cache) return Fail(cache.error());
  if (!flags.Quiet) PrintRecipeWarnings(check, console);
  if (!flags.Quiet) printSummary(*run.LoadedRecipe, console);

  run.ActiveBuilder = NewBuilder(*run.LoadedRecipe, global.WorkDir, level, host);
  if (*cache) run.ActiveBuilder->setCache(std::move(**cache));
  // In JSON mode the stage lines go to the error stream, away from the one that carries the
  // document.
  StageLines stageLines(flags.Json ? console.Err : console.Out);
  if (!flags.Quiet) run.ActiveBuilder->setProgress(&stageLines);
  if (!flags.Quiet) fmt::print(console.Out, "\n\U0001F680 Starting build...\n");
  // Buffered lines are pushed out now, or they could appear after the output of the build's child
  // processes.
  std::fflush(console.Out);
  // Must precede Build(): afterwards, files left by an earlier build could not be told from new
  // ones.
  run.OutputBefore = SnapshotFiles((fs::path(run.ActiveBuilder->workDir()) / "output").string());
  // The lambda limits the life of the host settings to the build itself, so they are restored
  // before anything is reported.
  auto result = [&] {
    const BuildHostSettings settings(host, flags.Quiet);
    return run.ActiveBuilder->Build();
  }();
  // The builder lives on in the run while stageLines ends with this function, so the pointer must
  // not stay behind.
  run.ActiveBuilder->setProgress(nullptr);
  if (!result) return Wrap("build failed", result.error());
  run.Result = std::move(*result);

  return ReportBuild(run, global, flags, host, console);
}

}  // namespace

int BuildLogLevel(const GlobalFlags& global, const BuildFlags& flags) {
  // Verbose is tested first and so wins when both flags are given.
  if (global.Verbose) return static_cast<int>(Level::Debug);
  if (flags.Quiet) return static_cast<int>(Level::Error);
  return static_cast<int>(Level::Info);
}

Status CheckArgCount(const std::vector<std::string>& args, int want) {
  // A negative count accepts any number of arguments.
  if (want < 0 || args.size() == static_cast<std::size_t>(want)) return Ok();
  return Fail(Error(fmt::format("accepts {} arg(s), received {}", want, args.size()))
                  .withExitStatus(kUsageExitStatus));
}

// An empty path means that no copy was asked for and passes. An existing file passes too, provided
// its directory can be written to.
Status CheckOutputPath(const std::string& output) {
  if (output.empty()) return Ok();
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is refused like the directory itself.
  if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return invalidOutput(output, "it is a directory");
  }
  std::string dir = fs::path(output).parent_path().string();
  // A bare name such as "disk.img" has no parent part; its directory is the current one.
  if (dir.empty()) dir = ".";
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return invalidOutput(output, fmt::format("directory {} does not exist", dir));
    return invalidOutput(output, Error::system(fmt::format("stat {}", dir), errno).message());
  }
  if (!S_ISDIR(st.st_mode)) return invalidOutput(output, fmt::format("{} is not a directory", dir));
  // Creating a file takes both write and search permission on the directory.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return invalidOutput(
        output, fmt::format("directory {} is not writable: {}", dir, std::strerror(errno)));
  }
  return Ok();
}

Status RunBuild(const std::vector<std::string>& args, const GlobalFlags& global,
                const BuildFlags& flags, Host& host, const Console& console) {
  BuildRun run;
  Status status = runBuild(run, args, global, flags, host, console);
  // Every way out of a JSON build writes its document, failures included.
  if (flags.Json && !run.DocumentWritten) writeDocument(run, status, global, host, console);
  return status;
}

Status ReportBuild(BuildRun& run, const GlobalFlags& global, const BuildFlags& flags, Host& host,
                   const Console& console) {
  // After a failed copy the work directory holds the only image: it stays, --clean or not.
  if (flags.Json) {
    if (auto s = reportJson(run, global, flags, host, console); !s) return s;
  } else if (auto s = reportText(*run.Result, flags, console); !s) {
    return s;
  }
  // Reached only after the report, and with it any copy, has succeeded.
  if (flags.Clean) cleanup(*run.ActiveBuilder, flags, console);
  return Ok();
}

}  // namespace vantrel::cli
