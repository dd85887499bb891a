// The build cache with the real components: the built vantrel, real podman, the Debian trixie
// base, apt against the host's Debian archive, ostree, qemu-img and mkfs.ext4, a docker-registry
// on 127.0.0.1. Builds run cold, warm, with their last stage changed, on a rebuilt base image,
// two at once, after a build was killed while it stored, and through a registry into an empty
// cache; their images are compared file by file (owners, modes, link targets, checksums).
// Every test has its own work directories, cache directories and image names, so the program
// runs beside the other real-component tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/build_settings.hpp"
#include "base/host.hpp"
#include "support/debian_base.hpp"
#include "support/disk_support.hpp"
#include "support/podman_support.hpp"
#include "support/result_schema.hpp"
#include "support/test_support.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::SharedDebianBase;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::int64_t kPartitionStart = 1048576;
constexpr const char* kBranch = "debian/trixie/x86_64";
constexpr const char* kBaseStored = "Base root filesystem stored in the cache";
constexpr const char* kBaseTaken = "Base root filesystem taken from the cache";

// ---- The files of an image ----------------------------------------------------------------

// Per path below the top of a tree: type, mode, owner, link count, size, link target, extended
// attributes and the SHA-256 of a regular file's content, as one line.
using FileList = std::map<std::string, std::string>;

std::string hex(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string extendedAttributes(const fs::path& path) {
  std::string names(4096, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size <= 0) return "";
  names.resize(static_cast<std::size_t>(size));
  std::vector<std::string> found;
  for (std::size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value(65536, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    found.push_back(name + "=" + hex(value));
  }
  std::sort(found.begin(), found.end());
  std::string text;
  for (const auto& f : found) text += " " + f;
  return text;
}

// The tree below `top` as it is on disk; checksums by sha256sum, a program not ours.
FileList listFiles(const fs::path& top, std::string& error) {
  test::ProgramOptions options;
  options.Cwd = top;
  const auto sums = test::RunProgram(
      {"sh", "-c", "find . -xdev -type f -print0 | xargs -0 -r sha256sum"}, options);
  if (sums.ExitCode != 0) {
    error = "sha256sum failed: " + test::Tail(sums.Err);
    return {};
  }
  std::map<std::string, std::string> checksum;
  std::istringstream lines(sums.Out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 67 && line.compare(64, 4, "  ./") == 0) {
      checksum[line.substr(68)] = line.substr(0, 64);
    } else {
      error = "unexpected sha256sum line: " + line;
      return {};
    }
  }
  FileList files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const std::string relative = path.lexically_relative(top).string();
    std::string type = "?";
    std::string detail;
    if (S_ISREG(st.st_mode)) {
      type = "f";
      detail = fmt::format(" size={} sha256={}", st.st_size, checksum[relative]);
    } else if (S_ISDIR(st.st_mode)) {
      type = "d";
    } else if (S_ISLNK(st.st_mode)) {
      type = "l";
      detail = " -> " + fs::read_symlink(path, ec).string();
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      type = S_ISCHR(st.st_mode) ? "c" : "b";
      detail = fmt::format(" dev={:x}", st.st_rdev);
    } else if (S_ISFIFO(st.st_mode)) {
      type = "p";
    }
    files[relative] =
        fmt::format("{} {:04o} {}:{} links={}{}{}", type, st.st_mode & 07777, st.st_uid, st.st_gid,
                    S_ISDIR(st.st_mode) ? 0 : st.st_nlink, detail, extendedAttributes(path));
  }
  if (ec) error = "cannot list " + top.string() + ": " + ec.message();
  return files;
}

// The files of the ext4 root partition of a disk image, through a read-only mount at `where`.
FileList imageFiles(const fs::path& image, const fs::path& where, std::string& error) {
  const test::PartitionView view(image, kPartitionStart, where);
  if (!view.mounted()) {
    error = "cannot mount " + image.string() + ": " + view.error();
    return {};
  }
  return listFiles(where, error);
}

// What differs between two file lists, at most 20 paths.
std::vector<std::string> differences(const FileList& want, const FileList& got) {
  std::vector<std::string> found;
  for (const auto& [path, line] : want) {
    const auto it = got.find(path);
    if (it == got.end()) {
      found.push_back(path + ": missing (" + line + ")");
    } else if (it->second != line) {
      found.push_back(path + ": " + it->second + " instead of " + line);
    }
    if (found.size() >= 20) return found;
  }
  for (const auto& [path, line] : got) {
    if (want.count(path) == 0) found.push_back(path + ": not expected (" + line + ")");
    if (found.size() >= 20) break;
  }
  return found;
}

