/*
 * Moves cache entries between the local store and an image registry by running the container
 * runtime as a child process. A push archives the entry's directory with root rights, wraps that
 * archive in a second tar, imports it as an image and pushes it; a pull unwraps the two archives
 * into a pending entry and commits that to the store. Both then leave a marker file in the entry,
 * which makes a later push to the same repository return at once. Scratch directories, and in a
 * pull the image and the container, belong to objects whose destructors remove them, so early
 * returns need no cleanup of their own.
 */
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

// Push writes this name and pull asks tar for it, so a change would leave images that were pushed
// before unreadable.
constexpr const char* kPayload = "entry.tar";

// The end of a failed child's output, for its message.
Error failure(const std::string& what, const Outcome& outcome) {
  std::string text = fmt::format("{}: {}", what, outcome.error().message());
  if (const std::string tail = OutputTail(outcome.Output, 5); !tail.empty()) text += ": " + tail;
  return Error(text, outcome.error());
}

// A directory of this process's scratch space, removed with root rights when it goes.
class ScratchDir {
 public:
  ScratchDir(Store& store, const std::string& name)
      : store_(store), path_(store.scratch() / name) {}
  // `rm -rf` accepts a path that does not exist, so this holds even if the directory was never
  // made.
  ~ScratchDir() { (void)store_.removeTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  Status make() { return MakeDirs(path_, 0700); }
  const fs::path& path() const { return path_; }

 private:
  Store& store_;
  fs::path path_;
};

}  // namespace

Status CheckRepository(std::string_view repository) {
  // A host, an optional port, then at least one lower-case path component. A colon can only
  // introduce the port: "host:5000/cache" passes, "host/cache:tag" and a bare "host" do not. The
  // first character is a letter or digit, so the text cannot be taken for an option.
  static const std::regex kForm(
      "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?(/[a-z0-9]+([._-][a-z0-9]+)*)+");
  if (std::regex_match(repository.begin(), repository.end(), kForm)) return Ok();
  return Fail(
      "invalid cache repository {}: expected a registry and a repository without tag, "
      "such as 127.0.0.1:5000/vantrel-cache",
      QuoteText(repository));
}

// The hash turns the repository into a plain file name and gives each repository its own marker in
// an entry. The "pushed-" prefix must match the exclusion in push.
std::string Registry::marker() const { return "pushed-" + Sha256Hex(repository_).substr(0, 16); }

Outcome Registry::runtime(std::vector<std::string> args, OutputMode output, bool release) {
  Command command;
  command.Program = runtime_;
  command.Args = std::move(args);
  command.Output = output;
  command.Release = release;
  return host_.run(command);
}

Status Registry::push(const Entry& entry) {
  // The marker alone decides; the registry is not asked.
  if (fs::exists(entry.dir() / marker())) return Ok();
  const std::string key = entry.meta().Key;
  ScratchDir dir(store_, "push-" + key);
  if (auto s = MakeDirs(dir.path() / "payload", 0700); !s) return s;
  // The archive is written by us, so it is ours to wrap; tar reads the root-owned tree.
  Command tar;
  tar.Program = "tar";
  // The last-use time and the markers describe this machine's copy, so they stay out. The leading
  // "./" limits both patterns to the top of the entry: a file tree/used is still archived. Owners
  // go in as numbers because names may map to other ids elsewhere.
  tar.Args = {"--create",
              "--file=-",
              "--sparse",
              "--numeric-owner",
              "--xattrs",
              "--xattrs-include=*",
              "--exclude=./used",
              "--exclude=./pushed-*",
              "-C",
              entry.dir().string(),
              "."};
  tar.Output = OutputMode::StdoutToFile;
  tar.StdoutFile = dir.path() / "payload" / kPayload;
  if (Outcome o = RunPrivileged(host_, std::move(tar)); !o.ok()) {
    return Fail(Error::wrap(fmt::format("tar {}", entry.dir().string()), o.error()));
  }
  const fs::path outer = dir.path() / "layer.tar";
  if (Outcome o = host_.run(
          "tar",
          {"--create", "--file", outer.string(), "-C", (dir.path() / "payload").string(), kPayload},
          OutputMode::CaptureCombined);
      !o.ok()) {
    return Fail(failure("tar " + outer.string(), o));
  }
  const std::string ref = reference(key);
  // Pull creates a container without naming a command, which a runtime refuses for an image that
  // has none; CMD is there for that, and the container is not started.
  if (Outcome o = runtime({"import", "--change", "CMD [\"/entry.tar\"]", "--change",
                           "LABEL vantrel.cache.key=" + key, outer.string(), ref});
      !o.ok()) {
    return Fail(failure(runtime_ + " import", o));
  }
  // The result is kept until the local image is removed, so that a failed push does not leave it
  // behind.
  const Outcome pushed = runtime({"push", "-q", ref});
  (void)runtime({"rmi", ref}, OutputMode::Discard, true);
  // The marker may only follow a successful push. If writing it fails, the next push repeats the
  // work.
  if (!pushed.ok()) return Fail(failure(runtime_ + " push " + ref, pushed));
  (void)WriteFile(entry.dir() / marker(), "", 0600);
  return Ok();
}

