// The whole program, the way a user runs it: the built vantrel builds the every-stage example
// recipe from a Debian trixie base image with the real host programs (podman, sudo, chroot,
// apt-get against the host's Debian archive, locale-gen, the account tools, ostree, qemu-img,
// mkfs.ext4, debugfs, e2fsck). Then the results are taken apart: the JSON
// document, the files of the disk image, the QEMU images, the OSTree commit, and what is left on
// the host (nothing). Traffic goes only to the host's Debian archive and to loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "base/build_settings.hpp"
#include "base/host.hpp"
#include "base/text.hpp"
#include "bootfiles/boot_files.hpp"
#include "support/cache_proxy.hpp"
#include "support/debian_base.hpp"
#include "support/disk_support.hpp"
#include "support/ordinary_user.hpp"
#include "support/podman_support.hpp"
#include "support/result_schema.hpp"
#include "support/test_support.hpp"
#include "support/tree_listing.hpp"

namespace vantrel {
namespace {
namespace fs = std::filesystem;
using test::SharedDebianBase;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kPartitionStart = 1048576;
constexpr const char* kBranch = "debian/trixie/x86_64";

// Where a proxy URL points: the text between "://" and the port or path.
std::string hostOf(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return "";
  const std::string rest = url.substr(start + 3);
  if (rest.rfind('[', 0) == 0) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find_first_of(":/"));
}

// The sources stage probes the proxy candidates that the build was configured with whenever
// APT_CACHER_NG_URL is unset; a test must never send that probe beyond loopback.
std::optional<std::string> proxyCandidateBeyondLoopback() {
  for (const std::string candidate : settings::kProxyCandidates) {
    if (candidate.empty()) continue;
    const std::string host = hostOf(candidate);
    if (host.rfind("127.", 0) != 0 && host != "localhost" && host != "[::1]") {
      return "this build probes the proxy candidate " + candidate +
             ", which is not on loopback; configure it as scripts/test does";
    }
  }
  return std::nullopt;
}

std::optional<std::string> missingPrerequisite(const fs::path& scratch) {
  if (auto why = test::PodmanUnusable()) return why;
  if (!SharedDebianBase().Skip.empty()) return SharedDebianBase().Skip;
  if (auto why = test::MarkedDebianUnusable()) return why;
  for (const char* program :
       {"ostree", "qemu-img", "sfdisk", "mkfs.ext4", "debugfs", "e2fsck", "perl"}) {
    if (!FindOnPath(program)) return std::string(program) + " is not installed";
  }
  if (auto why = test::LoopDevicesUnusable(scratch)) return why;
  return proxyCandidateBeyondLoopback();
}

// The parts of `text` between the separators; an empty text has one empty part.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text + separator);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// The fields of the line for `name` in an account database (passwd, group, shadow).
std::vector<std::string> fieldsOf(const fs::path& database, const std::string& name) {
  std::istringstream lines(test::Slurp(database).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + ":", 0) == 0) return splitAt(line, ':');
  }
  return {};
}

// How one podman runs: root's, or an ordinary account's own.
using Podman = std::function<bool(const std::vector<std::string>&, std::string*, std::string*)>;

// The entries of `ref` as podman exports it, through a container made for that in `scratch`.
test::TreeListing exportedListing(const Podman& podman, const std::string& ref,
                                  const std::string& container, const fs::path& scratch,
                                  std::string& error) {
  const fs::path tar = scratch / "exported.tar";
  std::string err;
  if (!podman({"create", "--name", container, ref}, nullptr, &err) ||
      !podman({"export", "-o", tar.string(), container}, nullptr, &err)) {
    error = "podman could not export " + ref + ": " + err;
  }
  (void)podman({"rm", "-f", container}, nullptr, nullptr);
  test::TreeListing listing;
  if (error.empty()) listing = test::ListTar(tar, error);
  std::error_code ec;
  fs::remove(tar, ec);
  return listing;
}

// The base images, imported once for the whole program: the demo's (scripts/base-image), and
// the Debian base with the hard parts of an exact tree, with the listing of its export.
struct Suite : test::SharedImage {
  Suite() : SharedImage("vt-e2e-build") {}
  fs::path MarkedTarball;
  std::string MarkedRef;
  test::TreeListing MarkedListing;
};

Suite& suite() {
  static Suite s;
  return s;
}

// Entries of the base image that the every-stage recipe changes on purpose, and what does.
struct RecipeChange {
  const char* Path;
  const char* By;
};
constexpr RecipeChange kRecipeChanges[] = {
    {"etc/localtime", "the timezone stage links it to Europe/Berlin"},
    {"etc/alternatives/pager", "the apt stage installs less, which takes the pager over"},
    {"etc/alternatives/pager.1.gz", "the same, for its manual page"},
    {"etc/passwd-", "the users stage: useradd's backup of passwd gets the mode of passwd"},
    {"tmp", "extraction opens it up (1777)"},
    {"var/tmp", "extraction opens it up (1777)"},
};

class WholeBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Suite& s = suite();
    s.Scratch = std::make_unique<test::TempDir>();
    if (auto why = missingPrerequisite(s.Scratch->path())) {
      s.Skip = *why;
      return;
    }
    s.Images = std::make_unique<test::ImageGuard>();
    s.Images->add(imageName());
    s.Ref = "containers-storage:" + imageName();
    // The script the demo uses, on the tarball that the other real-component tests share.
    test::ProgramOptions options;
    options.Env["VANTREL_CACHE_DIR"] = VANTREL_TEST_CACHE_DIR;
    const auto made = test::RunProgram(
        {std::string(VANTREL_SOURCE_DIR) + "/scripts/base-image", imageName()}, options);
    if (made.ExitCode != 0 || made.Out != s.Ref + "\n") {
      s.Failure = "scripts/base-image: exit " + std::to_string(made.ExitCode) + ", output " +
                  made.Out + test::Masked(test::Tail(made.Err), SharedDebianBase().Mirror);
      return;
    }
    s.MarkedTarball = test::MarkedDebianTarball(s.Failure);
    if (!s.Failure.empty()) return;
    const std::string marked = "localhost/" + s.Token + ":marked";
    s.Failure = test::ImportTarball(s.MarkedTarball, marked, *s.Images,
                                    {"CMD [\"/bin/bash\"]", test::OwnImage(marked)});
    if (!s.Failure.empty()) return;
    s.MarkedRef = "containers-storage:" + marked;
    s.MarkedListing =
        exportedListing([](const auto& args, std::string* out,
                           std::string* err) { return test::Podman(args, out, err); },
                        s.MarkedRef, s.Token + "-listing", s.Scratch->path(), s.Failure);
  }

  static void TearDownTestSuite() { suite().release(); }

  void SetUp() override {
    if (!suite().Skip.empty()) GTEST_SKIP() << suite().Skip;
    ASSERT_EQ(suite().Failure, "");
  }

  const std::string& mirror() const { return SharedDebianBase().Mirror; }
  static std::string imageName() { return "localhost/" + suite().Token + ":trixie"; }
  std::string localRef() const { return suite().Ref; }
  // Where a test's build keeps its files: the test's directory, or an account's own.
  fs::path top() const { return top_.empty() ? dir_.path() : top_; }
  fs::path work() const { return top() / "work"; }
  fs::path copy() const { return top() / "x.img"; }
  fs::path workImage(const std::string& recipe) const {
    return work() / "output" / (recipe + ".img");
  }

  // The every-stage example recipe as a user would adapt it: another base image, and the
  // host's archive as the sources stage's mirror.
  fs::path everyStageRecipe(const std::string& baseImage) const {
    std::string text =
        test::Slurp(fs::path(VANTREL_SOURCE_DIR) / "recipes/debian-everything.yml").value_or("");
    const std::string base = "base-image: containers-storage:localhost/vantrel-base:trixie\n";
    const std::string components = "      components: [main]\n";
    const auto at = text.find(base);
    const auto sources = text.find(components);
    if (at == std::string::npos || sources == std::string::npos) return {};
    text.insert(sources + components.size(), "      mirror: \"" + mirror() + "\"\n");
    text.replace(at, base.size(), "base-image: " + baseImage + "\n");
    const fs::path recipe = top() / "debian-everything.yml";
    test::Write(recipe, text);
    return recipe;
  }

  // A recipe `name` of two stages on the local base image, making a raw image: sources (the
  // host's archive, component main, then the option lines `sources`) and apt (the option lines
  // `apt`).
  fs::path sourcesAndAptRecipe(const std::string& name, const std::string& sources,
                               const std::string& apt) const {
    const fs::path recipe = top() / (name + ".yml");
    test::Write(recipe, "name: " + name + "\nbase-image: " + localRef() +
                            "\nstages:\n"
                            "  - type: org.osbuild.debian.sources\n"
                            "    options:\n"
                            "      mirror: \"" +
                            mirror() +
                            "\"\n"
                            "      components: [main]\n" +
                            sources +
                            "  - type: org.osbuild.debian.apt\n"
                            "    options:\n" +
                            apt + "output:\n  formats: [raw]\n");
    return recipe;
  }

  // vantrel as a user starts it, without a proxy named in its environment. As root it must
  // never need sudo: the `sudo` found first on PATH only records that it was asked and fails,
  // so that any use of it fails the build and the test.
  test::ProgramResult vantrel(std::vector<std::string> args) const {
    args.insert(args.begin(), VANTREL_BINARY);
    test::ProgramOptions options;
    options.Cwd = dir_.path();
    options.Env["APT_CACHER_NG_URL"] = std::nullopt;
    const fs::path noSudo = dir_ / "no-sudo";
    const fs::path asked = dir_ / "sudo-was-asked";
    if (::geteuid() == 0) {
      test::WriteStub(noSudo, "sudo", "echo \"$*\" >> " + asked.string() + "\nexit 1");
      options.Env["PATH"] = test::PathWith(noSudo);
    }
    auto r = test::RunProgram(args, options);
    EXPECT_EQ(test::Slurp(asked), std::nullopt) << "vantrel ran sudo as root";
    return r;
  }
  // vantrel as the account starts it: in its login environment, where nothing names a proxy,
  // with root rights through its sudo.
  test::ProgramResult vantrelAs(const test::OrdinaryUser& user,
                                std::vector<std::string> args) const {
    args.insert(args.begin(), VANTREL_BINARY);
    return user.run(args);
  }
  // The end of a child's standard error, for a failure message.
  std::string errorsOf(const test::ProgramResult& r) const {
    return test::Masked(test::Tail(r.Err), mirror());
  }

  // The --json --quiet run: one JSON document on standard output and nothing else.
  void expectDocument(const test::ProgramResult& r, const std::string& baseImage) const {
    // Not const: a missing member then reads as null and fails its check, where the const
    // look-up would abort the whole program and hide vantrel's own words.
    auto doc = nlohmann::json::parse(r.Out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not one JSON document: " << test::Masked(r.Out, mirror());
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(r.Out.front(), '{');
    EXPECT_EQ(r.Out.substr(r.Out.size() - 2), "}\n");
    EXPECT_EQ(doc.value("success", false), true);
    EXPECT_EQ(doc.value("exit_code", -1), 0);
    EXPECT_EQ(doc.value("stages", 0), 9);
    EXPECT_EQ(doc.value("recipe", ""), "debian-everything");
    EXPECT_EQ(doc.value("base_image", ""), baseImage);
    EXPECT_EQ(doc.value("image_path", ""), workImage("debian-everything").string());
    EXPECT_EQ(doc.value("output_file", ""), copy().string());
    EXPECT_EQ(doc.value("work_directory", ""), work().string());
    EXPECT_EQ(doc.value("output_formats", nlohmann::json()),
              nlohmann::json({"raw", "qcow2", "vmdk", "vdi"}));
    EXPECT_FALSE(doc.contains("error"));
    EXPECT_FALSE(doc.contains("failed_stage"));
    test::ExpectValidResult(r.Out);
    // Nine stages, each with how long it took.
    const std::vector<std::string> types = {
        "org.osbuild.debian.sources",     "org.osbuild.debian.apt",    "org.osbuild.debian.locale",
        "org.osbuild.debian.timezone",    "org.osbuild.debian.users",  "org.osbuild.debian.ostree",
        "org.osbuild.debian.ostree_boot", "org.osbuild.ostree_deploy", "org.osbuild.qemu"};
    const auto& stages = doc["stage_results"];
    ASSERT_EQ(stages.size(), types.size()) << stages;
    std::int64_t stageTime = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
      EXPECT_EQ(stages[i].value("index", 0u), i + 1);
      EXPECT_EQ(stages[i].value("type", ""), types[i]);
      EXPECT_EQ(stages[i].value("status", ""), "ok");
      stageTime += stages[i].value("duration_ms", std::int64_t{-1});
    }
    // Installing packages takes seconds; the whole build takes longer than its stages.
    EXPECT_GT(stages[1].value("duration_ms", 0), 1000) << stages[1];
    EXPECT_GT(doc.value("duration_ms", std::int64_t{0}), stageTime);
    // Every image file the build made, as qemu-img sees it.
    std::vector<std::string> made;
    for (const auto& artifact : doc["artifacts"]) {
      made.push_back(fmt::format("{} {} {}", artifact.value("path", ""),
                                 artifact.value("format", ""),
                                 artifact.value("virtual_size", std::int64_t{0})));
      EXPECT_GT(artifact.value("bytes_on_disk", std::int64_t{0}), 0) << artifact;
    }
    const fs::path out = work() / "output";
    // The final image in every format of the recipe, and the QEMU stage's blank images.
    EXPECT_THAT(made, ::testing::ElementsAre(
                          (out / "debian-everything.img").string() + " raw 5368709120",
                          (out / "debian-everything.img.qcow2").string() + " qcow2 5368709120",
                          (out / "debian-everything.img.vdi").string() + " vdi 5368709120",
                          (out / "debian-everything.img.vmdk").string() + " vmdk 5368709120",
                          (out / "debian-everything.qcow2").string() + " qcow2 1073741824",
                          (out / "debian-everything.raw").string() + " raw 1073741824",
                          (out / "debian-everything.vdi").string() + " vdi 1073741824",
                          (out / "debian-everything.vmdk").string() + " vmdk 1073741824"));
    // The programs' own output was passed on to standard error, not dropped; --quiet kept
    // vantrel's own info and warning lines back.
    EXPECT_THAT(r.Err, HasSubstr("Setting up less"));
    EXPECT_THAT(r.Err, Not(HasSubstr("level=info")));
    EXPECT_THAT(r.Err, Not(HasSubstr("level=warning")));
  }

  // The image holds the Debian system that the stages made, and the fixed boot files.
  void expectSystemImage(const fs::path& image) const {
    ASSERT_EQ(fs::file_size(image), 5368709120u);
    const test::PartitionView view(image, kPartitionStart, dir_ / "view");
    ASSERT_TRUE(view.mounted()) << view.error();
    EXPECT_THAT(test::Slurp(view / "etc/os-release").value_or(""),
                HasSubstr("VERSION_CODENAME=trixie\n"));
    const std::string status = test::Slurp(view / "var/lib/dpkg/status").value_or("");
    for (const std::string package : {"less", "locales", "tzdata"}) {
      EXPECT_THAT(status, HasSubstr("Package: " + package + "\nStatus: install ok installed\n"));
    }
    for (const auto& entry : fs::directory_iterator(view / "var/cache/apt/archives")) {
      EXPECT_NE(entry.path().extension(), ".deb") << "apt-get clean left " << entry.path();
    }

    EXPECT_EQ(fieldsOf(view / "etc/passwd", "debian"),
              (std::vector<std::string>{"debian", "x", "1000", "100", "Debian user", "/home/debian",
                                        "/bin/bash"}));
    for (const std::string group : {"users", "sudo"}) {
      const auto fields = fieldsOf(view / "etc/group", group);
      ASSERT_EQ(fields.size(), 4u) << group;
      EXPECT_THAT(splitAt(fields[3], ','), ::testing::Contains("debian")) << group;
    }
    // The stored hash verifies against the recipe's password (perl's crypt is crypt(3)).
    const auto shadow = fieldsOf(view / "etc/shadow", "debian");
    ASSERT_GE(shadow.size(), 2u);
    const auto check = test::RunProgram(
        {"perl", "-e", "print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? 'ok' : 'bad'",
         "change-me-on-first-login", shadow[1]});
    EXPECT_EQ(check.Out, "ok");

    EXPECT_EQ(test::Slurp(view / "etc/locale.gen"), "en_US.UTF-8 UTF-8\nde_DE.UTF-8 UTF-8\n");
    EXPECT_EQ(test::Slurp(view / "etc/default/locale"), "LANG=en_US.UTF-8\n");
    EXPECT_GT(fs::file_size(view / "usr/lib/locale/locale-archive"), 0u);
    EXPECT_EQ(test::Slurp(view / "etc/timezone"), "Europe/Berlin\n");
    EXPECT_EQ(fs::read_symlink(view / "etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_TRUE(fs::is_regular_file(view / "usr/share/zoneinfo/Europe/Berlin"));

    // Direct, even when a cache proxy answered on one of the (loopback) candidates.
    expectListIs(view / "etc/apt/sources.list", "deb " + mirror() + " trixie main\n");

    EXPECT_EQ(test::Slurp(view / "etc/fstab"), std::string(bootfiles::kFstab));
    EXPECT_EQ(test::Slurp(view / "etc/inittab"), std::string(bootfiles::kInittab));
    EXPECT_EQ(test::Slurp(view / "etc/init.d/rcS"), std::string(bootfiles::kRcS));
    EXPECT_EQ(test::Slurp(view / "boot/cmdline.txt"), std::string(bootfiles::kCmdline));
    EXPECT_EQ(fs::status(view / "etc/init.d/rcS").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // The recipe installs no kernel: the image has no boot loader and no boot partition.
    EXPECT_FALSE(fs::exists(view / "boot/ldlinux.sys"));
    EXPECT_TRUE(fs::is_directory(view / "usr/lib/ostree-boot"));
    EXPECT_EQ(test::Slurp(view / "etc/bootupd/bootupd.conf"), "{\"components\": [\"BIOS\"]}\n");
  }

  // Compared without printing either side unmasked: the host's archive is named in no log.
  void expectListIs(const fs::path& list, const std::string& expected) const {
    const std::string found = test::Slurp(list).value_or("<missing>");
    EXPECT_TRUE(found == expected) << list << " holds " << test::Masked(found, mirror())
                                   << " instead of " << test::Masked(expected, mirror());
  }

  // What the build left in its work directory besides the image.
  void expectWorkDirectory() const {
    struct Marker {
      std::string Dir, File, Text;
    };
    const std::vector<Marker> markers = {
        {"00-org.osbuild.debian.sources", "sources-completed", "sources stage completed"},
        {"01-org.osbuild.debian.apt", "apt-completed", "apt stage completed"},
        {"02-org.osbuild.debian.locale", "locale-completed", "locale stage completed"},
        {"03-org.osbuild.debian.timezone", "timezone-completed", "timezone stage completed"},
        {"04-org.osbuild.debian.users", "users-completed", "users stage completed"},
        {"05-org.osbuild.debian.ostree", "ostree-completed", "OSTree stage completed"},
        {"06-org.osbuild.debian.ostree_boot", "ostree-boot-completed",
         "OSTree boot stage completed"},
        {"07-org.osbuild.ostree_deploy", "ostree-deploy-completed",
         "OSTree deploy stage completed"},
        {"08-org.osbuild.qemu", "qemu-completed", "qemu stage completed"},
    };
    for (const auto& m : markers) {
      EXPECT_EQ(test::Slurp(work() / "stages" / m.Dir / m.File), m.Text) << m.Dir;
    }
    EXPECT_FALSE(fs::exists(work() / "container.tar"));

    struct Image {
      std::string File, Format;
      std::int64_t Size;
    };
    const std::vector<Image> images = {
        {"debian-everything.raw", "raw", 1073741824},
        {"debian-everything.qcow2", "qcow2", 1073741824},
        {"debian-everything.vmdk", "vmdk", 1073741824},
        {"debian-everything.vdi", "vdi", 1073741824},
        {"debian-everything.img", "raw", 5368709120},
        // output.formats: the final image in each further format.
        {"debian-everything.img.qcow2", "qcow2", 5368709120},
        {"debian-everything.img.vmdk", "vmdk", 5368709120},
        {"debian-everything.img.vdi", "vdi", 5368709120},
    };
    for (const auto& image : images) {
      const auto info = test::RunProgram(
          {"qemu-img", "info", "--output=json", (work() / "output" / image.File).string()});
      ASSERT_EQ(info.ExitCode, 0) << image.File << ": " << info.Err;
      const auto json = nlohmann::json::parse(info.Out, nullptr, false);
      ASSERT_TRUE(json.is_object()) << info.Out;
      EXPECT_EQ(json.value("format", ""), image.Format) << image.File;
      EXPECT_EQ(json.value("virtual-size", std::int64_t{0}), image.Size) << image.File;
    }

    // The commit holds the tree as the stages before it left it.
    const std::string repo = (work() / "vantrel-repo").string();
    const auto log = test::RunProgram({"ostree", "log", "--repo", repo, kBranch});
    ASSERT_EQ(log.ExitCode, 0) << log.Err;
    const std::string first = log.Out.substr(0, log.Out.find('\n'));
    EXPECT_EQ(first.size(), 71u) << first;
    EXPECT_EQ(first.rfind("commit ", 0), 0u) << first;
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 7), std::string::npos) << first;
    EXPECT_EQ(test::RunProgram({"ostree", "cat", "--repo", repo, kBranch, "/etc/timezone"}).Out,
              "Europe/Berlin\n");
  }

  // No container from this run's images, loop device, mount or process of the build is left.
  void expectNothingLeft(const std::set<pid_t>& childrenBefore) const {
    EXPECT_THAT(test::ContainersWithImage(suite().Token), ::testing::IsEmpty());
    for (const fs::path& place : {dir_.path(), top()}) {
      EXPECT_THAT(test::LoopsBelow(place), ::testing::IsEmpty());
      EXPECT_THAT(test::MountsBelow(place), ::testing::IsEmpty());
    }
    EXPECT_THAT(test::ProcessesWithin(dir_.path()), ::testing::IsEmpty());
    EXPECT_EQ(test::ChildrenOfThisProcess(), childrenBefore);
  }

  // Every entry of the base image (`base`, as podman exports it) reaches the final image with
  // its type, owner, group, mode, setuid and setgid bits, file capability and link target,
  // unless the recipe changes it on purpose; and the hard parts are there as the base has them.
  void expectBaseEntriesKept(const fs::path& image, const test::TreeListing& base) const {
    ASSERT_FALSE(base.empty());
    const test::PartitionView view(image, kPartitionStart, dir_ / "kept-view");
    ASSERT_TRUE(view.mounted()) << view.error();
    const test::TreeListing made = test::ListTree(view / "");
    test::TreeListing untouched = base;
    for (const RecipeChange& change : kRecipeChanges) untouched.erase(change.Path);
    EXPECT_THAT(test::TreeDifferences(untouched, made, /*extra_counts=*/false),
                ::testing::IsEmpty());

    for (const test::HardPart& part : test::HardParts()) {
      if (part.Path == "var/tmp") continue;  // opened up, below
      ASSERT_EQ(made.count(part.Path), 1u) << part.Path;
      const test::TreeEntry& entry = made.at(part.Path);
      EXPECT_EQ(entry.Type, part.Type) << part.Path;
      EXPECT_EQ(entry.Mode, part.Mode) << part.Path;
      EXPECT_EQ(entry.Uid, part.Uid) << part.Path;
      EXPECT_EQ(entry.Gid, part.Gid) << part.Path;
      EXPECT_EQ(entry.Capability.empty(), part.Capability.empty()) << part.Path;
      if (!part.Attribute.empty()) {
        char value[64] = {};
        EXPECT_EQ(::lgetxattr((view / part.Path).c_str(), "user.vantrel", value, sizeof value),
                  static_cast<ssize_t>(part.Attribute.size()))
            << part.Path;
        EXPECT_EQ(std::string(value), part.Attribute) << part.Path;
      }
    }
    const auto capped = test::RunProgram({"getcap", (view / "usr/local/bin/vt-capped").string()});
    EXPECT_THAT(capped.Out, HasSubstr("cap_net_raw=ep")) << capped.Err;
    // Debian's own: root:shadow /etc/shadow (which the users stage rewrote), setuid su.
    EXPECT_EQ(test::Describe(made.at("etc/shadow")), "f 0640 0:42 cap=0 link=");
    EXPECT_EQ(test::Describe(made.at("usr/bin/su")), "f 4755 0:0 cap=0 link=");
    EXPECT_EQ(made.at("tmp").Mode, 01777u);
    EXPECT_EQ(made.at("var/tmp").Mode, 01777u);
    // The users stage's account owns the home it made, and what useradd put into it.
    ASSERT_EQ(made.count("home/debian"), 1u);
    EXPECT_EQ(made.at("home/debian").Type, 'd');
    for (const auto& [path, entry] : made) {
      if (path.rfind("home/debian", 0) != 0) continue;
      EXPECT_EQ(std::make_pair(entry.Uid, entry.Gid), std::make_pair(uid_t{1000}, gid_t{100}))
          << path;
    }
    EXPECT_EQ(made.count("home/debian/.bashrc"), 1u);
  }

  test::TempDir dir_;
  fs::path top_;
  // Destroyed first: nothing the build left is still attached when the directory goes.
  test::ContainerSweeper containers_{suite().Token};
  test::DiskSweeper disks_{dir_.path()};
};