// ---- What a build said --------------------------------------------------------------------

struct Build {
  test::ProgramResult Run;
  std::string Document;  // its text
  nlohmann::json Doc;
  std::vector<std::string> Documented;  // stage_results[i].cache
  std::vector<std::string> Shown;       // by the "[i/n] type ..." lines: "cached" or "ran"
  fs::path Image;
};

Build parsed(test::ProgramResult run) {
  Build b;
  b.Run = std::move(run);
  // Without --quiet the summary lines come first on standard output, then the JSON result.
  const auto start = b.Run.Out.starts_with("{") ? 0 : b.Run.Out.find("\n{");
  if (start != std::string::npos) b.Document = b.Run.Out.substr(start == 0 ? 0 : start + 1);
  b.Doc = nlohmann::json::parse(b.Document, nullptr, false);
  if (!b.Doc.is_object()) b.Doc = nlohmann::json::object();
  for (const auto& stage : b.Doc.value("stage_results", nlohmann::json::array())) {
    b.Documented.push_back(stage.value("cache", "<none>"));
  }
  b.Image = b.Doc.value("image_path", "");
  // With --json the stage lines go to standard error, between the children's output.
  static const std::regex kLine(R"(\[([0-9]+)/([0-9]+)\] (\S+) (cached|done in [0-9.]+s))");
  std::istringstream lines(b.Run.Err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    const std::size_t index = std::stoul(m[1]);
    if (b.Shown.size() < index) b.Shown.resize(index, "<none>");
    b.Shown[index - 1] = m[4] == "cached" ? "cached" : "ran";
  }
  return b;
}

// What the QEMU stage and the final image made, by file name.
std::vector<std::string> artifactsOf(const Build& b) {
  std::vector<std::string> made;
  for (const auto& a : b.Doc.value("artifacts", nlohmann::json::array())) {
    made.push_back(fmt::format("{} {} {}", fs::path(a.value("path", "")).filename().string(),
                               a.value("format", ""), a.value("virtual_size", std::int64_t{0})));
  }
  return made;
}

std::vector<std::string> times(std::size_t n, const std::string& what) {
  return std::vector<std::string>(n, what);
}

// Per stage, "cached" or "ran" as `expected`, in the JSON result (valid by the schema) and in the
// stage lines alike.
void expectStages(const Build& b, const std::vector<std::string>& expected) {
  EXPECT_EQ(b.Documented, expected) << "stage_results[i].cache";
  EXPECT_EQ(b.Shown, expected) << "the [i/n] stage lines";
  test::ExpectValidResult(b.Document);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// `text` with each `from` replaced by its `to`; each must be there exactly once.
std::optional<std::string> edited(std::string text,
                                  const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
      return std::nullopt;
    text.replace(at, from.size(), to);
  }
  return text;
}

// Stops `top` and everything below it, then kills them all with SIGKILL: the build ends at
// once, and no child of it lives on to finish or tidy up what it was writing.
void killTree(pid_t top) {
  std::set<pid_t> stopped;
  for (bool more = true; more;) {
    more = false;
    std::vector<pid_t> all = {top};
    for (const auto& line : test::DescendantsOf(top)) all.push_back(std::stoi(line));
    for (const pid_t pid : all) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        more = true;
      }
    }
  }
  for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
}

// ---- The tests' base image and builds ----------------------------------------------------

std::optional<std::string> missingPrerequisite(const fs::path& scratch) {
  if (auto why = test::OwnDebianImageUnusable()) return why;
  for (const char* program : {"ostree", "qemu-img", "sfdisk", "mkfs.ext4", "sha256sum"}) {
    if (!FindOnPath(program)) return std::string(program) + " is not installed";
  }
  if (auto why = test::LoopDevicesUnusable(scratch)) return why;
  // With APT_CACHER_NG_URL unset the sources stage probes these; nothing may leave loopback.
  for (const std::string candidate : settings::kProxyCandidates) {
    if (!candidate.empty() && candidate.rfind("http://127.", 0) != 0) {
      return "the build probes the proxy candidate " + candidate +
             ", which is not on loopback; configure it as scripts/test does";
    }
  }
  return std::nullopt;
}

test::SharedImage& suite() {
  static test::SharedImage s("vt-e2e-cache");
  return s;
}