Result<EntryRef> Registry::pull(const std::string& key) {
  // The key becomes part of a command argument and of a path, so a malformed one ends here as a
  // miss.
  if (!IsCacheName(key)) return EntryRef();
  const std::string ref = reference(key);
  // A registry without the entry is the common case: a miss, not a failure.
  if (Outcome o = runtime({"pull", "-q", ref}); !o.ok()) return EntryRef();
  // Destructors run in reverse order: the container goes before the image, which a runtime will
  // not remove while a container uses it. Keep this declaration above the container's.
  struct Image {
    Registry& Owner;
    std::string Ref;
    ~Image() { (void)Owner.runtime({"rmi", Ref}, OutputMode::Discard, true); }
  } image{*this, ref};

  ScratchDir dir(store_, "pull-" + key);
  if (auto s = dir.make(); !s) return Fail(s.error());
  const std::string name = fmt::format("vt-cache-{}-{}", ::getpid(), NewContentId().substr(0, 8));
  if (Outcome o = runtime({"create", "--name", name, ref}); !o.ok()) {
    return Fail(failure(runtime_ + " create", o));
  }
  struct Container {
    Registry& Owner;
    std::string Name;
    ~Container() { (void)Owner.runtime({"rm", Name}, OutputMode::Discard, true); }
  } container{*this, name};
  Command exporter;
  exporter.Program = runtime_;
  exporter.Args = {"export", name};
  exporter.Output = OutputMode::StdoutToFile;
  exporter.StdoutFile = dir.path() / "layer.tar";
  if (Outcome o = host_.run(exporter); !o.ok()) return Fail(failure(runtime_ + " export", o));
  // An export may also hold files and mount points that the runtime adds, so the payload is named
  // explicitly.
  if (Outcome o = host_.run("tar",
                            {"--extract", "--file", exporter.StdoutFile.string(), "-C",
                             dir.path().string(), kPayload},
                            OutputMode::CaptureCombined);
      !o.ok()) {
    return Fail(failure("tar " + exporter.StdoutFile.string(), o));
  }
  // From here on an early return lets the pending entry remove what was extracted.
  auto pending = store_.begin();
  if (!pending) return Fail(pending.error());
  if (Outcome o =
          RunPrivileged(host_, "tar",
                        {"--extract", "--file", (dir.path() / kPayload).string(), "--same-owner",
                         "--same-permissions", "--numeric-owner", "--xattrs", "--xattrs-include=*",
                         "-C", (*pending)->dir().string()},
                        OutputMode::CaptureCombined);
      !o.ok()) {
    return Fail(failure("tar " + (*pending)->dir().string(), o));
  }
  auto text = ReadFile((*pending)->dir() / "meta.json");
  if (!text) return Fail(text.error());
  auto meta = ParseEntryMeta(*text);
  // Commit files the entry under the key in its own meta.json, so that key must be the one that
  // was asked for.
  if (!meta || meta->Key != key) {
    return Fail("{} holds no cache entry {}", ref, key);
  }
  // Without `replace`, an entry stored meanwhile under this key is returned instead. The marker
  // fits either one, as the registry is known to hold the key.
  auto entry = store_.commit(**pending, std::move(*meta), false);
  if (!entry) return Fail(entry.error());
  (void)WriteFile((*entry)->dir() / marker(), "", 0600);
  return entry;
}

}  // namespace vantrel::cache
