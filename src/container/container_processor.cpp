#include "container/container_processor.hpp"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "base/files.hpp"
#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "base/value.hpp"

namespace vantrel {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kTarName = "container.tar";
// Phrases that the steps and their callers both use, nesting as the failure travels up.
constexpr const char* kPullFailed = "failed to pull image";
constexpr const char* kInspectFailed = "failed to inspect image";

// How many lines of a child's output travel in a message: enough for the reason, which comes
// last, without the progress lines before it.
constexpr std::size_t kTailLines = 5;

// A child's failure as messages show it: the program, why it failed, and the end of its
// output when it wrote any: "podman pull: exit status 125, output: Error: ...".
std::string failureText(const std::string& program, const Outcome& outcome) {
  std::string text = fmt::format("{}: {}", program, outcome.error());
  if (const std::string tail = OutputTail(outcome.Output, kTailLines); !tail.empty()) {
    text += ", output: " + tail;
  }
  return text;
}

// The value of `key` in `m` when it is a JSON string, else "".
std::string getString(const json& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The JSON number truncated toward zero; out-of-range values stop at the int64 limits instead
// of overflowing.
std::int64_t truncatedSize(const json& m) {
  const auto it = m.find("Size");
  if (it == m.end() || !it->is_number()) return 0;
  const double d = it->get<double>();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::map<std::string, std::string> stringLabels(const json& m) {
  std::map<std::string, std::string> labels;
  const auto it = m.find("Labels");
  if (it == m.end() || !it->is_object()) return labels;
  for (const auto& [key, value] : it->items()) {
    if (value.is_string()) labels.emplace(key, value.get<std::string>());
  }
  return labels;
}

// Runtimes keep the layer list under "RootFS"; a top-level list wins where one is given.
const json* layerList(const json& m) {
  if (const auto it = m.find("Layers"); it != m.end() && it->is_array()) return &*it;
  const auto root = m.find("RootFS");
  if (root == m.end() || !root->is_object()) return nullptr;
  if (const auto it = root->find("Layers"); it != root->end() && it->is_array()) return &*it;
  return nullptr;
}

std::vector<std::string> stringLayers(const json& m) {
  std::vector<std::string> layers;
  if (const json* list = layerList(m)) {
    for (const auto& layer : *list) {
      if (layer.is_string()) layers.push_back(layer.get<std::string>());
    }
  }
  return layers;
}

ContainerInfo infoFrom(const json& m) {
  ContainerInfo info;
  if (!m.is_object()) return info;  // a null element: an object without members
  info.ID = getString(m, "Id");
  info.Digest = getString(m, "Digest");
  info.Created = getString(m, "Created");
  info.Size = truncatedSize(m);
  info.Arch = getString(m, "Architecture");
  info.OS = getString(m, "Os");
  info.Labels = stringLabels(m);
  info.Layers = stringLayers(m);
  return info;
}

// The whole text as a JSON array of objects (null elements allowed); null is an empty array.
Result<json> parseInspectArray(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Fail("{}", e.what());
  }
  if (doc.is_null()) return json::array();
  if (!doc.is_array()) return Fail("inspect output is a JSON {}, not an array", doc.type_name());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!doc[i].is_object() && !doc[i].is_null()) {
      return Fail("inspect result {} is a JSON {}, not an object", i, doc[i].type_name());
    }
  }
  return doc;
}

}  // namespace

ContainerProcessor::ContainerProcessor(std::string workDir, int logLevel, Host& host)
    : logger_(static_cast<int>(Level::Info)),
      workDir_(std::move(workDir)),
      usePodman_(host.find("podman").has_value()),
      host_(host) {
  logger_.setLevel(logLevel);
}

std::unique_ptr<ContainerProcessor> NewContainerProcessor(const std::string& workDir, int logLevel,
                                                          Host& host) {
  return std::make_unique<ContainerProcessor>(workDir, logLevel, host);
}

std::string ContainerProcessor::GetContainerRuntime() const {
  return usePodman_ ? "podman" : "docker";
}

