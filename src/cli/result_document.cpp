#include <cmath>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/build_settings.hpp"
#include "base/logger.hpp"
#include "cli/commands.hpp"

namespace vantrel::cli {
namespace {
using json = nlohmann::json;

// A fact that the builder recorded about a stage, as JSON; what JSON cannot hold (a point in
// time, a number that is not finite) is written in its text form.
json toJson(const Value& value) {
  if (value.isNull()) return nullptr;
  if (value.isBool()) return value.asBool();
  if (value.isInt()) return value.asInt();
  if (value.isText()) return value.asText();
  if (value.isDouble() && std::isfinite(value.asDouble())) return value.asDouble();
  if (value.isList()) {
    json out = json::array();
    for (const Value& item : value.asList()) out.push_back(toJson(item));
    return out;
  }
  if (value.isMap()) {
    json out = json::object();
    for (const auto& [key, item] : value.asMap()) out[key] = toJson(item);
    return out;
  }
  return ToText(value);
}

json stageJson(const StageResult& stage) {
  json out = json::object();
  for (const auto& [key, value] : stage.Extra) out[key] = toJson(value);
  // The builder's own facts cannot be overwritten by an extra one of the same name.
  out["duration_ms"] = stage.Duration.count();
  out["index"] = stage.Index;
  out["status"] = std::string(StageStateText(stage.Status));
  out["type"] = stage.Type;
  return out;
}

json artifactJson(const Artifact& artifact) {
  return {
      {"bytes_on_disk", artifact.BytesOnDisk},
      {"format", artifact.Format ? json(*artifact.Format) : json(nullptr)},
      {"path", artifact.Path},
      {"virtual_size", artifact.VirtualSize ? json(*artifact.VirtualSize) : json(nullptr)},
  };
}

std::string workDirOf(const BuildRun& run, const GlobalFlags& global) {
  if (run.Result) {
    const auto it = run.Result->Metadata.find("work_dir");
    if (it != run.Result->Metadata.end()) return ToText(it->second);
  }
  if (run.ActiveBuilder) return run.ActiveBuilder->workDir();
  return global.WorkDir.empty() ? std::string(kDefaultWorkDir) : global.WorkDir;
}

}  // namespace

ResultDocument MakeResultDocument(const BuildRun& run, const Status& status,
                                  const GlobalFlags& global, Host& host) {
  ResultDocument doc;
  doc.BuildTime = Rfc3339Local(std::time(nullptr));
  doc.VantrelVersion = settings::kVersion;
  doc.WorkDirectory = workDirOf(run, global);
  if (run.LoadedRecipe) {
    doc.BaseImage = run.LoadedRecipe->BaseImage;
    doc.OutputFormats = run.LoadedRecipe->Output.Formats;
    doc.Recipe = run.LoadedRecipe->Name;
    doc.Stages = run.LoadedRecipe->Stages.size();
  }
  // Refused before the build: no stage ran.
  if (run.LoadedRecipe && !run.ActiveBuilder) doc.StageResults = StagesNotRun(*run.LoadedRecipe);
  if (run.ActiveBuilder) {
    doc.StageResults = run.ActiveBuilder->stageResults();
    for (const StageResult& stage : doc.StageResults) {
      if (stage.Status == StageResult::State::Failed) doc.FailedStage = stage;
    }
    doc.Artifacts =
        CollectArtifacts((std::filesystem::path(run.ActiveBuilder->workDir()) / "output").string(),
                         run.OutputBefore, host);
  }
  if (run.Result) doc.ImagePath = run.Result->ImagePath;
  doc.OutputFile = run.OutputFile;
  doc.Success = status.has_value();
  doc.ExitCode = status ? 0 : status.error().exitStatus();
  // A failed copy is reported in its own words, as it always was; anything else whole.
  if (run.CopyError) {
    doc.Error = run.CopyError->message();
  } else if (!status) {
    doc.Error = status.error().message();
  }
  doc.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - run.Started)
                       .count();
  return doc;
}

std::string FormatResultDocument(const ResultDocument& document) {
  json stages = json::array();
  for (const StageResult& stage : document.StageResults) stages.push_back(stageJson(stage));
  json artifacts = json::array();
  for (const Artifact& artifact : document.Artifacts) artifacts.push_back(artifactJson(artifact));
  // nlohmann::json keeps object members in a std::map, so they come out in byte order.
  json doc = {
      {"artifacts", std::move(artifacts)},
      {"base_image", document.BaseImage},
      {"build_time", document.BuildTime},
      {"duration_ms", document.DurationMs},
      {"exit_code", document.ExitCode},
      {"image_path", document.ImagePath},
      {"output_formats", document.OutputFormats},
      {"recipe", document.Recipe},
      {"schema_version", document.SchemaVersion},
      {"stage_results", std::move(stages)},
      {"stages", document.Stages},
      {"success", document.Success},
      {"vantrel_version", document.VantrelVersion},
      {"work_directory", document.WorkDirectory},
  };
  if (document.Error) doc["error"] = *document.Error;
  if (document.FailedStage) {
    doc["failed_stage"] = {{"index", document.FailedStage->Index},
                           {"type", document.FailedStage->Type}};
  }
  if (document.OutputFile) doc["output_file"] = *document.OutputFile;

  const std::string dumped = doc.dump(2, ' ', false, json::error_handler_t::replace);
  // These three can only occur inside strings, so replacing them everywhere keeps the document
  // valid while making it safe to embed in HTML.
  std::string out;
  out.reserve(dumped.size());
  for (const char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vantrel::cli
