/*
 * Keeps finished cache entries as directories and lets several processes share them by means of
 * flock and rename. A new entry is filled in this process's scratch directory, then commit
 * measures it, writes its meta.json and renames it into entries/; find returns an entry together
 * with a shared lock on its directory. An entry leaves by a rename into trash/ and is deleted
 * under an exclusive lock that is tried without waiting, so one that is in use survives until a
 * later sweep. Names read from meta.json are checked during parsing, because they become parts of
 * paths.
 */
#include "cache/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "base/root_files.hpp"
#include "base/text.hpp"
#include "cache/cache_key.hpp"

namespace vantrel::cache {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Entries move between these three by rename, which works only within one file system; they must
// stay below the same directory.
constexpr const char* kEntries = "entries";
constexpr const char* kTmp = "tmp";
constexpr const char* kTrash = "trash";
// The registry code spells out this name and `used` itself, so a change here needs one there.
constexpr const char* kMeta = "meta.json";
constexpr const char* kUsed = "used";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A flock belongs to the open file description, so a descriptor from here conflicts even with a
// lock this same process holds through another one: its own entries count as in use too. O_CLOEXEC
// keeps child programs from inheriting the lock and holding it longer.
UniqueFd openDir(const fs::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Everything mounted, as mount points and overlay layer options with their paths as they are
// (unescaped): a directory that a mount still uses is never removed.
std::string mountTable() {
  // The kernel writes a space in a path as \040; without the unescaping, sweep's plain text search
  // would miss a cache directory with a space in its name.
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return UnescapeMountField(text.str());
}

std::string randomName() { return NewContentId().substr(0, 16); }

// "refusing cache directory <dir>: <why>".
std::string refusal(const fs::path& dir, const std::string& why) {
  return fmt::format("refusing cache directory {}: {}", dir.string(), why);
}

}  // namespace

std::optional<std::string> UntrustedCacheDir(const fs::path& dir) {
  const uid_t me = ::geteuid();
  struct stat st {};
  // lstat judges the last component itself, so a symbolic link is refused as not being a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) return refusal(dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refusal(dir, "it is not a directory");
  if (st.st_uid != me) {
    return refusal(dir, fmt::format("it is owned by uid {}, not by the invoking user (uid {})",
                                    st.st_uid, me));
  }
  // Mode 0755 passes, 0775 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refusal(dir, fmt::format("it is writable by others (mode {:o})", st.st_mode & 07777));
  }
  // Whoever may rename or replace a directory above it may swap the cache for one of theirs.
  for (fs::path up = dir.parent_path(); !up.empty(); up = up.parent_path()) {
    if (::stat(up.c_str(), &st) != 0) return refusal(dir, std::strerror(errno));
    // Root may own a directory above, as it does for / and usually /home.
    if (st.st_uid != 0 && st.st_uid != me) {
      return refusal(dir, fmt::format("{} above it is owned by uid {}", up.string(), st.st_uid));
    }
    // In a sticky directory users cannot rename what belongs to others, so a cache below /tmp with
    // mode 1777 is accepted.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return refusal(dir, fmt::format("{} above it is writable by others (mode {:o})", up.string(),
                                      st.st_mode & 07777));
    }
    // The parent of "/" is "/" again, so the loop would not end without this. A relative path
    // would end at its first component with the directories above unchecked; open passes an
    // absolute one.
    if (up == up.root_path()) break;
  }
  return std::nullopt;
}

Entry::Entry(fs::path dir, EntryMeta meta, UniqueFd lock)
    : dir_(std::move(dir)), meta_(std::move(meta)), lock_(std::move(lock)) {}

fs::path Entry::repo(std::size_t index) const { return dir_ / "repos" / std::to_string(index); }
fs::path Pending::repo(std::size_t index) const { return dir_ / "repos" / std::to_string(index); }

// Commit clears the path once the directory has become an entry; a path that is still set means an
// abandoned one. The store must outlive this object.
Pending::~Pending() {
  if (!dir_.empty()) (void)store_.removeTree(dir_);
}

// A NUL byte would end the path early in a system call, which would then act on another name than
// the one checked here.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool IsWorkRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // The `<=` gives a trailing slash its own round: for "a/" the second round starts at 2, the
  // size, finds an empty component and refuses it. "a//b" fails the same way, and "a" ends after
  // one round with start at 2.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (!IsPlainFileName(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