bool ContainerProcessor::IsAvailable() const {
  return host_.find(GetContainerRuntime()).has_value();
}

Result<ContainerInfo> ParseInspectOutput(const std::string& text) {
  auto results = parseInspectArray(text);
  if (!results) return Wrap("failed to parse inspect output", results.error());
  if (results->empty()) return Fail("no inspect results found");
  return infoFrom(results->front());
}

Status ContainerProcessor::pullImage(const std::string& imageRef) {
  logger_.info("Pulling image: {}", imageRef);
  const Outcome pulled =
      host_.run(GetContainerRuntime(), {"pull", imageRef}, OutputMode::CaptureCombined);
  if (!pulled.ok()) {
    return Fail(Error(
        fmt::format("{}: {}", kPullFailed, failureText(GetContainerRuntime() + " pull", pulled)),
        pulled.error()));
  }
  logger_.info("Image pulled successfully");
  return Ok();
}

Result<ContainerInfo> ContainerProcessor::inspectImage(const std::string& imageRef) {
  logger_.info("Inspecting image: {}", imageRef);
  const Outcome inspected =
      host_.run(GetContainerRuntime(), {"inspect", imageRef}, OutputMode::CaptureStdout);
  // Every failure of this step carries the step's phrase once, here.
  if (!inspected.ok()) {
    return Fail(Error(fmt::format("{}: {}", kInspectFailed,
                                  failureText(GetContainerRuntime() + " inspect", inspected)),
                      inspected.error()));
  }
  auto info = ParseInspectOutput(inspected.Output);
  if (!info) return Wrap(kInspectFailed, info.error());
  return info;
}

Result<ContainerInfo> ContainerProcessor::GetContainerInfo(const std::string& imageRef) {
  logger_.info("Getting container info for: {}", imageRef);
  if (auto pulled = pullImage(imageRef); !pulled) return Fail(pulled.error());
  return inspectImage(imageRef);
}

Status ContainerProcessor::prepareTarget(const std::string& targetDir) {
  logger_.info("Cleaning up existing target directory: {}", targetDir);
  // An earlier extraction leaves a root-owned tree, so only root can remove it; a mount left
  // inside it must never lead the removal into another file system.
  if (const Outcome removed =
          host_.privileged("rm", {"-rf", "--one-file-system", targetDir}, OutputMode::Discard);
      !removed.ok()) {
    logger_.warn("Failed to remove existing target directory: {}", removed.error());
  }
  // The archive has no entry for the top directory itself, so it gets the mode that a
  // container's root has, whatever the umask.
  Status made = MakeDirs(targetDir, 0755);
  if (made && ::chmod(targetDir.c_str(), 0755) != 0) {
    made = Fail(Error::system(fmt::format("chmod {}", targetDir), errno));
  }
  if (!made) return Wrap("failed to create target directory", made.error());
  return Ok();
}

Status ContainerProcessor::ExtractContainer(const std::string& imageRef,
                                            const std::string& targetDir) {
  logger_.info("Extracting container: {} to {}", imageRef, targetDir);
  if (auto s = prepareTarget(targetDir); !s) return s;
  if (auto pulled = pullImage(imageRef); !pulled) return pulled;
  if (auto extracted = extractImage(imageRef, imageRef, targetDir); !extracted) {
    return Wrap("failed to extract image", extracted.error());
  }
  logger_.info("Container extraction completed successfully");
  return Ok();
}

Status ContainerProcessor::ExtractContainer(const std::string& imageRef,
                                            const ContainerInfo& pulled,
                                            const std::string& targetDir) {
  logger_.info("Extracting container: {} to {}", imageRef, targetDir);
  if (auto s = prepareTarget(targetDir); !s) return s;
  const std::string& source = pulled.ID.empty() ? imageRef : pulled.ID;
  if (auto extracted = extractImage(imageRef, source, targetDir); !extracted) {
    return Wrap("failed to extract image", extracted.error());
  }
  logger_.info("Container extraction completed successfully");
  return Ok();
}

