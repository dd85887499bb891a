#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "builder/builder.hpp"
#include "recipe/recipe.hpp"
#include "vm/boot_vm.hpp"

namespace vantrel {
struct RecipeCheck;
}  // namespace vantrel

// The actions of vantrel's commands, apart from the command tree that picks one.
namespace vantrel::cli {

// Where a command writes: its report to `out`, error lines to `err`.
struct Console {
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
};

// Flags that every command accepts; only `build` reads them.
struct GlobalFlags {
  bool Verbose = false;
  std::string WorkDir;
};

// The local flags of `build`.
struct BuildFlags {
  std::string Output;
  bool Clean = false;
  bool Json = false;
  bool Quiet = false;
  // The cache of root filesystems and stage checkpoints.
  std::string CacheDir;  // empty: DefaultCacheDir()
  bool NoCache = false;
  bool Refresh = false;
  std::string CacheFrom;
  std::string CacheTo;
};

// The flags of `cache` and its subcommands.
struct CacheFlags {
  std::string CacheDir;   // empty: DefaultCacheDir()
  std::string MaxSize;    // prune: the size to keep the cache under (default: the build setting)
  std::string OlderThan;  // prune: entries not used for this long go
};

// How a build given these flags uses the cache; nothing with --no-cache.
Result<std::optional<CacheSettings>> CacheSettingsOf(const BuildFlags& flags);

// `vantrel cache list|prune|clear`.
Status RunCache(const std::string& action, const CacheFlags& flags, Host& host,
                const Console& console);

// The flags of `boot`; the console script keeps the order in which --expect and --send were given.
struct BootFlags {
  bool Uefi = false;
  int TimeoutSeconds = 300;
  std::vector<vm::ConsoleStep> Script;
};

// The exit status of a command line that the parser refuses (unknown flag or command, wrong
// number of arguments); every other failure ends with 1, or with what its error decided.
inline constexpr int kUsageExitStatus = 2;

// "accepts %d arg(s), received %d" unless there are `want` arguments (-1: any number).
Status CheckArgCount(const std::vector<std::string>& args, int want);

// The modification times of the files in a directory, to tell afterwards which ones a build
// made or rewrote.
using FileTimes = std::map<std::string, std::int64_t>;
FileTimes SnapshotFiles(const std::string& dir);

// One run of `build`, as far as it got: what its reports and its document are made from.
struct BuildRun {
  std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  std::unique_ptr<Recipe> LoadedRecipe;  // declared before the builder, which refers to it
  std::unique_ptr<Builder> ActiveBuilder;
  FileTimes OutputBefore;  // the output directory before the build
  std::optional<BuildResult> Result;
  std::optional<std::string> OutputFile;  // the copy to --output succeeded
  std::optional<Error> CopyError;         // the copy to --output failed
  bool DocumentWritten = false;
};

Status RunBuild(const std::vector<std::string>& args, const GlobalFlags& global,
                const BuildFlags& flags, Host& host, const Console& console);
// What follows a successful Build: the report in text or JSON form, the copy to --output and
// the clean-up.
Status ReportBuild(BuildRun& run, const GlobalFlags& global, const BuildFlags& flags, Host& host,
                   const Console& console);
// Before any work: --output must name a file in a directory that exists and that we may
// write into, and not an existing directory.
Status CheckOutputPath(const std::string& output);
// The local flags of `validate`.
struct ValidateFlags {
  bool Json = false;
};

Status RunList(const Console& console);
Status RunValidate(const std::string& recipePath, const ValidateFlags& flags,
                   const Console& console);
// One line per warning of the recipe check.
void PrintRecipeWarnings(const RecipeCheck& check, const Console& console);
Status RunBoot(const std::string& image, const BootFlags& flags, const Console& console);
Status RunContainer(const std::string& imageRef, Host& host, const Console& console);
void RunVersion(const Console& console);

// The log level of a build: debug with --verbose, else error with --quiet, else info.
int BuildLogLevel(const GlobalFlags& global, const BuildFlags& flags);

// Whether `name` ends in ".yml" or ".yaml" (exact letter case) after its last dot.
bool IsRecipeFile(std::string_view name);

// Copies the file `src` to `dst`, creating `dst` (0666 less the umask) or replacing its
// contents. Refuses when `dst` is `src` itself under any name, which would otherwise empty the
// source before it is read.
Status CopyFile(const std::string& src, const std::string& dst);

// Raised whenever a member changes meaning or a required one goes; new optional members keep it.
inline constexpr int kResultSchemaVersion = 1;

// A file that the build made in its output directory.
struct Artifact {
  std::string Path;
  std::optional<std::string> Format;        // as qemu-img names it; unknown without qemu-img
  std::optional<std::int64_t> VirtualSize;  // the disk size the image presents, in bytes
  std::int64_t BytesOnDisk = 0;             // the blocks it takes, far less for sparse images
};

// The files in `dir` that are not in `before` or changed since, in name order, described by
// `qemu-img info` where the host has it.
std::vector<Artifact> CollectArtifacts(const std::string& dir, const FileTimes& before, Host& host);

// The members of the build result document written by `build --json`.
struct ResultDocument {
  std::vector<Artifact> Artifacts;
  std::string BaseImage;
  std::string BuildTime;
  std::int64_t DurationMs = 0;
  std::optional<std::string> Error;
  int ExitCode = 0;
  std::optional<StageResult> FailedStage;  // written as its index and type
  std::string ImagePath;
  std::optional<std::string> OutputFile;
  std::vector<std::string> OutputFormats;
  std::string Recipe;
  int SchemaVersion = kResultSchemaVersion;
  std::vector<StageResult> StageResults;
  std::size_t Stages = 0;
  bool Success = true;
  std::string VantrelVersion;
  std::string WorkDirectory;
};

// The document of a run that ended with `status`, made from what the run got to.
ResultDocument MakeResultDocument(const BuildRun& run, const Status& status,
                                  const GlobalFlags& global, Host& host);

// The document as indented JSON with sorted keys and "<", ">", "&" escaped; text that is not
// valid UTF-8 gets replacement characters. No trailing newline.
std::string FormatResultDocument(const ResultDocument& document);

}  // namespace vantrel::cli
