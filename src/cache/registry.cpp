#include "cache/registry.hpp"

#include <unistd.h>

#include <regex>

#include "base/files.hpp"
#include "base/root_files.hpp"
#include "base/text.hpp"
#include "cache/cache_key.hpp"

namespace vantrel::cache {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPayload = "entry.tar";

// The end of a failed child's output, for its message.
Error failure(const std::string& what, const Outcome& outcome) {
  std::string text = fmt::format("{}: {}", what, outcome.error().message());
  if (const std::string tail = output_tail(outcome.output, 5); !tail.empty()) text += ": " + tail;
  return Error(text, outcome.error());
}

// A directory of this process's scratch space, removed with root rights when it goes.
class ScratchDir {
 public:
  ScratchDir(Store& store, const std::string& name) : store_(store), path_(store.scratch() / name) {}
  ~ScratchDir() { (void)store_.removeTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  Status make() { return make_dirs(path_, 0700); }
  const fs::path& path() const { return path_; }

 private:
  Store& store_;
  fs::path path_;
};

}  // namespace

Status CheckRepository(std::string_view repository) {
  static const std::regex kForm(
      "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?(/[a-z0-9]+([._-][a-z0-9]+)*)+");
  if (std::regex_match(repository.begin(), repository.end(), kForm)) return ok();
  return fail("invalid cache repository {}: expected a registry and a repository without tag, "
              "such as 127.0.0.1:5000/vantrel-cache",
              quote_text(repository));
}

std::string Registry::marker() const { return "pushed-" + Sha256Hex(repository_).substr(0, 16); }

Outcome Registry::runtime(std::vector<std::string> args, OutputMode output, bool release) {
  Command command;
  command.program = runtime_;
  command.args = std::move(args);
  command.output = output;
  command.release = release;
  return host_.run(command);
}

Status Registry::Push(const Entry& entry) {
  if (fs::exists(entry.dir() / marker())) return ok();
  const std::string key = entry.meta().Key;
  ScratchDir dir(store_, "push-" + key);
  if (auto s = make_dirs(dir.path() / "payload", 0700); !s) return s;
  // The archive is written by us, so it is ours to wrap; tar reads the root-owned tree.
  Command tar;
  tar.program = "tar";
  tar.args = {"--create", "--file=-", "--sparse", "--numeric-owner", "--xattrs",
              "--xattrs-include=*", "--exclude=./used", "--exclude=./pushed-*",
              "-C", entry.dir().string(), "."};
  tar.output = OutputMode::StdoutToFile;
  tar.stdout_file = dir.path() / "payload" / kPayload;
  if (Outcome o = RunPrivileged(host_, std::move(tar)); !o.ok()) {
    return fail(Error::wrap(fmt::format("tar {}", entry.dir().string()), o.error()));
  }
  const fs::path outer = dir.path() / "layer.tar";
  if (Outcome o = host_.run("tar", {"--create", "--file", outer.string(), "-C",
                                    (dir.path() / "payload").string(), kPayload},
                            OutputMode::CaptureCombined);
      !o.ok()) {
    return fail(failure("tar " + outer.string(), o));
  }
  const std::string ref = reference(key);
  if (Outcome o = runtime({"import", "--change", "CMD [\"/entry.tar\"]", "--change",
                           "LABEL vantrel.cache.key=" + key, outer.string(), ref});
      !o.ok()) {
    return fail(failure(runtime_ + " import", o));
  }
  const Outcome pushed = runtime({"push", "-q", ref});
  (void)runtime({"rmi", ref}, OutputMode::Discard, true);
  if (!pushed.ok()) return fail(failure(runtime_ + " push " + ref, pushed));
  (void)write_file(entry.dir() / marker(), "", 0600);
  return ok();
}

Result<EntryRef> Registry::Pull(const std::string& key) {
  if (!IsCacheName(key)) return EntryRef();
  const std::string ref = reference(key);
  // A registry without the entry is the common case: a miss, not a failure.
  if (Outcome o = runtime({"pull", "-q", ref}); !o.ok()) return EntryRef();
  struct Image {
    Registry& registry;
    std::string ref;
    ~Image() { (void)registry.runtime({"rmi", ref}, OutputMode::Discard, true); }
  } image{*this, ref};

  ScratchDir dir(store_, "pull-" + key);
  if (auto s = dir.make(); !s) return fail(s.error());
  const std::string name = fmt::format("vt-cache-{}-{}", ::getpid(), NewContentId().substr(0, 8));
  if (Outcome o = runtime({"create", "--name", name, ref}); !o.ok()) {
    return fail(failure(runtime_ + " create", o));
  }
  struct Container {
    Registry& registry;
    std::string name;
    ~Container() { (void)registry.runtime({"rm", name}, OutputMode::Discard, true); }
  } container{*this, name};
  Command exporter;
  exporter.program = runtime_;
  exporter.args = {"export", name};
  exporter.output = OutputMode::StdoutToFile;
  exporter.stdout_file = dir.path() / "layer.tar";
  if (Outcome o = host_.run(exporter); !o.ok()) return fail(failure(runtime_ + " export", o));
  if (Outcome o = host_.run("tar", {"--extract", "--file", exporter.stdout_file.string(), "-C",
                                    dir.path().string(), kPayload},
                            OutputMode::CaptureCombined);
      !o.ok()) {
    return fail(failure("tar " + exporter.stdout_file.string(), o));
  }
  auto pending = store_.Begin();
  if (!pending) return fail(pending.error());
  if (Outcome o = RunPrivileged(host_, "tar",
                                {"--extract", "--file", (dir.path() / kPayload).string(),
                                 "--same-owner", "--same-permissions", "--numeric-owner",
                                 "--xattrs", "--xattrs-include=*", "-C", (*pending)->dir().string()},
                                OutputMode::CaptureCombined);
      !o.ok()) {
    return fail(failure("tar " + (*pending)->dir().string(), o));
  }
  auto text = read_file((*pending)->dir() / "meta.json");
  if (!text) return fail(text.error());
  auto meta = ParseEntryMeta(*text);
  if (!meta || meta->Key != key) {
    return fail("{} holds no cache entry {}", ref, key);
  }
  auto entry = store_.Commit(**pending, std::move(*meta), false);
  if (!entry) return fail(entry.error());
  (void)write_file((*entry)->dir() / marker(), "", 0600);
  return entry;
}

}  // namespace vantrel::cache