TEST_F(WholeBuild, EveryStageWithTheBaseImageFromALocalRegistry) {
  const test::TempDir registryDir;
  test::LocalRegistry registry(registryDir.path());
  if (!registry.error().empty()) GTEST_SKIP() << registry.error();
  // Marks the registry insecure for podman, in this process and so in vantrel's.
  const test::ScopedEnv conf("CONTAINERS_REGISTRIES_CONF", registry.registriesConf().string());
  const std::string remote = registry.address() + "/vantrel/" + suite().Token + ":trixie";
  test::ImageGuard pulled;
  pulled.add(remote);
  std::string err;
  ASSERT_TRUE(test::Podman({"push", "-q", imageName(), remote}, nullptr, &err)) << err;
  // Only the registry has the image by that name, so the build's pull must come through it.
  ASSERT_FALSE(test::Podman({"image", "exists", remote}));

  const fs::path recipe = everyStageRecipe(remote);
  ASSERT_FALSE(recipe.empty()) << "the example recipe no longer has the expected lines";
  const auto before = test::ChildrenOfThisProcess();
  const auto r = vantrel({"build", "--json", "--quiet", "--work-dir", work().string(), "--output",
                          copy().string(), recipe.string()});
  ASSERT_EQ(r.ExitCode, 0) << errorsOf(r);

  expectDocument(r, remote);
  EXPECT_TRUE(test::Podman({"image", "exists", remote}));
  expectSystemImage(copy());
  expectWorkDirectory();
  expectNothingLeft(before);
}

