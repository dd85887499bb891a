/*
 * Takes stock of the files a build leaves behind. SnapshotFiles maps the name of each regular file
 * in a directory to its modification time; CollectArtifacts takes a second such snapshot and
 * reports the files that are new or changed since an earlier one. The earlier map must therefore
 * be taken before the work starts.
 */
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"

namespace vantrel::cli {
namespace {
namespace fs = std::filesystem;

std::int64_t mtimeNanos(const struct stat& st) {
  // Seconds and nanoseconds become one number, so 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// What qemu-img tells of an image: its format and virtual size. A failed look-up leaves both
// unknown; the file is listed all the same.
void describe(Artifact& artifact, Host& host) {
  const Outcome info =
      host.run("qemu-img", {"info", "--output=json", artifact.Path}, OutputMode::CaptureStdout);
  if (!info.ok()) return;
  // With exceptions off, malformed output yields a discarded value, which is_object() rejects.
  const auto doc = nlohmann::json::parse(info.Output, nullptr, false);
  if (!doc.is_object()) return;
  if (const auto f = doc.find("format"); f != doc.end() && f->is_string()) {
    artifact.Format = f->get<std::string>();
  }
  if (const auto v = doc.find("virtual-size"); v != doc.end() && v->is_number_integer()) {
    artifact.VirtualSize = v->get<std::int64_t>();
  }
}

}  // namespace

FileTimes SnapshotFiles(const std::string& dir) {
  FileTimes times;
  std::error_code ec;
  // Errors end the loop instead of throwing: a missing directory gives an empty map.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      times[it->path().filename().string()] = mtimeNanos(st);
    }
  }
  return times;
}

std::vector<Artifact> CollectArtifacts(const std::string& dir, const FileTimes& before,
                                       Host& host) {
  const bool qemuImg = host.find("qemu-img").has_value();
  std::vector<Artifact> artifacts;
  for (const auto& [name, mtime] : SnapshotFiles(dir)) {
    // An equal time counts as unchanged; an older one counts as changed too.
    if (const auto it = before.find(name); it != before.end() && it->second == mtime) continue;
    Artifact artifact;
    artifact.Path = (fs::path(dir) / name).string();
    struct stat st {};
    if (::lstat(artifact.Path.c_str(), &st) == 0) {
      // st_blocks counts 512-byte units, so 8 blocks are 4096 bytes, whatever length a sparse file
      // claims.
      artifact.BytesOnDisk = static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    if (qemuImg) describe(artifact, host);
    artifacts.push_back(std::move(artifact));
  }
  return artifacts;
}

}  // namespace vantrel::cli