Result<EntryMeta> ParseEntryMeta(const std::string& text) {
  try {
    const json doc = json::parse(text);
    EntryMeta meta;
    // Key, kind and content are required: `at` throws when one is missing. The other fields fall
    // back to a default when absent. Text where a number belongs throws in either case, and the
    // handler below turns it into a failed result.
    meta.Key = doc.at("key").get<std::string>();
    meta.Kind = doc.at("kind").get<std::string>();
    meta.Parent = doc.value("parent", "");
    meta.Content = doc.at("content").get<std::string>();
    meta.Holds = doc.value("holds", "");
    meta.Created = doc.value("created", std::int64_t{0});
    meta.Bytes = doc.value("bytes", std::int64_t{0});
    meta.EmptyTree = doc.value("empty_tree", false);
    meta.Repos = doc.value("repos", std::vector<std::string>{});
    meta.Outputs = doc.value("outputs", std::vector<std::string>{});
    meta.Facts = doc.value("facts", std::map<std::string, std::string>{});
    // The key names a directory in entries/, so it has to be a valid cache name before anything is
    // joined to it. An empty parent is allowed, as a base has none.
    if (!IsCacheName(meta.Key) || !IsCacheName(meta.Content) ||
        (!meta.Parent.empty() && !IsCacheName(meta.Parent)) ||
        (meta.Kind != kBaseKind && meta.Kind != kStageKind && meta.Kind != kImageKind)) {
      return Fail("not an entry of this cache");
    }
    // An entry may come from a registry: the names it gives are joined to the entry's and the
    // work directory's paths, and a restore removes and writes there with root rights.
    for (const std::string& name : meta.Outputs) {
      if (!IsPlainFileName(name))
        return Fail("invalid output file name {} in a cache entry", QuoteText(name));
    }
    for (const std::string& repo : meta.Repos) {
      if (!IsWorkRelativePath(repo))
        return Fail("invalid repository path {} in a cache entry", QuoteText(repo));
    }
    return meta;
  } catch (const json::exception& e) {
    return Fail("{}", e.what());
  }
}

std::string FormatEntryMeta(const EntryMeta& meta) {
  const json doc = {{"key", meta.Key},       {"kind", meta.Kind},
                    {"parent", meta.Parent}, {"content", meta.Content},
                    {"holds", meta.Holds},   {"created", meta.Created},
                    {"bytes", meta.Bytes},   {"empty_tree", meta.EmptyTree},
                    {"repos", meta.Repos},   {"outputs", meta.Outputs},
                    {"facts", meta.Facts}};
  // By default dump throws on a string that is not valid UTF-8; with `replace` such bytes become
  // replacement characters and the entry can still be stored.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Store::Store(Host& host, fs::path dir) : host_(host), dir_(std::move(dir)) {}

Store::~Store() {
  // The tree goes while the lock is still held, then the lock file, then the lock. Released
  // earlier, the lock would tell another process's sweep that this directory is abandoned.
  if (!scratch_.empty()) (void)removeTree(scratch_);
  if (scratchLock_.valid()) {
    ::unlink((scratch_.string() + ".lock").c_str());
    scratchLock_.reset();
  }
}

Result<std::unique_ptr<Store>> Store::open(Host& host, const fs::path& given) {
  std::error_code ec;
  // The path is made absolute and normal first: the checks walk up its parents, and sweep looks
  // for paths below it in the mount table.
  fs::path dir = fs::absolute(given, ec).lexically_normal();
  if (ec) return Fail(Error(refusal(given, ec.message())));
  // A trailing slash leaves an empty last component: "/x/cache/" becomes "/x/cache", so that the
  // parent below is "/x" and not the cache itself.
  if (!dir.has_filename()) dir = dir.parent_path();
  // The layers' paths become overlay mount options, where these separate values.
  if (dir.string().find_first_of(",:\\") != std::string::npos) {
    return Fail(Error(refusal(dir,
                              "its path must not contain \",\", \":\" or \"\\\" (overlay mount "
                              "options cannot name it)")));
  }
  if (auto s = MakeDirs(dir.parent_path(), 0755); !s)
    return Fail(Error(refusal(dir, s.error().message())));
  // The last component gets its private mode at creation. One that exists already is fine here,
  // since the check below judges old and new directories alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error(refusal(dir, Error::system("mkdir", errno).message())));
  }
  if (auto why = UntrustedCacheDir(dir)) return Fail(Error(*why));
  std::unique_ptr<Store> store(new Store(host, dir));
  if (auto s = store->start(); !s) return Fail(s.error());
  return store;
}