// The Debian base image of the program's tests, imported from the shared tarball; or why the
// tests cannot run here.
void importBase(test::SharedImage& s) {
  s.Scratch = std::make_unique<test::TempDir>();
  s.Skip = missingPrerequisite(s.Scratch->path()).value_or("");
  if (!s.Skip.empty()) return;
  const std::string image = "localhost/" + s.Token + ":trixie";
  s.Images = std::make_unique<test::ImageGuard>();
  s.Images->add(image);
  s.Ref = "containers-storage:" + image;
  std::string err;
  const std::string tarball = SharedDebianBase().Tarball.string();
  if (!test::Podman({"import", "--change", "CMD [\"/bin/bash\"]", "--change", test::OwnImage(image),
                     tarball, image},
                    nullptr, &err)) {
    s.Failure = "podman import failed: " + err;
  }
}

class CacheBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { importBase(suite()); }
  static void TearDownTestSuite() { suite().release(); }

  void SetUp() override {
    if (!suite().Skip.empty()) GTEST_SKIP() << suite().Skip;
    ASSERT_EQ(suite().Failure, "");
  }

  // What a build leaves when it ends, killed or not: no container of the test's images, no
  // mount, loop device or process in its directories.
  void TearDown() override {
    if (IsSkipped()) return;
    EXPECT_THAT(test::ContainersWithImage(suite().Token), IsEmpty());
    EXPECT_THAT(test::MountsBelow(dir_.path()), IsEmpty());
    // The views' loop devices: the kernel detaches one only once nobody has it open, and the
    // programs beside this one look at every loop device now and then.
    auto loops = test::LoopsBelow(dir_.path());
    for (int i = 0; i < 100 && !loops.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      loops = test::LoopsBelow(dir_.path());
    }
    EXPECT_THAT(loops, IsEmpty());
    EXPECT_THAT(test::ProcessesWithin(dir_.path()), IsEmpty());
  }

  const std::string& mirror() const { return SharedDebianBase().Mirror; }
  static std::string token() { return suite().Token; }
  static std::string baseRef() { return suite().Ref; }

  // A recipe of four quick stages that need nothing from the archive: sources (the host's
  // archive), locale, timezone and a QEMU image.
  fs::path smallRecipe(const std::string& file, const std::string& base) const {
    const fs::path recipe = dir_ / file;
    test::Write(recipe, "name: small\nbase-image: " + base +
                            "\nstages:\n"
                            "  - type: org.osbuild.debian.sources\n"
                            "    options:\n"
                            "      mirror: \"" +
                            mirror() +
                            "\"\n"
                            "      components: [main]\n"
                            "  - type: org.osbuild.debian.locale\n"
                            "    options:\n"
                            "      language: en_US.UTF-8\n"
                            "  - type: org.osbuild.debian.timezone\n"
                            "    options:\n"
                            "      timezone: Europe/Berlin\n"
                            "  - type: org.osbuild.qemu\n"
                            "    options:\n"
                            "      formats: [raw]\n"
                            "      size: 64M\n"
                            "      filename: small\n"
                            "output:\n  formats: [raw]\n  size: 2G\n");
    return recipe;
  }

  // The every-stage example recipe on the test's base image, with the host's archive as the
  // sources stage's mirror, and `more` edits.
  fs::path everyStageRecipe(const std::string& file,
                            std::vector<std::pair<std::string, std::string>> more = {}) const {
    const std::string text =
        test::Slurp(fs::path(VANTREL_SOURCE_DIR) / "recipes/debian-everything.yml").value_or("");
    const std::string components = "      components: [main]\n";
    more.insert(more.begin(), {{"base-image: containers-storage:localhost/vantrel-base:trixie\n",
                                "base-image: " + baseRef() + "\n"},
                               {components, components + "      mirror: \"" + mirror() + "\"\n"}});
    const auto adapted = edited(text, more);
    if (!adapted) return {};
    const fs::path recipe = dir_ / file;
    test::Write(recipe, *adapted);
    return recipe;
  }

  // vantrel with the cache on (the test environment turns it off) and no proxy named.
  test::ProgramOptions options() const {
    test::ProgramOptions o;
    o.Cwd = dir_.path();
    o.Env["APT_CACHER_NG_URL"] = std::nullopt;
    o.Env["VANTREL_NO_CACHE"] = std::nullopt;
    return o;
  }

  static std::vector<std::string> buildArgs(const fs::path& recipe, const fs::path& work,
                                            const fs::path& cache,
                                            const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {VANTREL_BINARY, "build",       "--json",      "--work-dir",
                                     work.string(),  "--cache-dir", cache.string()};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(recipe.string());
    return args;
  }

  Build build(const fs::path& recipe, const fs::path& work, const fs::path& cache,
              const std::vector<std::string>& more = {}) const {
    return parsed(test::RunProgram(buildArgs(recipe, work, cache, more), options()));
  }

  std::string errorsOf(const Build& b) const {
    return test::Masked(test::Tail(b.Run.Err, 6000), mirror());
  }

  FileList filesOf(const Build& b) {
    std::string error;
    FileList files = imageFiles(b.Image, dir_ / fmt::format("view-{}", views_++), error);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(files.empty()) << b.Image;
    return files;
  }

  // Neither a directory of a process in the making nor a removed entry is left in the cache.
  static void expectNoLeftovers(const fs::path& cache) {
    EXPECT_THAT(namesIn(cache / "tmp"), IsEmpty());
    EXPECT_THAT(namesIn(cache / "trash"), IsEmpty());
  }

  test::TempDir dir_;
  // Destroyed first: nothing the builds left is still attached when the directory goes.
  test::ContainerSweeper containers_{suite().Token};
  test::DiskSweeper disks_{dir_.path()};
  int views_ = 0;
};

