#include <nlohmann/json.hpp>

#include "cli/commands.hpp"

namespace vantrel::cli {

std::string FormatResultDocument(const ResultDocument& document) {
  // nlohmann::json keeps object members in a std::map, so they come out in byte order.
  nlohmann::json doc = {
      {"base_image", document.base_image},
      {"build_time", document.build_time},
      {"exit_code", document.exit_code},
      {"image_path", document.image_path},
      {"output_formats", document.output_formats},
      {"recipe", document.recipe},
      {"stages", document.stages},
      {"success", document.success},
      {"work_directory", document.work_directory},
  };
  if (document.error) doc["error"] = *document.error;
  if (document.output_file) doc["output_file"] = *document.output_file;

  const std::string dumped = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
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