Status Store::start() {
  for (const char* sub : {kEntries, kTmp, kTrash}) {
    const fs::path path = dir_ / sub;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::system(fmt::format("mkdir {}", path.string()), errno));
    }
    if (auto why = UntrustedCacheDir(path)) return Fail(Error(*why));
  }
  const fs::path scratch = dir_ / kTmp / fmt::format("{}-{}", ::getpid(), randomName());
  // The lock is taken before the directory exists, so another process's sweep cannot find the
  // directory with its lock free. O_EXCL makes sure that the lock file is a new one.
  auto lock = OpenFd(scratch.string() + ".lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!lock) return Fail(lock.error());
  scratchLock_ = std::move(*lock);
  ::flock(scratchLock_.get(), LOCK_EX);
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    return Fail(Error::system(fmt::format("mkdir {}", scratch.string()), errno));
  }
  // Set only once the directory is made, and before sweep, which recognises this process's own
  // directory by it.
  scratch_ = scratch;
  sweep();
  return Ok();
}

// What processes that died left: their tmp/ directories (unless a mount still uses them) and
// entries moved to trash/ that nobody holds any more.
void Store::sweep() {
  const fs::path tmp = dir_ / kTmp;
  std::string mounts;
  for (const std::string& name : DirNames(tmp)) {
    if (name.ends_with(".lock")) continue;
    const fs::path path = tmp / name;
    if (path == scratch_) continue;
    // O_CREAT covers a directory whose lock file is gone: the new file is unlocked, so the
    // directory counts as abandoned.
    auto lock = OpenFd(path.string() + ".lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock) continue;
    // The kernel drops a flock when the last descriptor for it closes, also when the process is
    // killed, so getting the lock means that the owner is gone.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
      // Read once, and only when there is a candidate for removal.
      if (mounts.empty()) mounts = mountTable();
      // The path may stand in the table as a mount point or inside an overlay's layer options; a
      // plain search finds both. The lock file goes only after the tree did.
      if (mounts.find(path.string()) == std::string::npos && removeTree(path)) {
        ::unlink((path.string() + ".lock").c_str());
      }
    }
  }
  const fs::path trash = dir_ / kTrash;
  for (const std::string& name : DirNames(trash)) {
    // A lock stays with the directory through a rename, so those who held the entry in entries/
    // still block its removal here.
    const UniqueFd fd = openDir(trash / name);
    if (!fd.valid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) (void)removeTree(trash / name);
  }
}

Status Store::removeTree(const fs::path& path) const {
  Command rm;
  rm.Program = "rm";
  // A file system still mounted below the path is not emptied. With -f a missing path is a
  // success, so callers need not check for it.
  rm.Args = {"-rf", "--one-file-system", path.string()};
  rm.Output = OutputMode::CaptureCombined;
  rm.Release = true;
  if (Outcome o = RunPrivileged(host_, std::move(rm)); !o.ok()) {
    return Wrap(fmt::format("rm {}", path.string()), o.error());
  }
  return Ok();
}

EntryRef Store::find(std::string_view key) const {
  if (!IsCacheName(key)) return nullptr;
  const fs::path path = dir_ / kEntries / std::string(key);
  UniqueFd fd = openDir(path);
  if (!fd.valid()) return nullptr;
  // Between the open and the lock another process may have moved this directory to trash/ and put
  // a new one in its place. The descriptor follows the old directory and the path leads to the new
  // one, so differing inode or device numbers reveal the swap.
  struct stat held {
  }, named{};
  // Taken only if no removal holds it, and only if it is still the entry under that name.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
      ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    return nullptr;
  }
  auto text = ReadFile(path / kMeta);
  auto meta = text ? ParseEntryMeta(*text) : Result<EntryMeta>(Fail(text.error()));
  // An entry that cannot be read or carries another key is a miss, like one that does not exist.
  if (!meta || meta->Key != key) return nullptr;
  return std::make_shared<const Entry>(path, std::move(*meta), std::move(fd));
}

void Store::touch(const Entry& entry) const {
  const fs::path used = entry.dir() / kUsed;
  // A null time means now. Errors are ignored: they only make the entry look older to prune.
  if (auto fd = OpenFd(used, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600)) ::futimens(fd->get(), nullptr);
}

Result<std::unique_ptr<Pending>> Store::begin() {
  // The counter keeps the pending entries of one process apart, and the scratch directory keeps
  // processes apart.
  const fs::path dir = scratch_ / fmt::format("entry-{}", nextPending_++);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return Fail(Error::system(fmt::format("mkdir {}", dir.string()), errno));
  }
  return std::make_unique<Pending>(*this, dir);
}