// The temporary container, removed on every way out once its creation has been tried: an
// interrupted or failed `create` may have made it all the same. Only the removal of a
// container that surely exists is reported.
class ContainerProcessor::TempContainer {
 public:
  TempContainer(ContainerProcessor& processor, std::string name)
      : processor_(processor), name_(std::move(name)) {}
  ~TempContainer() { remove(); }
  TempContainer(const TempContainer&) = delete;
  TempContainer& operator=(const TempContainer&) = delete;

  void created() { created_ = true; }
  void remove() {
    if (removed_) return;
    removed_ = true;
    Command rm;
    rm.Program = processor_.GetContainerRuntime();
    rm.Args = {"rm", name_};
    rm.Output = created_ ? OutputMode::CaptureCombined : OutputMode::Discard;
    rm.Release = true;
    const Outcome done = processor_.host_.run(rm);
    if (!created_) return;
    if (!done.ok()) {
      processor_.logger_.warn("Failed to cleanup container: {}, output: {}", done.error(),
                              OutputTail(done.Output, kTailLines));
    } else {
      processor_.logger_.info("Container cleanup completed");
    }
  }

 private:
  ContainerProcessor& processor_;
  std::string name_;
  bool created_ = false;
  bool removed_ = false;
};

// The complete tar file in the work directory, removed on every way out.
class ContainerProcessor::TarFile {
 public:
  TarFile(Logger& logger, std::string path) : logger_(logger), path_(std::move(path)) {}
  ~TarFile() { remove(); }
  TarFile(const TarFile&) = delete;
  TarFile& operator=(const TarFile&) = delete;

  void remove() {
    if (path_.empty()) return;
    if (::unlink(path_.c_str()) != 0) {
      logger_.warn("Failed to remove tar file: {}",
                   Error::system(fmt::format("remove {}", path_), errno));
    } else {
      logger_.info("Tar file cleanup completed");
    }
    path_.clear();
  }

 private:
  Logger& logger_;
  std::string path_;
};

Status ContainerProcessor::extractImage(const std::string& imageRef, const std::string& source,
                                        const std::string& targetDir) {
  logger_.info("Extracting image: {} to {}", imageRef, targetDir);
  const std::string name = NewContainerName();
  logger_.info("Using container name: {}", name);
  logger_.info("Cleaning up any existing container: {}", name);
  (void)host_.run(GetContainerRuntime(), {"rm", name}, OutputMode::Discard);

  // Declared in the order of acquisition, so that a failure releases them in reverse.
  TempContainer container(*this, name);
  if (auto created = createContainer(name, source); !created) return created;
  container.created();
  auto tarPath = exportContainer(name);
  if (!tarPath) return Fail(tarPath.error());
  TarFile tar(logger_, *tarPath);
  if (auto unpacked = unpackTar(*tarPath, targetDir); !unpacked) return unpacked;
  settleTopDirectory(targetDir);
  logger_.info("Fixing permissions for critical directories");
  openUpTempDir(targetDir, "tmp");
  openUpTempDir(targetDir, "var/tmp");
  container.remove();
  tar.remove();
  logger_.info("Image extraction completed");
  return Ok();
}

Status ContainerProcessor::createContainer(const std::string& name, const std::string& source) {
  Command create;
  create.Program = GetContainerRuntime();
  create.Args = {"create", "--name", name, source};
  create.Output = OutputMode::CaptureCombined;
  logger_.info("Creating container with command: {}", ToText(create.argv()));
  const Outcome created = host_.run(create);
  if (!created.ok()) {
    logger_.error("Container creation failed: {}, output: {}", created.error(),
                  OutputTail(created.Output, kTailLines));
    return Fail(Error(fmt::format("failed to create container: {}",
                                  failureText(create.Program + " create", created)),
                      created.error()));
  }
  logger_.info("Container created successfully: {}", name);
  return Ok();
}