// As root, with sudo unusable, from the base image with the hard parts: the image keeps every
// entry of it as it is.
TEST_F(WholeBuild, EveryStageFromContainersStorageWithClean) {
  const std::string base = suite().MarkedRef;
  const fs::path recipe = everyStageRecipe(base);
  ASSERT_FALSE(recipe.empty()) << "the example recipe no longer has the expected lines";
  const auto before = test::ChildrenOfThisProcess();
  const auto r = vantrel({"build", "--json", "--quiet", "--clean", "--work-dir", work().string(),
                          "--output", copy().string(), recipe.string()});
  ASSERT_EQ(r.ExitCode, 0) << errorsOf(r);

  expectDocument(r, base);
  EXPECT_FALSE(fs::exists(work())) << "--clean left the work directory";
  expectSystemImage(copy());
  expectBaseEntriesKept(copy(), suite().MarkedListing);
  expectNothingLeft(before);
}

// Entries below `dir` (or directly in it, with `shallow`) that belong to `uid`, at most 20.
std::vector<std::string> ownedBy(const fs::path& dir, uid_t uid, bool shallow = false) {
  std::vector<std::string> found;
  std::error_code ec;
  const auto note = [&](const fs::path& p) {
    struct stat st {};
    if (found.size() < 20 && ::lstat(p.c_str(), &st) == 0 && st.st_uid == uid) {
      found.push_back(p.string());
    }
  };
  if (shallow) {
    for (const auto& e : fs::directory_iterator(dir, ec)) note(e.path());
    return found;
  }
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    note(it->path());
  }
  return found;
}