Result<std::int64_t> Store::measure(const fs::path& path) const {
  // Run with root rights because the tree may hold directories that this user cannot read. The
  // size is the disk space in use, not the sum of the file lengths.
  const Outcome du = RunPrivileged(host_, "du", {"-sx", "--block-size=1", path.string()},
                                   OutputMode::CaptureStdout);
  if (!du.ok()) return Wrap(fmt::format("du {}", path.string()), du.error());
  try {
    // The output is a number, a tab and the path; stoll stops at the tab, so "40960\t/x" gives
    // 40960. Output without a leading number throws.
    return static_cast<std::int64_t>(std::stoll(du.Output));
  } catch (const std::exception&) {
    return Fail("du {}: unexpected output {}", path.string(), du.Output);
  }
}

Result<EntryRef> Store::commit(Pending& pending, EntryMeta meta, bool replace) {
  const fs::path from = pending.dir();
  // An entry that brings its own time, such as one pulled from a registry, keeps it; the size is
  // measured anew below, before meta.json is written over.
  if (meta.Created == 0) meta.Created = now();
  auto bytes = measure(from);
  if (!bytes) return Fail(bytes.error());
  meta.Bytes = *bytes;
  if (auto s = WriteFile(from / kMeta, FormatEntryMeta(meta), 0600); !s) return Fail(s.error());
  // Opened and locked under the old name: the lock goes along with the rename, so the entry is
  // already held when it appears in entries/ and no prune can take it first.
  UniqueFd fd = openDir(from);
  if (!fd.valid()) return Fail(Error::system(fmt::format("open {}", from.string()), errno));
  ::flock(fd.get(), LOCK_SH);
  const fs::path to = dir_ / kEntries / meta.Key;
  // The rename is itself the test for a duplicate: it fails on a directory that is not empty. A
  // separate check before it would leave a gap for another process.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    if (err != ENOTEMPTY && err != EEXIST) {
      return Fail(Error::system(fmt::format("rename {} {}", from.string(), to.string()), err));
    }
    if (!replace) {
      // Another build was faster with the same result: take its entry, drop ours.
      fd.reset();
      // `pending` still has its path, so its destructor removes our copy.
      if (EntryRef theirs = find(meta.Key)) return theirs;
      return Fail("cache entry {} is being removed", meta.Key);
    }
    // The old one may be a layer of a running build: it leaves entries/ now, and goes once
    // nobody holds it.
    const fs::path old = dir_ / kTrash / randomName();
    // The first rename frees the name and the second takes it; a lookup between the two finds no
    // entry.
    if (::rename(to.c_str(), old.c_str()) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
      const int again = errno;
      return Fail(Error::system(fmt::format("rename {} {}", from.string(), to.string()), again));
    }
    // If somebody still holds the old entry, it waits in trash/ for a later sweep.
    if (const UniqueFd oldFd = openDir(old); oldFd.valid()) {
      if (::flock(oldFd.get(), LOCK_EX | LOCK_NB) == 0) (void)removeTree(old);
    }
  }
  // From here on the pending object must not remove the directory. The earlier failures leave its
  // path set, so they clean up after themselves.
  pending.dir_.clear();
  auto entry = std::make_shared<const Entry>(to, std::move(meta), std::move(fd));
  touch(*entry);
  return EntryRef(entry);
}

std::vector<Listed> Store::list() const {
  std::vector<Listed> listed;
  const fs::path entries = dir_ / kEntries;
  for (const std::string& name : DirNames(entries)) {
    // No lock is taken, so an entry may vanish during the listing; it is then skipped like an
    // unreadable one.
    auto text = ReadFile(entries / name / kMeta);
    if (!text) continue;
    auto meta = ParseEntryMeta(*text);
    if (!meta || meta->Key != name) continue;
    Listed item;
    item.Meta = std::move(*meta);
    struct stat st {};
    item.Used = ::stat((entries / name / kUsed).c_str(), &st) == 0
                    ? static_cast<std::int64_t>(st.st_mtime)
                    : item.Meta.Created;
    listed.push_back(std::move(item));
  }
  // Times are whole seconds, so the key settles ties and keeps the order the same from call to
  // call.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return a.Meta.Created != b.Meta.Created ? a.Meta.Created < b.Meta.Created
                                            : a.Meta.Key < b.Meta.Key;
  });
  return listed;
}

bool Store::removeEntry(const fs::path& dir, std::int64_t bytes, PruneReport& report) {
  const UniqueFd fd = openDir(dir);
  if (!fd.valid()) return false;
  bool removed = false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    ++report.InUse;
  } else {
    // The rename takes the entry out of entries/ in one step. If the removal stops halfway, the
    // rest lies in trash/ for sweep, not under a key where a lookup would find it. The exclusive
    // lock lasts until this method returns.
    const fs::path old = dir_ / kTrash / randomName();
    if (::rename(dir.c_str(), old.c_str()) == 0) {
      (void)removeTree(old);
      ++report.Removed;
      report.Freed += bytes;
      removed = true;
    }
  }
  return removed;
}

