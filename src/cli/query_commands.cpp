/*
 * Carries out the commands that only report: listing recipes, validating one, inspecting a
 * container image and printing the version. Recipes come in through LoadRecipe; validation passes
 * the loaded one on to CheckRecipe and shows the findings as text or as one JSON document. The Run
 * functions keep no state between calls and write their reports to `console.Out`. A failure goes
 * back to the caller as a Status with context wrapped around it, except that listing prints a
 * recipe that won't load as a line of its report and carries on.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/build_settings.hpp"
#include "base/logger.hpp"
#include "base/value.hpp"
#include "cli/commands.hpp"
#include "container/container_processor.hpp"
#include "recipe/recipe.hpp"
#include "recipe/recipe_check.hpp"

namespace vantrel::cli {
namespace fs = std::filesystem;
namespace {

// Relative, so the recipes listed depend on the directory the command is started from.
constexpr const char* kRecipesDir = "recipes";
constexpr const char* kContainerInfoDir = "/tmp/vantrel-container-info";

// Names of the entries that are not directories (a link counts as what it is, not as what
// it points to), in byte order.
Result<std::vector<std::string>> recipeCandidates(const char* dir) {
  // One error code serves opening, stepping and the type query. Any of them failing ends the loop,
  // and the check after it then returns the error instead of a partial list.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Not following links means a dangling one doesn't stop the scan, and a link to a directory
    // stays among the candidates.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(status)) names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Error::system(fmt::format("open {}", dir), ec));
  // Directory iteration has no defined order; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void printListed(const std::string& name, const Recipe& recipe, const Console& console) {
  fmt::print(console.Out, "\U0001F4CB {}\n", name);
  fmt::print(console.Out, "   Name: {}\n", recipe.Name);
  fmt::print(console.Out, "   Description: {}\n", recipe.Description);
  fmt::print(console.Out, "   Base Image: {}\n", recipe.BaseImage);
  fmt::print(console.Out, "   Stages: {}\n", recipe.Stages.size());
  fmt::print(console.Out, "   Output Formats: {}\n\n", ToText(recipe.Output.Formats));
}

void printDetails(const Recipe& recipe, const Console& console) {
  fmt::print(console.Out, "\n\U0001F4CB Recipe Details:\n");
  fmt::print(console.Out, "   Name: {}\n", recipe.Name);
  fmt::print(console.Out, "   Description: {}\n", recipe.Description);
  fmt::print(console.Out, "   Base Image: {}\n", recipe.BaseImage);
  fmt::print(console.Out, "   Image Version: {}\n", recipe.ImageVersion);
  fmt::print(console.Out, "   Stages: {}\n", recipe.Stages.size());
  fmt::print(console.Out, "   Output Formats: {}\n", ToText(recipe.Output.Formats));
  fmt::print(console.Out, "   Output Size: {}\n", recipe.Output.Size);
  fmt::print(console.Out, "\n\U0001F527 Stages:\n");
  for (std::size_t i = 0; i < recipe.Stages.size(); ++i) {
    const Stage& stage = recipe.Stages[i];
    fmt::print(console.Out, "   {}. {}\n", i + 1, stage.Type);
    if (!stage.Options.empty()) {
      // Options can hold secrets, so they are printed only after MaskSecrets has gone over them;
      // printing `stage.Options` directly would bypass that.
      fmt::print(console.Out, "      Options: {}\n", ToText(MaskSecrets(Value(stage.Options))));
    }
  }
}

// The findings as one JSON document; `loadError` set when the recipe did not even load.
std::string checkDocument(const std::string& recipePath, const RecipeCheck& check,
                          const Error* loadError) {
  using json = nlohmann::json;
  // Made an array explicitly, so that a recipe without findings gives `[]` and not `null`.
  json findings = json::array();
  std::size_t errors = 0;
  for (const Finding& f : check.Findings) {
    const bool error = f.Level == Severity::Error;
    errors += error ? 1 : 0;
    json item = {{"severity", error ? "error" : "warning"}, {"message", f.Message}};
    // Stage 0 marks a finding that belongs to no particular stage; both stage members are then
    // left out.
    if (f.Stage != 0) {
      item["stage"] = f.Stage;
      item["stage_type"] = f.StageType;
    }
    if (!f.Field.empty()) item["field"] = f.Field;
    if (!f.Hint.empty()) item["hint"] = f.Hint;
    findings.push_back(std::move(item));
  }
  // A load failure becomes an ordinary error finding. With the empty check that RunValidate passes
  // in that case, the document says loaded false, valid false, 1 error and 0 warnings.
  if (loadError != nullptr) {
    findings.push_back({{"severity", "error"}, {"message", loadError->message()}});
    ++errors;
  }
  // Whatever isn't an error counts as a warning: 3 findings with 2 errors give 1 warning. Braced
  // initialisers are evaluated in order, so "warnings" must stay above "findings", which moves the
  // array away.
  const json document = {
      {"file", recipePath},
      {"loaded", loadError == nullptr},
      {"valid", errors == 0},
      {"errors", errors},
      {"warnings", findings.size() - errors},
      {"findings", std::move(findings)},
  };
  // The replace handler turns invalid UTF-8, which a path or message may contain, into replacement
  // characters; the default handler would throw.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

void printContainerInfo(const ContainerInfo& info, const Console& console) {
  fmt::print(console.Out, "\n\U0001F4CB Container Information:\n");
  fmt::print(console.Out, "   ID: {}\n", info.ID);
  fmt::print(console.Out, "   Digest: {}\n", info.Digest);
  // MB here means 1024 * 1024 bytes: 5242880 bytes print as 5.00 MB.
  fmt::print(console.Out, "   Size: {} bytes ({:.2f} MB)\n", info.Size,
             static_cast<double>(info.Size) / (1024.0 * 1024.0));
  fmt::print(console.Out, "   Created: {}\n", info.Created);
  fmt::print(console.Out, "   OS: {}\n", info.OS);
  fmt::print(console.Out, "   Architecture: {}\n", info.Arch);
  fmt::print(console.Out, "   Variant: {}\n", info.Variant);
  if (!info.Labels.empty()) {
    fmt::print(console.Out, "\n\U0001F3F7\uFE0F  Labels:\n");
    for (const auto& [key, value] : info.Labels) fmt::print(console.Out, "   {}: {}\n", key, value);
  }
  if (!info.Layers.empty())
    fmt::print(console.Out, "\n\U0001F4DA Layers: {}\n", info.Layers.size());
}

}  // namespace

// The directory part goes first, so a dot in it can't pass for an extension: "a.yml/readme" is
// left with "readme" and gives false. "x.yml.bak" is judged by ".bak" and refused, while a bare
// ".yml" is accepted.
bool IsRecipeFile(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot);
  return extension == ".yml" || extension == ".yaml";
}

Status RunList(const Console& console) {
  struct stat st {};
  // Only a missing directory is answered with a hint and success. Other stat errors fall through
  // to recipeCandidates, which reports them if it can't read the directory either.
  if (::stat(kRecipesDir, &st) != 0 && errno == ENOENT) {
    fmt::print(console.Out, "\U0001F4C1 Recipes directory not found: {}\n", kRecipesDir);
    fmt::print(console.Out, "\U0001F4A1 Create some recipes first!\n");
    return Ok();
  }
  auto names = recipeCandidates(kRecipesDir);
  if (!names) return Wrap("failed to read recipes directory", names.error());

  fmt::print(console.Out, "\U0001F4DA Available recipes in {}:\n\n", kRecipesDir);
  int count = 0;
  for (const std::string& name : *names) {
    if (!IsRecipeFile(name)) continue;
    auto recipe = LoadRecipe(fs::path(kRecipesDir) / name);
    // One broken recipe must not hide the others: it gets its line, isn't counted, and the command
    // still succeeds.
    if (!recipe) {
      fmt::print(console.Out, "\u274C {}: Failed to load ({})\n", name, recipe.error().message());
      continue;
    }
    printListed(name, *recipe, console);
    ++count;
  }
  if (count > 0) {
    fmt::print(console.Out, "\U0001F4CA Total recipes: {}\n", count);
  } else {
    fmt::print(console.Out, "\U0001F4A1 No recipes found. Create some recipe files first!\n");
  }
  return Ok();
}

void PrintRecipeWarnings(const RecipeCheck& check, const Console& console) {
  for (const Finding& f : check.Findings) {
    // Errors are passed over here because RunValidate returns them through `errorStatus()`.
    if (f.Level == Severity::Warning) {
      fmt::print(console.Out, "\u26A0\uFE0F  Warning: {}\n", f.Message);
    }
  }
}

// With --json the progress lines are held back, so the output is exactly one document. It is
// printed before any failure is returned, so a caller gets both the findings and a failing status.
Status RunValidate(const std::string& recipePath, const ValidateFlags& flags,
                   const Console& console) {
  if (!flags.Json) fmt::print(console.Out, "\U0001F50D Validating recipe: {}\n\n", recipePath);
  auto recipe = LoadRecipe(recipePath);
  if (!recipe) {
    if (flags.Json) {
      fmt::print(console.Out, "{}\n", checkDocument(recipePath, {}, &recipe.error()));
    }
    return Wrap("\u274C Recipe loading failed", recipe.error());
  }
  const RecipeCheck check = CheckRecipe(*recipe);
  if (flags.Json) {
    fmt::print(console.Out, "{}\n", checkDocument(recipePath, check, nullptr));
  } else {
    fmt::print(console.Out, "\u2705 Recipe loaded successfully\n");
    PrintRecipeWarnings(check, console);
  }
  // Comes after the report, so warnings are shown even when errors make the validation fail.
  if (auto s = check.errorStatus(); !s) return Wrap("\u274C Recipe validation failed", s.error());
  if (flags.Json) return Ok();
  fmt::print(console.Out, "\u2705 Recipe validation passed\n");
  printDetails(*recipe, console);
  fmt::print(console.Out, "\n\U0001F389 Recipe is valid and ready to build!\n");
  return Ok();
}

Status RunContainer(const std::string& imageRef, Host& host, const Console& console) {
  fmt::print(console.Out, "\U0001F50D Inspecting container: {}\n\n", imageRef);
  // The inspection always logs at info, whatever the flags say.
  const auto processor =
      NewContainerProcessor(kContainerInfoDir, static_cast<int>(Level::Info), host);
  // Without a container runtime there is nothing to query, so this stops before the runtime's name
  // or the image is asked for.
  if (!processor->IsAvailable()) return Fail(Error(kNoContainerRuntime));
  fmt::print(console.Out, "\U0001F4E6 Container runtime: {}\n", processor->GetContainerRuntime());
  auto info = processor->GetContainerInfo(imageRef);
  if (!info) return Wrap(kContainerInfoFailed, info.error());
  printContainerInfo(*info, console);
  fmt::print(console.Out, "\n\u2705 Container inspection completed\n");
  return Ok();
}

void RunVersion(const Console& console) {
  fmt::print(console.Out, "vantrel v{}\n", settings::kVersion);
  fmt::print(console.Out, "Debian-native OS image builder\n");
  fmt::print(console.Out, "Built with \u2764\uFE0F  for the Debian community\n");
}

}  // namespace vantrel::cli
