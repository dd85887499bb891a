#include "cache/store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/files.hpp"
#include "cache/cache_key.hpp"
#include "cache/store_fixture.hpp"
#include "support/test_support.hpp"

// The store on the real host, in a directory of the test's own: what a lookup, a listing and a
// removal see while entries are made, shared, used and left behind by processes that died.
namespace vantrel::cache {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StoreTest : public test::StoreFixture {};

TEST_F(StoreTest, CommittedEntryIsFoundWithItsMetaAndFiles) {
  auto store = open();
  const std::string key = keyOf("base");
  auto pending = store->begin();
  ASSERT_TRUE(pending) << pending.error().message();
  const fs::path made = (*pending)->dir();
  EXPECT_EQ(made.parent_path(), store->scratch());
  fill(**pending, "tree content", 4096);
  EXPECT_EQ(store->find(key), nullptr);

  EntryMeta meta = metaOf(key, "");
  meta.Facts["proxied_lists"] = "{\"a\": 1}";
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  auto entry = store->commit(**pending, meta, false);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_TRUE((*pending)->dir().empty());
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ((*entry)->dir(), store->dir() / "entries" / key);
  EXPECT_GE((*entry)->meta().Created, before);
  EXPECT_GE((*entry)->meta().Bytes, 4096);
  EXPECT_TRUE(fs::exists((*entry)->dir() / "used"));
  pending->reset();
  EXPECT_TRUE(fs::exists((*entry)->tree() / "file")) << "the committed entry went with its pending";

  // Another process finds it as it was stored.
  auto other = open();
  EntryRef found = other->find(key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->meta().Content, meta.Content);
  EXPECT_EQ(found->meta().Kind, std::string(kBaseKind));
  EXPECT_EQ(found->meta().Holds, meta.Holds);
  EXPECT_EQ(found->meta().Facts, meta.Facts);
  EXPECT_EQ(found->meta().Bytes, (*entry)->meta().Bytes);
  EXPECT_EQ(test::Slurp(found->tree() / "file").value_or("").substr(0, 12), "tree content");
  EXPECT_EQ(found->stageFiles(), found->dir() / "stage");
  EXPECT_EQ(found->repo(2), found->dir() / "repos" / "2");
  EXPECT_EQ(other->find(keyOf("nothing")), nullptr);
  EXPECT_EQ(other->find("../entries/" + key), nullptr);
}

// Until the rename, nothing of an entry is visible: not to a lookup, not to a listing, not to
// another process's clean-up while its maker lives.
TEST_F(StoreTest, PendingEntryIsNeverVisibleAndGoesWhenDropped) {
  auto store = open();
  const std::string key = keyOf("stage");
  auto pending = store->begin();
  ASSERT_TRUE(pending);
  fill(**pending, "half", 100);
  // Even a complete meta.json in it does not make it an entry.
  ASSERT_TRUE(WriteFile((*pending)->dir() / "meta.json", FormatEntryMeta(metaOf(key, ""))));
  EXPECT_EQ(store->find(key), nullptr);
  EXPECT_TRUE(store->list().empty());

  auto other = open();
  EXPECT_EQ(other->find(key), nullptr);
  EXPECT_TRUE(other->list().empty());
  EXPECT_TRUE(fs::exists((*pending)->tree() / "file")) << "a live process's entry was swept";
  EXPECT_EQ(other->prune({}).Removed, 0u);
  EXPECT_TRUE(fs::exists((*pending)->tree() / "file"));

  const fs::path dir = (*pending)->dir();
  pending->reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(store->find(key), nullptr);
}

TEST_F(StoreTest, CommitOfAKeyThatAnotherProcessStoredFirstTakesTheirs) {
  auto first = open();
  auto second = open();
  const std::string key = keyOf("same");
  auto theirs = first->begin();
  auto ours = second->begin();
  ASSERT_TRUE(theirs && ours);
  fill(**theirs, "first", 10);
  fill(**ours, "second", 10);
  const EntryMeta theirMeta = metaOf(key, "");
  auto stored = first->commit(**theirs, theirMeta, false);
  ASSERT_TRUE(stored) << stored.error().message();

  auto taken = second->commit(**ours, metaOf(key, ""), false);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ((*taken)->meta().Content, theirMeta.Content);
  EXPECT_EQ(test::Slurp((*taken)->tree() / "file").value_or("").substr(0, 5), "first");
  const fs::path dropped = (*ours)->dir();
  ours->reset();
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_EQ(first->list().size(), 1u);

  // A refreshed checkpoint takes the place; the old one stays readable for whoever holds it,
  // outside entries/, and goes once nobody does.
  auto refreshed = second->begin();
  ASSERT_TRUE(refreshed);
  fill(**refreshed, "third", 10);
  const EntryMeta newMeta = metaOf(key, "");
  auto replaced = second->commit(**refreshed, newMeta, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ((*replaced)->meta().Content, newMeta.Content);
  EntryRef found = first->find(key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->meta().Content, newMeta.Content);
  EXPECT_EQ(test::Slurp(found->tree() / "file").value_or("").substr(0, 5), "third");
  EXPECT_EQ(namesIn(storeDir() / "trash").size(), 1u) << "the old entry is held and must stay";
  stored->reset();
  taken->reset();
  auto third = open();
  EXPECT_TRUE(namesIn(storeDir() / "trash").empty());
  EXPECT_EQ(third->list().size(), 1u);
}

TEST_F(StoreTest, OpenSweepsWhatDeadProcessesLeft) {
  const fs::path tmp = storeDir() / "tmp";
  const fs::path trash = storeDir() / "trash";
  { auto made = open(); }  // the layout, left empty by a clean exit
  EXPECT_TRUE(namesIn(tmp).empty());

  // A dead process: its lock file exists but nobody holds it; its tree has a directory that
  // only root may enter.
  const fs::path dead = tmp / "999999-0123456789abcdef";
  test::Write(dead / "entry-0" / "tree" / "locked" / "file", "x");
  ::chmod((dead / "entry-0" / "tree" / "locked").c_str(), 0);
  test::Write(tmp / "999999-0123456789abcdef.lock", "");
  // One that died before it made its lock file.
  const fs::path unlocked = tmp / "999998-0123456789abcdef";
  test::Write(unlocked / "entry-0" / "meta.json", "{}");
  // A live one: its lock is held.
  const fs::path live = tmp / "4242-0123456789abcdef";
  test::Write(live / "entry-0" / "tree" / "file", "x");
  const int lock = ::open((live.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Entries taken out of entries/: one still held, one not.
  test::Write(trash / "old" / "tree" / "file", "x");
  test::Write(trash / "held" / "tree" / "file", "x");
  const int held = ::open((trash / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  auto store = open();
  const std::string self = store->scratch().filename().string();
  EXPECT_THAT(namesIn(tmp),
              ::testing::UnorderedElementsAre("4242-0123456789abcdef", "4242-0123456789abcdef.lock",
                                              self, self + ".lock"));
  EXPECT_TRUE(fs::exists(live / "entry-0" / "tree" / "file"));
  EXPECT_THAT(namesIn(trash), ::testing::ElementsAre("held"));
  ::close(lock);
  ::close(held);

  // Once the live one is gone too, the next process clears its things.
  store.reset();
  auto next = open();
  EXPECT_THAT(namesIn(tmp),
              ::testing::UnorderedElementsAre(next->scratch().filename().string(),
                                              next->scratch().filename().string() + ".lock"));
  EXPECT_TRUE(namesIn(trash).empty());
  next.reset();
  EXPECT_TRUE(namesIn(tmp).empty()) << "a clean exit leaves its own scratch space behind";
}

TEST_F(StoreTest, ListShowsEveryEntryWithItsLastUse) {
  auto store = open();
  EXPECT_TRUE(store->list().empty());
  const std::string base = keyOf("base"), stage = keyOf("stage");
  put(*store, base, "");
  put(*store, stage, base);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  setUsed(base, now - 3 * 86400);
  const std::vector<Listed> listed = store->list();
  ASSERT_EQ(listed.size(), 2u);
  std::map<std::string, const Listed*> byKey;
  for (const Listed& item : listed) byKey[item.Meta.Key] = &item;
  ASSERT_EQ(byKey.size(), 2u);
  EXPECT_EQ(byKey[base]->Used, now - 3 * 86400);
  EXPECT_GE(byKey[stage]->Used, now - 5);
  EXPECT_EQ(byKey[stage]->Meta.Parent, base);
  EXPECT_GT(byKey[stage]->Meta.Bytes, 0);

  // Touch marks a use.
  store->touch(*store->find(base));
  for (const Listed& item : store->list()) EXPECT_GE(item.Used, now - 5) << item.Meta.Key;
}

// Entries not used for longer than the age go, each with what was built on it (a child whose
// parent is gone can never be reached again).
TEST_F(StoreTest, PruneByAgeRemovesOldEntriesAndTheirChildren) {
  auto store = open();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string oldBase = keyOf("old base"), itsChild = keyOf("its child"),
                    newBase = keyOf("new base"), oldChild = keyOf("old child"),
                    grandchild = keyOf("grandchild");
  std::int64_t removedBytes = 0;
  for (const auto& [key, parent] :
       std::vector<std::pair<std::string, std::string>>{{oldBase, ""},
                                                        {itsChild, oldBase},
                                                        {newBase, ""},
                                                        {oldChild, newBase},
                                                        {grandchild, oldChild}}) {
    EntryRef entry = put(*store, key, parent);
    if (key != newBase) removedBytes += entry->meta().Bytes;
  }
  setUsed(oldBase, now - 10 * 86400);
  setUsed(itsChild, now - 60);
  setUsed(newBase, now - 3600);
  setUsed(oldChild, now - 8 * 86400);
  setUsed(grandchild, now - 60);

  PruneRequest request;
  request.OlderThan = 7 * 86400;
  const PruneReport report = store->prune(request);
  EXPECT_EQ(report.Removed, 4u);
  EXPECT_EQ(report.Freed, removedBytes);
  EXPECT_EQ(report.InUse, 0u);
  EXPECT_EQ(keys(*store), (std::set<std::string>{newBase}));
  EXPECT_EQ(report.Kept, store->list().front().Meta.Bytes);
  EXPECT_TRUE(namesIn(storeDir() / "trash").empty());
}

// Over the size, the least recently used go first, until the rest fits.
TEST_F(StoreTest, PruneBySizeRemovesTheLeastRecentlyUsedFirst) {
  auto store = open();
  const std::string a = keyOf("a"), b = keyOf("b"), c = keyOf("c");
  std::map<std::string, std::int64_t> bytes = putUsed(*store, {{a, 300}, {b, 100}, {c, 200}});

  PruneRequest request;
  request.MaxBytes = bytes[b] + bytes[c];
  PruneReport report = store->prune(request);
  EXPECT_EQ(report.Removed, 1u);
  EXPECT_EQ(report.Freed, bytes[a]);
  EXPECT_EQ(report.Kept, bytes[b] + bytes[c]);
  EXPECT_EQ(keys(*store), (std::set<std::string>{b, c}));

  // What fits already stays.
  EXPECT_EQ(store->prune(request).Removed, 0u);
  request.MaxBytes = bytes[b];
  report = store->prune(request);
  EXPECT_EQ(keys(*store), (std::set<std::string>{b}));
  request.MaxBytes = 0;
  EXPECT_EQ(store->prune(request).Removed, 1u);
  EXPECT_TRUE(store->list().empty());
}

// A child is never used later than its parent; used in the same second, it goes first, and the
// parent stays when that is enough.
TEST_F(StoreTest, PruneBySizeTakesTheChildBeforeAParentUsedAtTheSameTime) {
  auto store = open();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string parent = keyOf("parent"), child = keyOf("child");
  const std::int64_t parentBytes = put(*store, parent, "", 64 * 1024)->meta().Bytes;
  put(*store, child, parent, 64 * 1024);
  setUsed(parent, now - 100);
  setUsed(child, now - 100);
  PruneRequest request;
  request.MaxBytes = parentBytes;
  const PruneReport report = store->prune(request);
  EXPECT_EQ(report.Removed, 1u);
  EXPECT_EQ(keys(*store), (std::set<std::string>{parent}));
}

// An entry that a running build holds is never removed; the size limit is then met with the
// entries that can go.
TEST_F(StoreTest, PruneSkipsEntriesInUse) {
  auto store = open();
  const std::string a = keyOf("a"), b = keyOf("b"), c = keyOf("c");
  std::map<std::string, std::int64_t> bytes = putUsed(*store, {{a, 300}, {b, 200}, {c, 100}});

  auto other = open();
  EntryRef inUse = other->find(a);
  ASSERT_NE(inUse, nullptr);
  PruneRequest request;
  request.MaxBytes = bytes[a] + bytes[c];
  PruneReport report = store->prune(request);
  EXPECT_EQ(report.InUse, 0u) << "an entry in use was chosen although another one could go";
  EXPECT_EQ(report.Removed, 1u);
  EXPECT_EQ(report.Kept, bytes[a] + bytes[c]);
  EXPECT_EQ(keys(*store), (std::set<std::string>{a, c}));

  PruneRequest everything;
  everything.Everything = true;
  report = store->prune(everything);
  EXPECT_EQ(report.Removed, 1u);
  EXPECT_EQ(report.InUse, 1u);
  EXPECT_EQ(report.Kept, bytes[a]);
  EXPECT_EQ(keys(*store), (std::set<std::string>{a}));
  EXPECT_TRUE(fs::exists(inUse->tree() / "file"));

  inUse.reset();
  EXPECT_EQ(store->prune(everything).Removed, 1u);
  EXPECT_TRUE(store->list().empty());
  EXPECT_TRUE(namesIn(storeDir() / "entries").empty());
}

// A directory in entries/ without a readable meta.json of its own name is no entry: no lookup
// takes it, no listing shows it, and a prune removes it.
TEST_F(StoreTest, DamagedEntriesAreNeverTakenAndPruneRemovesThem) {
  auto store = open();
  const std::string corrupt = keyOf("corrupt"), renamed = keyOf("renamed"),
                    missing = keyOf("missing"), good = keyOf("good");
  for (const std::string& key : {corrupt, renamed, good}) put(*store, key, "");
  ASSERT_TRUE(WriteFile(storeDir() / "entries" / corrupt / "meta.json", "{\"key\": \""));
  fs::rename(storeDir() / "entries" / renamed, storeDir() / "entries" / missing);
  test::Write(storeDir() / "entries" / "not-a-key" / "tree" / "file", "x");

  for (const std::string& key : {corrupt, renamed, missing})
    EXPECT_EQ(store->find(key), nullptr) << key;
  EXPECT_EQ(keys(*store), (std::set<std::string>{good}));
  store->prune({});
  EXPECT_THAT(namesIn(storeDir() / "entries"), ::testing::ElementsAre(good));
}

// A cache that someone else may change could hand a build a tree of theirs: such a directory is
// refused, and so is one below a directory that someone else may change.
TEST(UntrustedCacheDir, RefusesWhatAnotherUserOwnsOrMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to give directories to another user";
  test::TempDir tmp;
  const auto dir = [&](const std::string& relative, mode_t mode, uid_t uid = 0) {
    const fs::path path = tmp / relative;
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), uid, 0), 0);
    return path;
  };
  struct Case {
    fs::path Path;
    std::string Why;  // empty: trusted
  };
  test::Write(tmp / "file", "");
  fs::create_symlink(dir("real", 0700), tmp / "link");
  const std::vector<Case> cases = {
      {dir("own", 0700), ""},
      {dir("readable", 0755), ""},
      {dir("sticky/cache", 0700), ""},
      {dir("other-user", 0700, 65534),
       "it is owned by uid 65534, not by the invoking user (uid 0)"},
      {dir("group-writable", 0770), "it is writable by others (mode 770)"},
      {dir("world-writable", 0703), "it is writable by others (mode 703)"},
      {dir("open-parent/cache", 0700),
       (tmp / "open-parent").string() + " above it is writable by others (mode 777)"},
      {dir("their-parent/cache", 0700),
       (tmp / "their-parent").string() + " above it is owned by uid 65534"},
      {tmp / "link", "it is not a directory"},
      {tmp / "file", "it is not a directory"},
      {tmp / "missing", "No such file or directory"},
  };
  dir("sticky", 01777);
  dir("open-parent", 0777);
  dir("their-parent", 0755, 65534);
  for (const Case& c : cases) {
    const auto why = UntrustedCacheDir(c.Path);
    if (c.Why.empty()) {
      EXPECT_EQ(why, std::nullopt) << c.Path;
    } else {
      EXPECT_EQ(why.value_or(""), "refusing cache directory " + c.Path.string() + ": " + c.Why);
    }
  }
}

TEST_F(StoreTest, OpenMakesAPrivateDirectoryAndRefusesAnUntrustedOne) {
  dir_ = tmp_ / "new" / "cache";
  auto store = open();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* sub : {"entries", "tmp", "trash"}) {
    ASSERT_EQ(::stat((dir_ / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  store.reset();

  // A part that others may change is refused as well as the top.
  ::chmod((dir_ / "entries").c_str(), 0777);
  auto refused = Store::open(host_, dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing cache directory " + (dir_ / "entries").string() +
                                           ": it is writable by others (mode 777)");
  ::chmod((dir_ / "entries").c_str(), 0700);
  ::chmod(dir_.c_str(), 0757);
  refused = Store::open(host_, dir_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("it is writable by others (mode 757)"));
  EXPECT_TRUE(namesIn(dir_ / "tmp").empty());
}

// The layers' paths become overlay mount options, in which "," and ":" separate values and a
// backslash escapes: a cache whose path holds one is refused before anything is made.
TEST_F(StoreTest, OpenRefusesAPathThatAMountOptionCannotName) {
  for (const std::string name : {"a,b", "a:b", "a\\b"}) {
    const fs::path dir = tmp_ / name / "cache";
    auto refused = Store::open(host_, dir);
    ASSERT_FALSE(refused) << dir;
    EXPECT_EQ(refused.error().message(),
              "refusing cache directory " + dir.string() +
                  ": its path must not contain \",\", \":\" or \"\\\" (overlay mount options "
                  "cannot name it)");
    EXPECT_FALSE(fs::exists(tmp_ / name));
  }
  // A relative path is taken from where we are.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  auto relative = Store::open(host_, "rel/cache/");
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ((*relative)->dir(), tmp_ / "rel" / "cache");
}

TEST(EntryMeta, RoundTripsThroughItsFile) {
  EntryMeta meta;
  meta.Key = Sha256Hex("key");
  meta.Kind = std::string(kStageKind);
  meta.Parent = Sha256Hex("parent");
  meta.Content = NewContentId();
  meta.Holds = "stage 6 org.osbuild.debian.ostree (name \"with\" quotes\n)";
  meta.Created = 1700000000;
  meta.Bytes = 123456789012;
  meta.EmptyTree = true;
  meta.Repos = {"vantrel-repo", "sub/repo"};
  meta.Outputs = {"image.raw", "image.qcow2"};
  meta.Facts = {{"proxied_lists", "{\"/etc/apt/sources.list\": {\"direct\": \"x\"}}"}};
  auto parsed = ParseEntryMeta(FormatEntryMeta(meta));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Key, meta.Key);
  EXPECT_EQ(parsed->Kind, meta.Kind);
  EXPECT_EQ(parsed->Parent, meta.Parent);
  EXPECT_EQ(parsed->Content, meta.Content);
  EXPECT_EQ(parsed->Holds, meta.Holds);
  EXPECT_EQ(parsed->Created, meta.Created);
  EXPECT_EQ(parsed->Bytes, meta.Bytes);
  EXPECT_EQ(parsed->EmptyTree, meta.EmptyTree);
  EXPECT_EQ(parsed->Repos, meta.Repos);
  EXPECT_EQ(parsed->Outputs, meta.Outputs);
  EXPECT_EQ(parsed->Facts, meta.Facts);

  EntryMeta base;
  base.Key = Sha256Hex("base");
  base.Kind = std::string(kBaseKind);
  base.Content = NewContentId();
  parsed = ParseEntryMeta(FormatEntryMeta(base));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Parent, "");
  EXPECT_TRUE(parsed->Repos.empty());
}

// meta.json also arrives from a registry: a damaged or hostile one must never name a place
// outside the entry or the work directory.
TEST(EntryMeta, RejectsDamagedAndHostileFiles) {
  const std::string key = Sha256Hex("key"), content = NewContentId();
  const auto with = [&](const std::string& extra) {
    return fmt::format(R"({{"key": "{}", "kind": "stage", "content": "{}"{}}})", key, content,
                       extra);
  };
  ASSERT_TRUE(ParseEntryMeta(with(""))) << "the base case must be valid";
  ASSERT_TRUE(ParseEntryMeta(with(R"(, "repos": ["a/b"], "outputs": ["x.raw"])")));
  const std::vector<std::string> bad = {
      "",
      "{",
      "[]",
      "null",
      R"({"kind": "stage", "content": "x"})",
      fmt::format(R"({{"key": "../{}", "kind": "stage", "content": "{}"}})", key.substr(3),
                  content),
      fmt::format(R"({{"key": "{}", "kind": "stage", "content": "../x"}})", key),
      fmt::format(R"({{"key": "{}", "kind": "stage"}})", key),
      fmt::format(R"({{"key": "{}", "content": "{}"}})", key, content),
      with(R"(, "parent": "../../etc")"),
      with(R"(, "bytes": "many")"),
      with(R"(, "created": [1])"),
      with(R"(, "repos": "a")"),
      with(R"(, "facts": {"a": 1})"),
      fmt::format(R"({{"key": "{}", "kind": "other", "content": "{}"}})", key, content),
      with(R"(, "outputs": ["../../../etc/passwd"])"),
      with(R"(, "outputs": ["a/b"])"),
      with(R"(, "outputs": [".."])"),
      with(R"(, "outputs": [""])"),
      with(R"(, "repos": ["../../.."])"),
      with(R"(, "repos": ["/etc"])"),
      with(R"(, "repos": ["a/../../b"])"),
      with(R"(, "repos": [""])"),
      with(R"(, "repos": ["."])"),
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseEntryMeta(text)) << text;
  }
}

}  // namespace
}  // namespace vantrel::cache