PruneReport Store::prune(const PruneRequest& request) {
  PruneReport report;
  std::vector<Listed> all = list();
  const fs::path entries = dir_ / kEntries;
  // What is no entry at all (a name with no readable meta.json) goes first.
  std::set<std::string> known;
  for (const Listed& item : all) known.insert(item.Meta.Key);
  for (const std::string& name : DirNames(entries)) {
    // The size is unknown without a meta.json, so it counts as 0 freed bytes.
    if (known.count(name) == 0) removeEntry(entries / name, 0, report);
  }

  std::map<std::string, std::vector<std::string>> children;
  // These pointers, and those in `order` below, point into `all`, which must not change from here
  // on.
  std::map<std::string, const Listed*> byKey;
  for (const Listed& item : all) {
    byKey[item.Meta.Key] = &item;
    if (!item.Meta.Parent.empty()) children[item.Meta.Parent].push_back(item.Meta.Key);
  }
  std::set<std::string> doomed;
  // An entry goes with everything built on it: without it they are never used again.
  std::function<void(const std::string&)> doom = [&](const std::string& key) {
    // A key that is already in the set ends the recursion, even if parents form a circle.
    if (!doomed.insert(key).second) return;
    for (const std::string& child : children[key]) doom(child);
  };
  // With a time of 10000 and OlderThan 3600 the limit is 6400: an entry last used at 6399 goes,
  // one used at 6400 stays.
  const std::int64_t limit = now() - request.OlderThan.value_or(0);
  for (const Listed& item : all) {
    const bool orphan = !item.Meta.Parent.empty() && byKey.count(item.Meta.Parent) == 0;
    if (request.Everything || orphan || (request.OlderThan && item.Used < limit)) {
      doom(item.Meta.Key);
    }
  }
  if (request.MaxBytes) {
    // What the rules above have chosen already counts as gone.
    std::int64_t total = 0;
    for (const Listed& item : all) {
      if (doomed.count(item.Meta.Key) == 0) total += item.Meta.Bytes;
    }
    // Least recently used first; a child is never used after its parent, so it goes first.
    std::vector<const Listed*> order;
    for (const Listed& item : all) order.push_back(&item);
    // The number of ancestors in the store: 0 for a base, 1 for a stage on it, 2 for the next. The
    // bound ends the walk if parents form a circle.
    const auto depth = [&](const Listed* item) {
      int d = 0;
      for (auto it = byKey.find(item->Meta.Parent); it != byKey.end() && d < 1000;
           it = byKey.find(it->second->Meta.Parent)) {
        ++d;
      }
      return d;
    };
    // Last use is in whole seconds, so a parent and its child may well tie; the deeper one then
    // goes first.
    std::stable_sort(order.begin(), order.end(), [&](const Listed* a, const Listed* b) {
      return a->Used != b->Used ? a->Used < b->Used : depth(a) > depth(b);
    });
    // What a running build holds stays whatever its age: the limit is met with the others.
    const auto inUse = [&](const std::string& key) {
      const UniqueFd fd = openDir(entries / key);
      return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    };
    for (const Listed* item : order) {
      if (total <= *request.MaxBytes) break;
      if (doomed.count(item->Meta.Key) != 0 || inUse(item->Meta.Key)) continue;
      // Dooming one entry may take its descendants along, so the set before and after is compared
      // to find what to subtract. With a limit of 100 and a total of 150, a parent of 20 and its
      // child of 40 bring the total to 90, and the loop ends.
      std::set<std::string> before = doomed;
      doom(item->Meta.Key);
      for (const std::string& key : doomed) {
        // A descendant that is in use will not be removed below, so its bytes stay in the total.
        if (before.count(key) == 0 && !inUse(key)) total -= byKey[key]->Meta.Bytes;
      }
    }
  }
  for (const Listed& item : all) {
    if (doomed.count(item.Meta.Key) != 0) {
      // An entry may have come into use since it was chosen; it then counts as kept. Each listed
      // entry adds its size either to Freed or to Kept.
      if (!removeEntry(entries / item.Meta.Key, item.Meta.Bytes, report)) {
        report.Kept += item.Meta.Bytes;
      }
    } else {
      report.Kept += item.Meta.Bytes;
    }
  }
  // Also clears older leftovers in trash/ whose users have finished by now.
  sweep();
  return report;
}

}  // namespace vantrel::cache
