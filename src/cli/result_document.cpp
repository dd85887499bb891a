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
  if (value.is_null()) return nullptr;
  if (value.is_bool()) return value.as_bool();
  if (value.is_int()) return value.as_int();
  if (value.is_text()) return value.as_text();
  if (value.is_double() && std::isfinite(value.as_double())) return value.as_double();
  if (value.is_list()) {
    json out = json::array();
    for (const Value& item : value.as_list()) out.push_back(toJson(item));
    return out;
  }
  if (value.is_map()) {
    json out = json::object();
    for (const auto& [key, item] : value.as_map()) out[key] = toJson(item);
    return out;
  }
  return to_text(value);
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
      {"bytes_on_disk", artifact.bytes_on_disk},
      {"format", artifact.format ? json(*artifact.format) : json(nullptr)},
      {"path", artifact.path},
      {"virtual_size", artifact.virtual_size ? json(*artifact.virtual_size) : json(nullptr)},
  };
}

std::string workDirOf(const BuildRun& run, const GlobalFlags& global) {
  if (run.result) {
    const auto it = run.result->Metadata.find("work_dir");
    if (it != run.result->Metadata.end()) return to_text(it->second);
  }
  if (run.builder) return run.builder->workDir();
  return global.workDir.empty() ? std::string(kDefaultWorkDir) : global.workDir;
}

}  // namespace

ResultDocument MakeResultDocument(const BuildRun& run, const Status& status,
                                  const GlobalFlags& global, Host& host) {
  ResultDocument doc;
  doc.build_time = rfc3339_local(std::time(nullptr));
  doc.vantrel_version = settings::kVersion;
  doc.work_directory = workDirOf(run, global);
  if (run.recipe) {
    doc.base_image = run.recipe->BaseImage;
    doc.output_formats = run.recipe->Output.Formats;
    doc.recipe = run.recipe->Name;
    doc.stages = run.recipe->Stages.size();
  }
  // Refused before the build: no stage ran.
  if (run.recipe && !run.builder) doc.stage_results = StagesNotRun(*run.recipe);
  if (run.builder) {
    doc.stage_results = run.builder->stageResults();
    for (const StageResult& stage : doc.stage_results) {
      if (stage.Status == StageResult::State::Failed) doc.failed_stage = stage;
    }
    doc.artifacts = CollectArtifacts(
        (std::filesystem::path(run.builder->workDir()) / "output").string(), run.outputBefore,
        host);
  }
  if (run.result) doc.image_path = run.result->ImagePath;
  doc.output_file = run.outputFile;
  doc.success = status.has_value();
  doc.exit_code = status ? 0 : status.error().exitStatus();
  // A failed copy is reported in its own words, as it always was; anything else whole.
  if (run.copyError) {
    doc.error = run.copyError->message();
  } else if (!status) {
    doc.error = status.error().message();
  }
  doc.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - run.started)
                        .count();
  return doc;
}

std::string FormatResultDocument(const ResultDocument& document) {
  json stages = json::array();
  for (const StageResult& stage : document.stage_results) stages.push_back(stageJson(stage));
  json artifacts = json::array();
  for (const Artifact& artifact : document.artifacts) artifacts.push_back(artifactJson(artifact));
  // nlohmann::json keeps object members in a std::map, so they come out in byte order.
  json doc = {
      {"artifacts", std::move(artifacts)},
      {"base_image", document.base_image},
      {"build_time", document.build_time},
      {"duration_ms", document.duration_ms},
      {"exit_code", document.exit_code},
      {"image_path", document.image_path},
      {"output_formats", document.output_formats},
      {"recipe", document.recipe},
      {"schema_version", document.schema_version},
      {"stage_results", std::move(stages)},
      {"stages", document.stages},
      {"success", document.success},
      {"vantrel_version", document.vantrel_version},
      {"work_directory", document.work_directory},
  };
  if (document.error) doc["error"] = *document.error;
  if (document.failed_stage) {
    doc["failed_stage"] = {{"index", document.failed_stage->Index},
                           {"type", document.failed_stage->Type}};
  }
  if (document.output_file) doc["output_file"] = *document.output_file;

  const std::string dumped = doc.dump(2, ' ', false, json::error_handler_t::replace);
  // These three can only occur inside strings, so replacing them everywhere keeps the document
  // valid while making it safe to embed in HTML.
  std::string out;
  out.reserve(dumped.size());
  for (const char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vantrel::cli