// The every-stage recipe cold, then again (all nine stages from the cache, the same files in the
// image), then with only its last stage changed (only that one runs). One cold build serves all
// three: it takes the archive's packages, which the others must not need.
TEST_F(CacheBuild, EveryStageRecipeColdThenWarmThenWithItsLastStageChanged) {
  const fs::path recipe = everyStageRecipe("debian-everything.yml");
  ASSERT_FALSE(recipe.empty()) << "the example recipe no longer has the expected lines";
  const fs::path cache = dir_ / "cache";

  const Build cold = build(recipe, dir_ / "cold", cache);
  ASSERT_EQ(cold.Run.ExitCode, 0) << errorsOf(cold);
  expectStages(cold, times(9, "ran"));
  EXPECT_THAT(cold.Run.Err, HasSubstr(kBaseStored));
  EXPECT_THAT(cold.Run.Err, HasSubstr("Setting up less"));
  // The base tree, one checkpoint per stage and the final images.
  const std::vector<std::string> entries = namesIn(cache / "entries");
  EXPECT_EQ(entries.size(), 11u);
  expectNoLeftovers(cache);
  const FileList coldFiles = filesOf(cold);
  const auto commit = [](const fs::path& work) {
    return test::RunProgram(
        {"ostree", "rev-parse", "--repo", (work / "vantrel-repo").string(), kBranch});
  };
  const auto coldCommit = commit(dir_ / "cold");
  ASSERT_EQ(coldCommit.ExitCode, 0) << coldCommit.Err;

  // In a work directory of its own: nothing of the cold build's work directory helps it.
  const Build warm = build(recipe, dir_ / "warm", cache);
  ASSERT_EQ(warm.Run.ExitCode, 0) << errorsOf(warm);
  expectStages(warm, times(9, "cached"));
  EXPECT_THAT(warm.Run.Err, HasSubstr(kBaseTaken));
  EXPECT_THAT(warm.Run.Err, Not(HasSubstr("Setting up less"))) << "apt ran again";
  EXPECT_EQ(namesIn(cache / "entries"), entries) << "the warm build stored something";
  expectNoLeftovers(cache);
  EXPECT_THAT(differences(coldFiles, filesOf(warm)), IsEmpty());
  // The OSTree repository and the QEMU stage's images came back from the checkpoints.
  EXPECT_EQ(commit(dir_ / "warm").Out, coldCommit.Out);
  EXPECT_EQ(artifactsOf(warm), artifactsOf(cold));
  EXPECT_EQ(artifactsOf(warm).size(), 8u);

  const fs::path changed =
      everyStageRecipe("debian-everything-2g.yml", {{"      size: 1G\n", "      size: 2G\n"}});
  ASSERT_FALSE(changed.empty()) << "the example recipe's QEMU stage no longer has size 1G";
  const Build last = build(changed, dir_ / "changed", cache);
  ASSERT_EQ(last.Run.ExitCode, 0) << errorsOf(last);
  std::vector<std::string> expected = times(8, "cached");
  expected.push_back("ran");
  expectStages(last, expected);
  // The changed stage's checkpoint and the final images of its tree.
  EXPECT_EQ(namesIn(cache / "entries").size(), 13u);
  expectNoLeftovers(cache);
  EXPECT_THAT(artifactsOf(last), Contains("debian-everything.qcow2 qcow2 2147483648"));
  EXPECT_THAT(artifactsOf(last), Contains("debian-everything.img raw 5368709120"));
  EXPECT_THAT(differences(coldFiles, filesOf(last)), IsEmpty());
}

