#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "base/logger.hpp"
#include "base/value.hpp"
#include "builder/builder.hpp"
#include "cli/commands.hpp"
#include "recipe/recipe.hpp"

namespace vantrel::cli {
namespace {

std::string workDirOf(const BuildResult& result) {
  const auto it = result.Metadata.find("work_dir");
  return it == result.Metadata.end() ? std::string() : to_text(it->second);
}

void printSummary(const Recipe& recipe, const Console& console) {
  fmt::print(console.out, "\u2705 Recipe loaded: {}\n", recipe.Name);
  fmt::print(console.out, "\U0001F4E6 Base image: {}\n", recipe.BaseImage);
  fmt::print(console.out, "\U0001F527 Stages: {}\n", recipe.Stages.size());
  fmt::print(console.out, "\U0001F4E4 Output formats: {}\n", to_text(recipe.Output.Formats));
}

// JSON mode: a failed copy is reported inside the document, not as the command's error.
void reportJson(const Recipe& recipe, const BuildResult& result, const BuildFlags& flags,
                const Console& console) {
  ResultDocument doc;
  doc.base_image = recipe.BaseImage;
  doc.build_time = rfc3339_local(std::time(nullptr));
  doc.image_path = result.ImagePath;
  doc.output_formats = recipe.Output.Formats;
  doc.recipe = recipe.Name;
  doc.stages = recipe.Stages.size();
  doc.work_directory = workDirOf(result);
  if (!flags.output.empty()) {
    if (auto s = copyFile(result.ImagePath, flags.output); s) {
      doc.output_file = flags.output;
    } else {
      doc.success = false;
      doc.error = s.error().message();
      doc.exit_code = 1;
    }
  }
  fmt::print(console.out, "{}\n", FormatResultDocument(doc));
}

Status reportText(const BuildResult& result, const BuildFlags& flags, const Console& console) {
  if (!flags.quiet) {
    fmt::print(console.out, "\n\u2705 Build completed successfully!\n");
    fmt::print(console.out, "\U0001F4C1 Image created: {}\n", result.ImagePath);
    fmt::print(console.out, "\U0001F4CA Work directory: {}\n", workDirOf(result));
  }
  if (flags.output.empty()) return ok();
  if (auto s = copyFile(result.ImagePath, flags.output); !s) {
    return wrap("failed to copy to output", s.error());
  }
  if (!flags.quiet) fmt::print(console.out, "\U0001F4CB Copied to: {}\n", flags.output);
  return ok();
}

void cleanup(Builder& builder, const BuildFlags& flags, const Console& console) {
  const Status s = builder.Cleanup();
  if (flags.quiet) return;
  if (!s) {
    fmt::print(console.out, "\u26A0\uFE0F  Warning: cleanup failed: {}\n", s.error().message());
  } else {
    fmt::print(console.out, "\U0001F9F9 Cleanup completed\n");
  }
}

// While it lives, whatever is written to the process's standard output (the output of host
// programs that a stage passes through, such as apt-get or mkfs.ext4) goes to standard error
// instead, so that in JSON mode standard output carries nothing but our own lines and the
// document that pipelines parse.
class StdoutToStderr {
 public:
  explicit StdoutToStderr(std::FILE* out) {
    std::fflush(out);
    if (out != stdout) return;
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

int BuildLogLevel(const GlobalFlags& global, const BuildFlags& flags) {
  if (global.verbose) return static_cast<int>(Level::Debug);
  if (flags.quiet) return static_cast<int>(Level::Error);
  return static_cast<int>(Level::Info);
}

Status RunBuild(const std::string& recipePath, const GlobalFlags& global, const BuildFlags& flags,
                Host& host, const Console& console) {
  // The clean-up would delete the copy right after making it.
  if (const std::string work = ResolveWorkDir(global.workDir);
      flags.clean && !flags.output.empty() && PathWithin(ResolvePath(flags.output), work)) {
    return fail("refusing --clean with --output {}: it lies inside the work directory {}, which "
                "the clean-up removes",
                flags.output, work);
  }
  const int level = BuildLogLevel(global, flags);
  auto recipe = LoadRecipe(recipePath);
  if (!recipe) return wrap("failed to load recipe", recipe.error());
  if (auto s = recipe->Validate(); !s) return wrap("recipe validation failed", s.error());
  if (!flags.quiet) printSummary(*recipe, console);

  const auto builder = NewBuilder(*recipe, global.workDir, level, host);
  if (!flags.quiet) fmt::print(console.out, "\n\U0001F680 Starting build...\n");
  // The host programs of the build write to the same standard output directly; what we printed
  // so far must be out before theirs, also when the stream is a pipe or a file.
  std::fflush(console.out);
  auto result = [&] {
    std::optional<StdoutToStderr> redirect;
    if (flags.json) redirect.emplace(console.out);
    return builder->Build();
  }();
  if (!result) return wrap("build failed", result.error());

  return ReportBuild(*recipe, *result, flags, *builder, console);
}

Status ReportBuild(const Recipe& recipe, const BuildResult& result, const BuildFlags& flags,
                   Builder& builder, const Console& console) {
  if (flags.json) {
    reportJson(recipe, result, flags, console);
  } else if (auto s = reportText(result, flags, console); !s) {
    return s;
  }
  if (flags.clean) cleanup(builder, flags, console);
  return ok();
}

}  // namespace vantrel::cli