// The same build as an ordinary account of the test's own, the way a person builds images as
// themselves: root rights only through its password-less sudo, the base image in its own
// rootless podman storage. The image is the same, entry for entry, and --clean leaves nothing
// of the build: no work directory, nothing of root's, no container, mount or process.
// The account imports the base image into its own storage (root opens the tarball for it) and
// gives its reference; `listing` is the image's tree as the account's runtime exports it.
std::string importForUser(const test::OrdinaryUser& user, const std::string& tag,
                          test::TreeListing& listing) {
  const std::string image = "localhost/" + suite().Token + ":" + tag;
  test::ProgramOptions tarball;
  tarball.StdinFile = suite().MarkedTarball;
  std::string err;
  if (!user.podman({"import", "--change", "CMD [\"/bin/bash\"]", "-", image}, nullptr, &err,
                   tarball)) {
    ADD_FAILURE() << err;
    return {};
  }
  const std::string ref = "containers-storage:" + image;
  std::string failure;
  listing = exportedListing([&user](const auto& args, std::string* out,
                                    std::string* e) { return user.podman(args, out, e); },
                            ref, suite().Token + "-" + tag + "-listing", user.dir(), failure);
  EXPECT_EQ(failure, "");
  return failure.empty() ? ref : std::string();
}

// The every-stage build as an ordinary user with sudo, twice: cold, then from its cache, whose
// directory is the account's while the trees in it belong to root. `cache clear` and --clean
// then leave nothing of root's in the account's home.
TEST_F(WholeBuild, EveryStageAsAnOrdinaryUserWithSudo) {
  const test::OrdinaryUser user;
  if (!user.skip().empty()) GTEST_SKIP() << user.skip();
  ASSERT_EQ(user.failure(), "");
  // Destroyed before the account's directory goes.
  const test::DiskSweeper userDisks(user.dir());
  top_ = user.dir();

  test::TreeListing base;
  const std::string ref = importForUser(user, "own", base);
  ASSERT_NE(ref, "");
  std::string err;
  // Rootless storage holds the image as root's does, hard parts included.
  EXPECT_THAT(test::TreeDifferences(suite().MarkedListing, base), ::testing::IsEmpty());

  const fs::path recipe = everyStageRecipe(ref);
  ASSERT_FALSE(recipe.empty()) << "the example recipe no longer has the expected lines";
  ASSERT_EQ(::chown(recipe.c_str(), user.uid(), user.gid()), 0);
  const fs::path cache = user.dir() / "cache";
  const std::vector<std::string> build = {
      "build",      "--json",        "--quiet",  "--clean",       "--cache-dir",  cache.string(),
      "--work-dir", work().string(), "--output", copy().string(), recipe.string()};
  const auto caching = [](const test::ProgramResult& r) {
    std::set<std::string> seen;
    const auto doc = nlohmann::json::parse(r.Out, nullptr, false);
    for (const auto& stage : doc.value("stage_results", nlohmann::json::array())) {
      seen.insert(stage.value("cache", "none"));
    }
    return seen;
  };
  const auto before = test::ChildrenOfThisProcess();
  const auto accountsBefore = user.processes();

  const auto cold = vantrelAs(user, build);
  ASSERT_EQ(cold.ExitCode, 0) << errorsOf(cold);
  expectDocument(cold, ref);
  EXPECT_EQ(caching(cold), std::set<std::string>{"ran"});
  expectSystemImage(copy());
  expectBaseEntriesKept(copy(), base);
  EXPECT_FALSE(fs::exists(work())) << "--clean left the work directory";

  const auto warm = vantrelAs(user, build);
  ASSERT_EQ(warm.ExitCode, 0) << errorsOf(warm);
  EXPECT_EQ(caching(warm), std::set<std::string>{"cached"});
  expectSystemImage(copy());
  expectBaseEntriesKept(copy(), base);
  EXPECT_FALSE(fs::exists(work())) << "--clean left the work directory";

  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  const auto cleared = vantrelAs(user, {"cache", "clear", "--cache-dir", cache.string()});
  EXPECT_EQ(cleared.ExitCode, 0) << errorsOf(cleared);

  std::string containers;
  EXPECT_TRUE(user.podman({"ps", "--all", "--format", "{{.Names}}"}, &containers, &err)) << err;
  EXPECT_EQ(containers, "");
  EXPECT_THAT(ownedBy(user.dir(), 0), ::testing::IsEmpty()) << "root's files were left";
  for (const char* shared : {"/tmp", "/var/tmp"}) {
    auto left = ownedBy(shared, user.uid(), /*shallow=*/true);
    std::erase(left, user.dir().string());
    EXPECT_THAT(left, ::testing::IsEmpty()) << "the account's files outside its directory";
  }
  EXPECT_EQ(user.processes(), accountsBefore);
  expectNothingLeft(before);
}