// A base image made again with one file changed has another digest: nothing of the old one's
// checkpoints fits it. The old image under a second name is still the same image.
TEST_F(CacheBuild, ChangedBaseImageMissesFromTheFirstStage) {
  const fs::path cache = dir_ / "cache";
  const Build first = build(smallRecipe("small.yml", baseRef()), dir_ / "first", cache);
  ASSERT_EQ(first.Run.ExitCode, 0) << errorsOf(first);
  expectStages(first, times(4, "ran"));

  test::ImageGuard images;
  const std::string changedImage = "localhost/" + token() + ":changed";
  // With the run's own name: no other run's image can be the same.
  const std::string issue = "Debian GNU/Linux, made again by " + token() + " \\n \\l\n\n";
  ASSERT_EQ(
      test::MakeDebianImage(dir_ / "scratch", changedImage, images,
                            [&](const fs::path& root) { test::Write(root / "etc/issue", issue); }),
      "");
  const Build changed = build(smallRecipe("changed.yml", "containers-storage:" + changedImage),
                              dir_ / "changed", cache);
  ASSERT_EQ(changed.Run.ExitCode, 0) << errorsOf(changed);
  expectStages(changed, times(4, "ran"));
  EXPECT_THAT(changed.Run.Err, HasSubstr(kBaseStored));
  EXPECT_EQ(namesIn(cache / "entries").size(), 12u);
  const FileList changedFiles = filesOf(changed);
  const FileList firstFiles = filesOf(first);
  {
    const test::PartitionView view(changed.Image, kPartitionStart, dir_ / "issue");
    ASSERT_TRUE(view.mounted()) << view.error();
    EXPECT_EQ(test::Slurp(view / "etc/issue"), issue);
  }
  // The changed file is the one difference between the two images.
  const auto differ = differences(firstFiles, changedFiles);
  ASSERT_EQ(differ.size(), 1u) << ::testing::PrintToString(differ);
  EXPECT_TRUE(differ[0].starts_with("etc/issue: ")) << differ[0];

  const std::string retagged = "localhost/" + token() + ":retagged";
  images.add(retagged);
  ASSERT_TRUE(
      test::Podman({"tag", baseRef().substr(std::string("containers-storage:").size()), retagged}));
  const Build again =
      build(smallRecipe("retagged.yml", "containers-storage:" + retagged), dir_ / "again", cache);
  ASSERT_EQ(again.Run.ExitCode, 0) << errorsOf(again);
  expectStages(again, times(4, "cached"));
  EXPECT_THAT(differences(firstFiles, filesOf(again)), IsEmpty());
  expectNoLeftovers(cache);
}

// Two builds started together on an empty cache both store the base tree and the checkpoints
// under the same keys; one of each is kept, and both builds make the same image.
TEST_F(CacheBuild, TwoBuildsAtOnceOnOneCache) {
  const fs::path cache = dir_ / "cache";
  const fs::path recipe = smallRecipe("small.yml", baseRef());
  test::SpawnedProgram a(buildArgs(recipe, dir_ / "a", cache), options());
  test::SpawnedProgram b(buildArgs(recipe, dir_ / "b", cache), options());
  const Build first = parsed(a.wait());
  const Build second = parsed(b.wait());
  ASSERT_EQ(first.Run.ExitCode, 0) << errorsOf(first);
  ASSERT_EQ(second.Run.ExitCode, 0) << errorsOf(second);
  // Both looked before either had stored: they ran side by side, not one after the other.
  EXPECT_THAT(first.Run.Err, HasSubstr(kBaseStored));
  EXPECT_THAT(second.Run.Err, HasSubstr(kBaseStored));
  for (const Build* done : {&first, &second}) {
    EXPECT_EQ(done->Documented.size(), 4u);
    EXPECT_EQ(done->Shown, done->Documented);
  }
  // The base tree, four checkpoints and the final images, each once.
  EXPECT_EQ(namesIn(cache / "entries").size(), 6u);
  expectNoLeftovers(cache);
  EXPECT_THAT(differences(filesOf(first), filesOf(second)), IsEmpty());

  const Build third = build(recipe, dir_ / "c", cache);
  ASSERT_EQ(third.Run.ExitCode, 0) << errorsOf(third);
  expectStages(third, times(4, "cached"));
}