// The export goes straight from the runtime into a file, so memory stays flat whatever the
// image's size; it gets the tar file's name only once it is complete.
Result<std::string> ContainerProcessor::exportContainer(const std::string& name) {
  Command exporter;
  exporter.Program = GetContainerRuntime();
  exporter.Args = {"export", name};
  exporter.Output = OutputMode::StdoutToFile;
  logger_.info("Exporting container with command: {}", ToText(exporter.argv()));
  const fs::path tarPath = fs::path(workDir_) / kTarName;
  logger_.info("Creating tar file: {}", tarPath.string());

  // Making the file and giving it its name are the two ways that writing it can fail.
  auto writeFailed = [this](const Error& error) {
    logger_.error("Failed to write tar file: {}", error);
    return Wrap("failed to write tar file", error);
  };
  // A half-written export never bears the final name.
  auto partial = TempFile::create(tarPath.string() + ".tmp-XXXXXX");
  if (!partial) return writeFailed(partial.error());
  exporter.StdoutFile = partial->path();
  const Outcome exported = host_.run(exporter);
  if (!exported.ok()) {
    logger_.error("Container export failed: {}", exported.error());
    return Fail(Error(fmt::format("failed to export container: {}",
                                  failureText(exporter.Program + " export", exported)),
                      exported.error()));
  }
  if (auto kept = partial->keepAs(tarPath); !kept) return writeFailed(kept.error());
  logger_.info("Container export completed successfully");
  return tarPath.string();
}

// Unpacked with root rights, so that the tree is exact from the start: numeric owners and
// groups as recorded (never mapped through the host's account names), every mode bit including
// setuid and setgid, and all extended attributes, file capabilities among them.
Status ContainerProcessor::unpackTar(const std::string& tarPath, const std::string& targetDir) {
  logger_.info("Extracting tar file {} to {}", tarPath, targetDir);
  Command tar;
  tar.Program = "tar";
  tar.Args = {"-xpf", tarPath,  "--same-owner", "--numeric-owner", "--xattrs", "--xattrs-include=*",
              "-C",   targetDir};
  tar.Output = OutputMode::CaptureCombined;
  tar = host_.privileged(std::move(tar));
  logger_.info("Running tar command: {}", ToText(tar.argv()));
  const Outcome unpacked = host_.run(tar);
  if (!unpacked.ok()) {
    logger_.error("Tar extraction failed: {}, output: {}", unpacked.error(),
                  OutputTail(unpacked.Output, kTailLines));
    return Fail(Error(fmt::format("failed to extract tar: {}", failureText("tar", unpacked)),
                      unpacked.error()));
  }
  logger_.info("Tar extraction completed successfully");
  return Ok();
}

// The top directory was made by the invoking user; everything below it already has the
// image's owners, which a recursive change would destroy (Linux clears setuid and setgid bits
// on chown).
void ContainerProcessor::settleTopDirectory(const std::string& targetDir) {
  logger_.info("Fixing ownership for chroot operations");
  const Outcome owned = host_.privileged("chown", {"0:0", targetDir}, OutputMode::CaptureCombined);
  if (!owned.ok()) {
    logger_.warn("Failed to fix ownership: {}, output: {}", owned.error(),
                 OutputTail(owned.Output, kTailLines));
  } else {
    logger_.info("Ownership fixed successfully");
  }
}

// Only the directory itself is opened up: what lies in it keeps the image's modes. The image
// decides what tmp and var/tmp are; a link there is resolved inside the tree, so the chmod,
// run as root, can never reach a host directory.
void ContainerProcessor::openUpTempDir(const std::string& targetDir, const std::string& relative) {
  const auto failed = [&](const auto& why) {
    logger_.warn("Failed to fix {} permissions: {}", relative, why);
  };
  auto inside = ConfinedPath(targetDir, relative);
  if (!inside) return failed(inside.error());
  struct stat st {};
  if (::lstat(inside->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return failed(fmt::format("{} is not a directory", inside->string()));
  }
  const Outcome opened = host_.privileged("chmod", {"1777", inside->string()}, OutputMode::Discard);
  if (!opened.ok()) failed(opened.error());
}

std::string NewContainerName() {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<std::uint32_t>(std::random_device{}());
  }
  return fmt::format("vt-{}-{:08x}", ::getpid(), random);
}

}  // namespace vantrel