// A cache proxy serves the build: apt inside the root filesystem fetches through it. The image
// (and the tree it was made from) names the repositories directly, so it can update anywhere.
TEST_F(WholeBuild, TheCacheProxyServesTheBuildButIsNotInTheImage) {
  const test::TempDir proxyDir;
  test::CacheProxy proxy(proxyDir.path());
  if (const std::string why = proxy.serve(mirror()); !why.empty()) GTEST_SKIP() << why;
  const std::uintmax_t before = proxy.cachedBytes();

  const std::string sources = "      apt_cacher_ng: \"" + proxy.url() + "\"\n" +
                              "      additional_sources:\n" + "        - \"deb " + mirror() +
                              "  trixie  contrib\"\n";
  const std::string apt = "      packages: [hello]\n      update: true\n      clean: true\n";
  const fs::path recipe = sourcesAndAptRecipe("proxied", sources, apt);
  const auto children = test::ChildrenOfThisProcess();
  const auto r = vantrel({"build", "--work-dir", work().string(), recipe.string()});
  ASSERT_EQ(r.ExitCode, 0) << errorsOf(r);
  // The package lists and the package (megabytes, unlike the readiness probe) passed it.
  EXPECT_GT(proxy.cachedBytes(), before + 1000000u) << "apt did not fetch through the proxy";

  const std::string main = "deb " + mirror() + " trixie main\n";
  const std::string contrib = "deb " + mirror() + "  trixie  contrib\n";
  expectListIs(work() / "rootfs/etc/apt/sources.list", main);
  expectListIs(work() / "rootfs/etc/apt/sources.list.d/additional-0.list", contrib);
  {
    const test::PartitionView view(workImage("proxied"), kPartitionStart, dir_ / "view");
    ASSERT_TRUE(view.mounted()) << view.error();
    EXPECT_THAT(test::Slurp(view / "var/lib/dpkg/status").value_or(""),
                HasSubstr("Package: hello\nStatus: install ok installed\n"));
    expectListIs(view / "etc/apt/sources.list", main);
    expectListIs(view / "etc/apt/sources.list.d/additional-0.list", contrib);
    const std::string proxyAddress = proxy.url().substr(std::string("http://").size());
    for (const auto& e : fs::recursive_directory_iterator(view / "etc/apt")) {
      if (!e.is_regular_file()) continue;
      EXPECT_THAT(test::Slurp(e.path()).value_or(""), Not(HasSubstr(proxyAddress))) << e.path();
    }
  }
  expectNothingLeft(children);
}