// A build killed with SIGKILL while it stores leaves a part of an entry in the cache's tmp/.
// The next build neither takes it nor stumbles over it: it stores that part again, and its
// sweep removes what the dead build left.
struct KillMoment {
  std::string What;
  std::vector<std::string> Children;  // the kill comes while one of these runs below vantrel
  std::size_t StoredBefore;           // entries the build had stored by then
  bool LeavesMount;                   // its tree stays mounted, so tmp/ is kept at the next start
  std::vector<std::string> Next;      // what the next build does with the stages
};

void PrintTo(const KillMoment& m, std::ostream* out) { *out << m.What; }

class KilledWhileStoring : public CacheBuild, public ::testing::WithParamInterface<KillMoment> {};

TEST_P(KilledWhileStoring, NextBuildStoresAgainAndSweepsTheRest) {
  const KillMoment& moment = GetParam();
  const fs::path cache = dir_ / "cache";
  const fs::path work = dir_ / "work";
  const fs::path recipe = smallRecipe("small.yml", baseRef());
  pid_t dead = 0;
  {
    test::SpawnedProgram killed(buildArgs(recipe, work, cache), options());
    ASSERT_GT(killed.pid(), 0);
    dead = killed.pid();
    const std::string seen =
        test::WaitForDescendant(killed.pid(), moment.Children, std::chrono::seconds(300));
    ASSERT_NE(seen, "") << "none of the children ran: " << test::Tail(killed.wait().Err);
    killTree(killed.pid());
    const auto r = killed.wait();
    ASSERT_EQ(r.ExitCode, -1) << "the build ended before the kill: " << test::Tail(r.Err);
  }
  // The store was under way: the part is in tmp/, nothing of it among the entries.
  ASSERT_EQ(namesIn(cache / "entries").size(), moment.StoredBefore)
      << "the kill came too late or too early";
  const auto ofTheDead = [&] {
    std::vector<std::string> left;
    for (const std::string& name : namesIn(cache / "tmp")) {
      if (name.starts_with(std::to_string(dead) + "-")) left.push_back(name);
    }
    return left;
  };
  ASSERT_THAT(ofTheDead(), Not(IsEmpty()));
  EXPECT_EQ(test::MountsBelow(work).empty(), !moment.LeavesMount);
  // Containers of the dead build's extraction: nobody is left to remove them.
  { test::ContainerSweeper{token()}; }

  // In the same work directory, as one starts a build again after it was killed.
  const Build next = build(recipe, work, cache);
  ASSERT_EQ(next.Run.ExitCode, 0) << errorsOf(next);
  expectStages(next, moment.Next);
  EXPECT_THAT(next.Run.Err, HasSubstr(moment.StoredBefore == 0 ? kBaseStored : kBaseTaken));
  EXPECT_THAT(ofTheDead(), IsEmpty());
  expectNoLeftovers(cache);
  EXPECT_EQ(namesIn(cache / "entries").size(), 6u);

  // The image holds the whole base tree and the locale that the killed stage did not finish.
  const FileList files = filesOf(next);
  const auto listed = test::RunProgram({"tar", "-tf", SharedDebianBase().Tarball.string()});
  ASSERT_EQ(listed.ExitCode, 0) << listed.Err;
  std::istringstream names(listed.Out);
  std::vector<std::string> missing;
  for (std::string name; std::getline(names, name);) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.ends_with("/")) name.pop_back();
    if (!name.empty() && name != "." && files.count(name) == 0) missing.push_back(name);
  }
  EXPECT_THAT(missing, IsEmpty());
  const auto archive = files.find("usr/lib/locale/locale-archive");
  ASSERT_NE(archive, files.end());
  EXPECT_THAT(archive->second, Not(HasSubstr("size=0 ")));
}

INSTANTIATE_TEST_SUITE_P(
    AtEachStore, KilledWhileStoring,
    ::testing::Values(
        // The base tree is unpacked straight into the cache's tmp/.
        KillMoment{"WhileTheBaseTreeIsUnpacked", {"tar"}, 0, false, times(4, "ran")},
        // The locale stage writes into its layer, which becomes its checkpoint; the tree is an
        // overlay mount that the dead build leaves mounted.
        KillMoment{"WhileAStageFillsItsLayer",
                   {"locale-gen", "localedef"},
                   2,
                   true,
                   {"cached", "ran", "ran", "ran"}}),
    [](const ::testing::TestParamInfo<KillMoment>& info) { return info.param.What; });

