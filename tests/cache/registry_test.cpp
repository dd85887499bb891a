/*
 * Moves cache entries through Registry in both directions and checks the runtime calls, the
 * archives and the store afterwards. For a pull, a test builds an entry directory, has exportGives
 * wrap it in two archives and lets Registry fetch it into the store; for a push, it commits an
 * entry and catches the archive handed to the import. Registry and store share one fake host, so
 * its rules must be set before the call, and clearing its record separates one step's commands
 * from the next.
 */
#include "cache/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/store_fixture.hpp"
#include "support/fake_host.hpp"

// Entries to and from a registry with the container runtime faked and everything else (tar, rm,
// du) real: what reaches the runtime's command line, what the pushed archive holds, and that a
// pulled archive becomes an entry only when it is one, with owners and modes intact.
namespace vantrel::cache {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char* const kRepo = "127.0.0.1:5000/team/cache";

class RegistryTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "skipped: entries hold trees of other owners, which needs root";
    fake_.setElevation(Elevation::Direct);
    // The empty pattern covers every command, and the next rule takes podman out of it with a
    // default result that counts as success. Rules for single podman subcommands, set later by the
    // tests, override that one in turn.
    fake_.answer({}, [this](const Command& command) { return real_.run(command); });
    fake_.on({"podman"}, {});
    store_ = Store::open(fake_, dir_).value();
  }

  // The archive that `podman export` gives for a pulled image: one file, entry.tar, holding the
  // directory `entry`.
  void exportGives(const fs::path& entry) {
    const fs::path payload = tmp_ / "payload";
    fs::create_directories(payload);
    // Owners go in as numbers, so 1234 and 5678 need no account on this machine.
    ASSERT_EQ(test::RunProgram({"tar", "--create", "--file", (payload / "entry.tar").string(),
                                "--numeric-owner", "-C", entry.string(), "."})
                  .ExitCode,
              0);
    ASSERT_EQ(test::RunProgram({"tar", "--create", "--file", (tmp_ / "layer.tar").string(), "-C",
                                payload.string(), "entry.tar"})
                  .ExitCode,
              0);
    // The rule acts when the command runs, putting the archive into the file meant for the
    // runtime's standard output. It captures this and no locals, as exportGives has returned by
    // then.
    fake_.on({"podman", "export"}, {0, false, "", [this](const Command& command) {
                                      fs::copy_file(tmp_ / "layer.tar", command.StdoutFile,
                                                    fs::copy_options::overwrite_existing);
                                    }});
  }

  // An entry directory as another machine made it: its tree holds a setuid file of uid 1234.
  fs::path madeElsewhere(const std::string& metaText) {
    const fs::path entry = tmp_ / "elsewhere";
    test::Write(entry / "meta.json", metaText);
    test::Write(entry / "tree" / "bin" / "tool", "tool");
    EXPECT_EQ(::chown((entry / "tree" / "bin" / "tool").c_str(), 1234, 5678), 0);
    // The mode is set after the owner, as chown can clear the setuid bit.
    EXPECT_EQ(::chmod((entry / "tree" / "bin" / "tool").c_str(), 04755), 0);
    test::Write(entry / "stage" / "marker", "done");
    return entry;
  }

  // Looking at the first argument is enough because Direct elevation puts no sudo in front of the
  // command.
  std::vector<std::vector<std::string>> runtimeCalls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& argv : fake_.argvs()) {
      if (argv.front() == "podman") calls.push_back(argv);
    }
    return calls;
  }

  FakeHost fake_;
  ProcessHost real_;
  std::unique_ptr<Store> store_;
};

TEST_F(RegistryTest, PulledEntryKeepsOwnersAndModesAndIsNotPushedBack) {
  const std::string key = keyOf("pulled");
  EntryMeta meta = metaOf(key, "");
  meta.Created = 1700000000;
  exportGives(madeElsewhere(FormatEntryMeta(meta)));
  Registry registry(fake_, *store_, "podman", kRepo);
  auto pulled = registry.pull(key);
  ASSERT_TRUE(pulled) << pulled.error().message();
  ASSERT_NE(*pulled, nullptr);
  EXPECT_EQ((*pulled)->meta().Content, meta.Content);
  EXPECT_EQ((*pulled)->meta().Created, 1700000000);
  struct stat st {};
  ASSERT_EQ(::lstat(((*pulled)->tree() / "bin" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // The mask drops the file type and keeps the special bits: a regular file's 0104755 becomes
  // 04755.
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(test::Slurp((*pulled)->stageFiles() / "marker"), "done");
  EXPECT_NE(store_->find(key), nullptr);

  const std::string ref = std::string(kRepo) + ":" + key;
  const auto calls = runtimeCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"podman", "pull", "-q", ref}));
  // The runtime exports containers, not images, so one is created from the pulled image. Its name
  // is the registry's choice; the test reads it at index 3 and expects export and rm to use the
  // same. The container goes before the image, which it would otherwise keep in use.
  EXPECT_EQ(calls[1][1], "create");
  EXPECT_EQ(calls[1].back(), ref);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"podman", "export", calls[1][3]}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"podman", "rm", calls[1][3]}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"podman", "rmi", ref}));
  EXPECT_THAT(namesIn(store_->scratch()), ::testing::IsEmpty()) << "the download was left behind";

  // It came from there, so it is not sent there again.
  fake_.clear();
  EXPECT_TRUE(registry.push(**pulled));
  EXPECT_TRUE(runtimeCalls().empty());
}