// The build stops at the apt stage, which fails at once: no package lists are fetched, so the
// name cannot be found.
class FailingStage : public WholeBuild {
 protected:
  fs::path failingRecipe() const {
    return sourcesAndAptRecipe("failing", "", "      packages: [vantrel-no-such-package]\n");
  }

  // apt's own words, at the end of the error.
  static constexpr const char* kAptFailure =
      "build failed: stage execution failed: stage 2 (org.osbuild.debian.apt) failed: apt "
      "execution failed: failed to install packages: apt-get install failed: exit status 100: ";
  static constexpr const char* kAptSays = "E: Unable to locate package vantrel-no-such-package";

  // What the failed build left and what it did not.
  void expectStoppedAtApt(const std::set<pid_t>& before) const {
    EXPECT_TRUE(fs::is_regular_file(work() / "rootfs/etc/os-release"));
    EXPECT_EQ(test::Slurp(work() / "stages/00-org.osbuild.debian.sources/sources-completed"),
              "sources stage completed");
    EXPECT_TRUE(fs::is_directory(work() / "stages/01-org.osbuild.debian.apt"));
    EXPECT_FALSE(fs::exists(work() / "stages/01-org.osbuild.debian.apt/apt-completed"));
    EXPECT_FALSE(fs::exists(workImage("failing")));
    EXPECT_FALSE(fs::exists(copy()));
    expectNothingLeft(before);
  }
};