// --cache-to pushes every entry of a build to a registry; a build on another machine (here: an
// empty cache directory) with --cache-from takes them all from there.
TEST_F(CacheBuild, RegistryCarriesTheCheckpointsToAnEmptyCache) {
  const test::TempDir registryDir;
  test::LocalRegistry registry(registryDir.path());
  if (!registry.error().empty()) GTEST_SKIP() << registry.error();
  // Marks the registry insecure for podman, in this process and so in vantrel's.
  const test::ScopedEnv conf("CONTAINERS_REGISTRIES_CONF", registry.registriesConf().string());
  const std::string repository = registry.address() + "/" + token() + "/cache";
  const fs::path recipe = smallRecipe("small.yml", baseRef());

  const Build pushed = build(recipe, dir_ / "a", dir_ / "cache-a", {"--cache-to", repository});
  ASSERT_EQ(pushed.Run.ExitCode, 0) << errorsOf(pushed);
  expectStages(pushed, times(4, "ran"));
  const std::vector<std::string> keys = namesIn(dir_ / "cache-a" / "entries");
  ASSERT_EQ(keys.size(), 6u);
  test::ImageGuard images;  // whatever of the entries' images the runs left in podman
  for (const std::string& key : keys) images.add(repository + ":" + key);
  const auto tags = test::RunProgram(
      {"curl", "-sf", "http://" + registry.address() + "/v2/" + token() + "/cache/tags/list"});
  ASSERT_EQ(tags.ExitCode, 0) << tags.Err;
  auto listed =
      nlohmann::json::parse(tags.Out, nullptr, false).value("tags", std::vector<std::string>{});
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, keys) << "the registry has other tags than the cache's entries";
  expectNoLeftovers(dir_ / "cache-a");

  const Build pulled = build(recipe, dir_ / "b", dir_ / "cache-b", {"--cache-from", repository});
  ASSERT_EQ(pulled.Run.ExitCode, 0) << errorsOf(pulled);
  expectStages(pulled, times(4, "cached"));
  // The base tree, four checkpoints and the final images.
  EXPECT_EQ(occurrences(pulled.Run.Err, "pulled from " + repository), 6u);
  EXPECT_THAT(pulled.Run.Err, HasSubstr("Final image taken from the cache"));
  EXPECT_THAT(pulled.Run.Err, Not(HasSubstr(kBaseStored)));
  EXPECT_EQ(namesIn(dir_ / "cache-b" / "entries"), keys);
  expectNoLeftovers(dir_ / "cache-b");
  EXPECT_THAT(differences(filesOf(pushed), filesOf(pulled)), IsEmpty());
  // The stage directories and the QEMU stage's image came with the entries.
  EXPECT_EQ(test::Slurp(dir_ / "b/stages/01-org.osbuild.debian.locale/locale-completed"),
            "locale stage completed");
  EXPECT_EQ(artifactsOf(pulled), artifactsOf(pushed));
  EXPECT_THAT(artifactsOf(pulled), Contains("small.raw raw 67108864"));
}

// The kernel takes an overlay mount's options in one page. Below a cache directory whose path
// is a thousand characters long, two layers fill it: the build merges the bottom ones into one
// layer of its own as it goes, and the checkpoints it stores still serve the next build.
TEST_F(CacheBuild, AStackTooDeepForOneMountIsMergedFromTheBottom) {
  fs::path cache = dir_.path();
  for (int i = 0; i < 5; ++i) cache /= std::string(200, static_cast<char>('a' + i));
  const fs::path recipe = dir_ / "deep.yml";
  std::string text = "name: deep\nbase-image: " + baseRef() + "\nstages:\n";
  const std::vector<std::string> zones = {"Europe/Berlin", "Europe/Paris", "Europe/Rome"};
  for (const std::string& zone : zones) {
    text += "  - type: org.osbuild.debian.timezone\n    options:\n      timezone: " + zone + "\n";
  }
  test::Write(recipe, text + "output:\n  formats: [raw]\n  size: 2G\n");

  const Build cold = build(recipe, dir_ / "cold", cache);
  ASSERT_EQ(cold.Run.ExitCode, 0) << errorsOf(cold);
  expectStages(cold, times(zones.size(), "ran"));
  EXPECT_THAT(cold.Run.Err, HasSubstr("layers merged into one, too many for one mount"));
  const Build warm = build(recipe, dir_ / "warm", cache);
  ASSERT_EQ(warm.Run.ExitCode, 0) << errorsOf(warm);
  expectStages(warm, times(zones.size(), "cached"));

  EXPECT_THAT(differences(filesOf(cold), filesOf(warm)), IsEmpty());
  // The last stage's zone won, so every layer above the merged ones was in the mount.
  const test::PartitionView view(cold.Image, kPartitionStart, dir_ / "view-zone");
  ASSERT_TRUE(view.mounted()) << view.error();
  EXPECT_EQ(test::Slurp(view / "etc/timezone"), "Europe/Rome\n");
  expectNoLeftovers(cache);
}

