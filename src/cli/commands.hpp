#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "vm/boot_vm.hpp"

namespace vantrel {
class Builder;
struct BuildResult;
struct Recipe;
}  // namespace vantrel

// The actions of vantrel's commands, apart from the command tree that picks one.
namespace vantrel::cli {

// Where a command writes: its report to `out`, error lines to `err`.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Flags that every command accepts; only `build` reads them.
struct GlobalFlags {
  bool verbose = false;
  std::string workDir;
};

// The local flags of `build`.
struct BuildFlags {
  std::string output;
  bool clean = false;
  bool json = false;
  bool quiet = false;
};

// The flags of `boot`; the console script keeps the order in which --expect and --send were given.
struct BootFlags {
  bool uefi = false;
  int timeoutSeconds = 300;
  std::vector<vm::ConsoleStep> script;
};

Status RunBuild(const std::string& recipePath, const GlobalFlags& global, const BuildFlags& flags,
                Host& host, const Console& console);
// What follows a successful Build: the report in text or JSON form, the copy to --output and
// the clean-up.
Status ReportBuild(const Recipe& recipe, const BuildResult& result, const BuildFlags& flags,
                   Builder& builder, const Console& console);
Status RunList(const Console& console);
Status RunValidate(const std::string& recipePath, const Console& console);
Status RunBoot(const std::string& image, const BootFlags& flags, const Console& console);
Status RunContainer(const std::string& imageRef, Host& host, const Console& console);
void RunVersion(const Console& console);

// The log level of a build: debug with --verbose, else error with --quiet, else info.
int BuildLogLevel(const GlobalFlags& global, const BuildFlags& flags);

// Whether `name` ends in ".yml" or ".yaml" (exact letter case) after its last dot.
bool isRecipeFile(std::string_view name);

// Copies the file `src` to `dst`, creating `dst` (0666 less the umask) or replacing its
// contents. Refuses when `dst` is `src` itself under any name, which would otherwise empty the
// source before it is read.
Status copyFile(const std::string& src, const std::string& dst);

// The members of the build result document written by `build --json`.
struct ResultDocument {
  std::string base_image;
  std::string build_time;
  std::optional<std::string> error;
  int exit_code = 0;
  std::string image_path;
  std::optional<std::string> output_file;
  std::vector<std::string> output_formats;
  std::string recipe;
  std::size_t stages = 0;
  bool success = true;
  std::string work_directory;
};

// The document as indented JSON with sorted keys and "<", ">", "&" escaped; text that is not
// valid UTF-8 gets replacement characters. No trailing newline.
std::string FormatResultDocument(const ResultDocument& document);

}  // namespace vantrel::cli