// An archive that is no entry of that key, or whose meta.json names places outside the entry,
// is never stored.
TEST_F(RegistryTest, PulledArchiveThatIsNoEntryOfTheKeyIsRefused) {
  const std::string key = keyOf("wanted");
  EntryMeta other = metaOf(keyOf("other"), "");
  EntryMeta hostile = metaOf(key, "");
  // Key, kind and parent are in order here, which leaves the repository path that climbs out of
  // the entry as the reason for refusal. The other two texts have a different key and broken JSON;
  // all three give the same message.
  hostile.Kind = std::string(kStageKind);
  hostile.Parent = keyOf("parent");
  hostile.Repos = {"../../../../etc"};
  for (const std::string& text :
       {FormatEntryMeta(other), FormatEntryMeta(hostile), std::string("{")}) {
    SCOPED_TRACE(text);
    fs::remove_all(tmp_ / "elsewhere");
    fs::remove_all(tmp_ / "payload");
    exportGives(madeElsewhere(text));
    Registry registry(fake_, *store_, "podman", kRepo);
    auto pulled = registry.pull(key);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message(),
              std::string(kRepo) + ":" + key + " holds no cache entry " + key);
    EXPECT_TRUE(namesIn(dir_ / "entries").empty());
    EXPECT_TRUE(namesIn(store_->scratch()).empty());
  }
}

TEST_F(RegistryTest, MissingEntryIsAMissAndABadKeyNeverReachesTheRuntime) {
  Registry registry(fake_, *store_, "podman", kRepo);
  // This failure comes back as a value holding null, not as an error, and no clean-up command
  // follows, since there is no container or image to remove.
  fake_.fail({"podman", "pull"}, 125, "Error: manifest unknown\n");
  auto pulled = registry.pull(keyOf("absent"));
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(*pulled, nullptr);
  EXPECT_EQ(runtimeCalls().size(), 1u);

  fake_.clear();
  // A key becomes the tag of a reference, so its form is checked first: "latest" would be a usable
  // tag, and the last one has the right length, 64, but upper-case letters.
  for (const std::string& bad :
       std::vector<std::string>{"latest", "../x", "", std::string(64, 'A')}) {
    pulled = registry.pull(bad);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(*pulled, nullptr);
  }
  EXPECT_TRUE(runtimeCalls().empty());
}

// The pushed image has one layer with entry.tar, which holds the entry without its own
// bookkeeping (last use, push markers).
TEST_F(RegistryTest, PushSendsTheEntryAsOneArchiveOnce) {
  const std::string key = keyOf("pushed");
  EntryRef entry = put(*store_, key, "");
  fs::path imported;
  // The archive is the argument before the reference. It is copied while the command runs, as it
  // need not outlive the push.
  fake_.on({"podman", "import"}, {0, false, "", [&](const Command& command) {
                                    imported = tmp_ / "imported.tar";
                                    fs::copy_file(command.Args[command.Args.size() - 2], imported,
                                                  fs::copy_options::overwrite_existing);
                                  }});
  Registry registry(fake_, *store_, "podman", kRepo);
  ASSERT_TRUE(registry.push(*entry));
  const std::string ref = std::string(kRepo) + ":" + key;
  const auto calls = runtimeCalls();
  ASSERT_EQ(calls.size(), 3u);
  // An imported image has no command of its own, and a pull creates its container without naming
  // one, so CMD supplies it. The wildcard stands for the archive's path.
  EXPECT_THAT(calls[0],
              ElementsAre("podman", "import", "--change", "CMD [\"/entry.tar\"]", "--change",
                          "LABEL vantrel.cache.key=" + key, ::testing::_, ref));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"podman", "push", "-q", ref}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"podman", "rmi", ref}));
  ASSERT_FALSE(imported.empty());
  const auto layer = test::RunProgram({"tar", "--list", "--file", imported.string()});
  EXPECT_EQ(layer.Out, "entry.tar\n");
  ASSERT_EQ(test::RunProgram(
                {"tar", "--extract", "--file", imported.string(), "-C", tmp_.path().string()})
                .ExitCode,
            0);
  const auto inner = test::RunProgram({"tar", "--list", "--file", (tmp_ / "entry.tar").string()});
  EXPECT_THAT(inner.Out, HasSubstr("./meta.json\n"));
  EXPECT_THAT(inner.Out, HasSubstr("./tree/file\n"));
  // The text is searched for in the whole listing, so a file added to this entry must not have
  // "used" in its name.
  EXPECT_THAT(inner.Out, ::testing::Not(HasSubstr("used")));
  EXPECT_THAT(namesIn(store_->scratch()), ::testing::IsEmpty());

  fake_.clear();
  // The marker left by the first push makes this one succeed without a command. Markers count per
  // repository, so the push to the other one runs its three calls again.
  ASSERT_TRUE(registry.push(*entry));
  EXPECT_TRUE(runtimeCalls().empty()) << "pushed twice";
  // Another repository has not seen it.
  Registry other(fake_, *store_, "podman", "127.0.0.1:5000/other");
  ASSERT_TRUE(other.push(*entry));
  EXPECT_EQ(runtimeCalls().size(), 3u);
}

}  // namespace
}  // namespace vantrel::cache