TEST_F(FailingStage, KeepsTheWorkDirectoryEvenWithClean) {
  const auto before = test::ChildrenOfThisProcess();
  const auto r = vantrel({"build", "--clean", "--work-dir", work().string(), "--output",
                          copy().string(), failingRecipe().string()});

  EXPECT_EQ(r.ExitCode, 1);
  const std::string errorLine = r.Err.substr(r.Err.rfind("Error: ") + 7);
  EXPECT_TRUE(errorLine.starts_with(kAptFailure)) << errorsOf(r);
  EXPECT_TRUE(errorLine.ends_with(std::string(kAptSays) + "\n")) << errorsOf(r);
  // Standard output carries vantrel's lines only; apt-get's went to standard error.
  const std::string timed = std::regex_replace(r.Out, std::regex(" [0-9]+\\.[0-9]s\n"), " Ts\n");
  EXPECT_EQ(timed,
            "\u2705 Recipe loaded: failing\n"
            "\U0001F4E6 Base image: " +
                localRef() +
                "\n"
                "\U0001F527 Stages: 2\n"
                "\U0001F4E4 Output formats: [raw]\n"
                "\n\U0001F680 Starting build...\n"
                "[1/2] org.osbuild.debian.sources\n"
                "[1/2] org.osbuild.debian.sources done in Ts\n"
                "[2/2] org.osbuild.debian.apt\n"
                "[2/2] org.osbuild.debian.apt failed after Ts\n")
      << test::Masked(r.Out, mirror());
  EXPECT_THAT(r.Err, HasSubstr("Reading package lists..."));
  expectStoppedAtApt(before);
}

// The pipeline form of the same failure: one document, which names the stage and says in
// apt's own words why it failed.
TEST_F(FailingStage, JsonQuietDocumentNamesTheStageAndAptsMessage) {
  const auto before = test::ChildrenOfThisProcess();
  const auto r = vantrel({"build", "--json", "--quiet", "--work-dir", work().string(), "--output",
                          copy().string(), failingRecipe().string()});

  EXPECT_EQ(r.ExitCode, 1);
  auto doc = nlohmann::json::parse(r.Out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << "not one JSON document: " << test::Masked(r.Out, mirror());
  test::ExpectValidResult(r.Out);
  EXPECT_EQ(doc.value("success", true), false);
  EXPECT_EQ(doc.value("exit_code", 0), 1);
  EXPECT_EQ(doc["failed_stage"],
            nlohmann::json({{"index", 2}, {"type", "org.osbuild.debian.apt"}}));
  const std::string error = doc.value("error", "");
  EXPECT_TRUE(error.starts_with(kAptFailure)) << error;
  EXPECT_TRUE(error.ends_with(kAptSays)) << error;
  EXPECT_EQ(doc["stage_results"][0].value("status", ""), "ok");
  EXPECT_EQ(doc["stage_results"][1].value("status", ""), "failed");
  EXPECT_EQ(doc["artifacts"], nlohmann::json::array());
  EXPECT_THAT(r.Err, HasSubstr("Reading package lists..."));
  EXPECT_TRUE(r.Err.ends_with("Error: " + error + "\n")) << errorsOf(r);
  expectStoppedAtApt(before);
}

}  // namespace
}  // namespace vantrel
