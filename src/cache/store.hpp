#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/unique_fd.hpp"

// The content-addressed store of root file systems and stage checkpoints, in a directory of its
// own:
//
//   entries/<key>/   one finished entry: meta.json, `used` (its time is the last use), tree/
//                    (the root file system or a stage's layer, owned by root), stage/ (the
//                    files of the stage directory), repos/<n>/ (OSTree repositories), output/
//   tmp/<id>/        what one process is making; tmp/<id>.lock is locked while it runs
//   trash/<id>/      entries taken out of entries/, removed once nobody uses them
//
// An entry appears in entries/ only by the rename of a complete directory, so a process that
// dies while storing leaves nothing that a lookup would take. Every user of an entry holds a
// shared lock on its directory; removal needs the exclusive one and skips what is in use. The
// trees belong to root, so they are made, read and removed with root rights through the
// privileged runner, for root and ordinary users alike.
namespace vantrel::cache {

inline constexpr std::string_view kBaseKind = "base";
inline constexpr std::string_view kStageKind = "stage";
inline constexpr std::string_view kImageKind = "image";

// What an entry holds (its meta.json).
struct EntryMeta {
  std::string Key;
  std::string Kind;          // kBaseKind, kStageKind or kImageKind
  std::string Parent;        // the key of the entry it builds on; empty for a base
  std::string Content;       // what the keys of the entries built on it are made from
  std::string Holds;         // for listings: "base image ...", "stage 2 org.osbuild.debian.apt (r)"
  std::int64_t Created = 0;  // Unix seconds
  std::int64_t Bytes = 0;    // disk space of the entry
  bool EmptyTree = false;    // a layer that changes nothing: left out of a mount
  std::vector<std::string> Repos;            // relative to the work directory; repos/<index>
  std::vector<std::string> Outputs;          // file names in output/
  std::map<std::string, std::string> Facts;  // what a restore must do besides the files
};

// A finished entry, locked against removal for as long as this lives.
class Entry {
 public:
  Entry(std::filesystem::path dir, EntryMeta meta, UniqueFd lock);
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const EntryMeta& meta() const { return meta_; }
  std::filesystem::path tree() const { return dir_ / "tree"; }
  std::filesystem::path stageFiles() const { return dir_ / "stage"; }
  std::filesystem::path repo(std::size_t index) const;
  std::filesystem::path output(const std::string& name) const { return dir_ / "output" / name; }

 private:
  std::filesystem::path dir_;
  EntryMeta meta_;
  UniqueFd lock_;  // shared while the entry is in use, so that no removal takes it
};
using EntryRef = std::shared_ptr<const Entry>;

class Store;

// An entry being made in tmp/; removed with everything in it unless it is committed.
class Pending {
 public:
  Pending(Store& store, std::filesystem::path dir) : store_(store), dir_(std::move(dir)) {}
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path tree() const { return dir_ / "tree"; }
  std::filesystem::path stageFiles() const { return dir_ / "stage"; }
  std::filesystem::path repo(std::size_t index) const;
  std::filesystem::path outputDir() const { return dir_ / "output"; }

 private:
  friend class Store;
  Store& store_;
  std::filesystem::path dir_;
};

// One entry as `cache list` shows it.
struct Listed {
  EntryMeta Meta;
  std::int64_t Used = 0;  // Unix seconds of the last use
};

struct PruneRequest {
  bool Everything = false;
  std::optional<std::int64_t> OlderThan;  // seconds since the last use
  std::optional<std::int64_t> MaxBytes;   // then the least recently used go until it fits
};

struct PruneReport {
  std::size_t Removed = 0;
  std::int64_t Freed = 0;
  std::size_t InUse = 0;  // chosen, but another build uses them
  std::int64_t Kept = 0;  // bytes left
};

class Store {
 public:
  // Makes the directory (mode 0700) if needed and refuses one that another user owns or that
  // others may change (it or a directory above it), then removes what dead processes left.
  static Result<std::unique_ptr<Store>> open(Host& host, const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // This process's own directory in tmp/ (overlay work directories and the like).
  const std::filesystem::path& scratch() const { return scratch_; }
  Host& host() { return host_; }

  // The finished entry under `key`, locked; nullptr when there is none (or it is being removed).
  EntryRef find(std::string_view key) const;
  // Marks the entry as used now.
  void touch(const Entry& entry) const;

  Result<std::unique_ptr<Pending>> begin();
  // Measures the entry, writes its meta.json and moves it into entries/. When another process
  // stored the same key first, its entry is taken and this one dropped, unless `replace` (a
  // refreshed checkpoint) puts this one in its place.
  // On success `pending` is empty: its directory became the entry.
  Result<EntryRef> commit(Pending& pending, EntryMeta meta, bool replace);

  std::vector<Listed> list() const;
  PruneReport prune(const PruneRequest& request);

  // Removes what dead processes left in tmp/ and trash/, except what a mount still uses.
  void sweep();

  // Removes a tree with root rights; also after an interruption.
  Status removeTree(const std::filesystem::path& path) const;

 private:
  Store(Host& host, std::filesystem::path dir);
  Status start();
  Result<std::int64_t> measure(const std::filesystem::path& path) const;
  bool removeEntry(const std::filesystem::path& dir, std::int64_t bytes, PruneReport& report);

  Host& host_;
  std::filesystem::path dir_;
  std::filesystem::path scratch_;
  UniqueFd scratchLock_;
  int nextPending_ = 0;
};

// A single path component: not empty, not "." or "..", no slash.
bool IsPlainFileName(std::string_view name);
// A relative path of plain components ("vantrel-repo", "repos/main"): it stays below the
// directory it is joined to.
bool IsWorkRelativePath(std::string_view path);

// Reads and writes meta.json.
Result<EntryMeta> ParseEntryMeta(const std::string& json);
std::string FormatEntryMeta(const EntryMeta& meta);

// Why `dir` must not be used as a cache (another user owns it or may change it), or nothing.
std::optional<std::string> UntrustedCacheDir(const std::filesystem::path& dir);

}  // namespace vantrel::cache