// A cache that another user could change is refused before anything is pulled or extracted.
// The base image does not even exist: a build that went on would fail on it instead.
struct Untrusted {
  std::string What;
  std::string Why;                                // the end of the refusal
  std::function<fs::path(const fs::path&)> Make;  // makes the cache directory below a directory
};

void PrintTo(const Untrusted& u, std::ostream* out) { *out << u.What; }

class UntrustedCache : public ::testing::TestWithParam<Untrusted> {};

TEST_P(UntrustedCache, IsRefusedBeforeTheBuildStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  const Untrusted& u = GetParam();
  const test::TempDir dir;
  const fs::path cache = u.Make(dir.path());
  const std::string why = std::regex_replace(u.Why, std::regex("<top>"), dir.path().string());
  const fs::path recipe = dir / "small.yml";
  test::Write(recipe,
              "name: small\nbase-image: containers-storage:localhost/vt-e2e-cache-absent:none\n"
              "stages:\n  - type: org.osbuild.debian.timezone\n    options: {}\n"
              "output:\n  formats: [raw]\n");
  test::ProgramOptions options;
  options.Env["VANTREL_NO_CACHE"] = std::nullopt;
  const auto r = test::RunProgram({VANTREL_BINARY, "build", "--work-dir", (dir / "work").string(),
                                   "--cache-dir", cache.string(), recipe.string()},
                                  options);

  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  const std::string error = r.Err.substr(std::min(r.Err.rfind("Error: "), r.Err.size()));
  EXPECT_EQ(error, "Error: build failed: failed to open the cache: refusing cache directory " +
                       cache.string() + ": " + why + "\n");
  EXPECT_THAT(r.Err, Not(HasSubstr("Pulling image")));
  EXPECT_FALSE(fs::exists(dir / "work/rootfs"));
  // Nothing was made in it either.
  EXPECT_FALSE(fs::exists(fs::path(cache) / "entries"));
  EXPECT_FALSE(fs::exists(fs::canonical(cache) / "entries"));
}

fs::path madeWith(const fs::path& path, fs::perms mode, uid_t owner) {
  fs::create_directories(path);
  fs::permissions(path, mode);
  EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
  return path;
}

constexpr uid_t kNobody = 65534;

INSTANTIATE_TEST_SUITE_P(
    EachWay, UntrustedCache,
    ::testing::Values(
        Untrusted{"OwnedByAnotherUser",
                  "it is owned by uid 65534, not by the invoking user (uid 0)",
                  [](const fs::path& top) {
                    return madeWith(top / "cache", fs::perms::owner_all, kNobody);
                  }},
        Untrusted{"WritableByItsGroup", "it is writable by others (mode 770)",
                  [](const fs::path& top) {
                    return madeWith(top / "cache", fs::perms::owner_all | fs::perms::group_all, 0);
                  }},
        Untrusted{"WritableByEveryone", "it is writable by others (mode 703)",
                  [](const fs::path& top) {
                    return madeWith(
                        top / "cache",
                        fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, 0);
                  }},
        Untrusted{"BelowADirectoryOfAnotherUser", "<top>/theirs above it is owned by uid 65534",
                  [](const fs::path& top) {
                    madeWith(top / "theirs",
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                             kNobody);
                    return madeWith(top / "theirs/cache", fs::perms::owner_all, 0);
                  }},
        Untrusted{"ALinkToADirectory", "it is not a directory",
                  [](const fs::path& top) {
                    madeWith(top / "real", fs::perms::owner_all, 0);
                    fs::create_directory_symlink(top / "real", top / "cache");
                    return top / "cache";
                  }}),
    [](const ::testing::TestParamInfo<Untrusted>& info) { return info.param.What; });

}  // namespace
}  // namespace vantrel
