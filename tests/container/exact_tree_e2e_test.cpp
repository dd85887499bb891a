// The root filesystem is the image's, entry for entry. Real podman and an image made from the
// Debian base root filesystem, with setuid, setgid and capability files added, Debian's
// root:shadow /etc/shadow and a user's private home; extracted with root rights directly and
// through sudo, and compared with podman's own export of the image, read by a tar reader of the
// test's own (nothing in it is shared with the code under test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "base/host.hpp"
#include "container/container_processor.hpp"
#include "container/real_image_fixture.hpp"
#include "support/debian_base.hpp"
#include "support/log_capture.hpp"
#include "support/podman_support.hpp"
#include "support/test_support.hpp"

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;

constexpr const char* kCapability = "security.capability";

// What the comparison looks at for one entry of a tree.
struct Entry {
  char type = '?';  // f d l c b p
  mode_t mode = 0;  // permission bits with setuid, setgid and sticky; 0 for links
  uid_t uid = 0;
  gid_t gid = 0;
  std::string capability;  // the raw security.capability attribute, empty for none
  std::string link;        // a symbolic link's target
  bool operator==(const Entry&) const = default;
};

std::string describe(const Entry& e) {
  return fmt::format("{} {:04o} {}:{} cap={} link={}", e.type, e.mode, e.uid, e.gid,
                     e.capability.size(), e.link);
}

using Listing = std::map<std::string, Entry>;

// A name as the tar gives it, as a path relative to the tree's top: no "./", no trailing "/".
std::string relativeName(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name == "." ? std::string() : name;
}

// An octal (or, with the top bit set, base-256) number field of a tar header.
std::uint64_t headerNumber(const char* field, std::size_t size) {
  std::uint64_t n = 0;
  if ((static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    for (std::size_t i = 1; i < size; ++i) n = (n << 8) | static_cast<unsigned char>(field[i]);
    return n;
  }
  for (std::size_t i = 0; i < size && field[i] != '\0'; ++i) {
    if (field[i] >= '0' && field[i] <= '7') n = n * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return n;
}

std::string headerText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// The entries of a tar archive (ustar with PAX extended headers and GNU long names), hard links
// given the attributes of the file they link to. Empty with `error` set when it cannot be read.
Listing listTar(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  Listing listing;
  std::map<std::string, std::string> hardLinks;  // name -> target
  std::map<std::string, std::string> pax;
  std::string longName, longLink;
  char header[512];
  while (in.read(header, sizeof header)) {
    if (std::all_of(header, header + 512, [](char c) { return c == '\0'; })) break;
    const std::uint64_t size = headerNumber(header + 124, 12);
    std::string data((size + 511) / 512 * 512, '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
      error = "truncated archive";
      return {};
    }
    data.resize(size);
    const char flag = header[156];
    if (flag == 'x') {
      // Records "<length> <key>=<value>\n".
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t blank = data.find(' ', at);
        const std::size_t length = std::stoul(data.substr(at, blank - at));
        const std::string record = data.substr(blank + 1, length - (blank + 1 - at) - 1);
        const std::size_t eq = record.find('=');
        pax[record.substr(0, eq)] = record.substr(eq + 1);
        at += length;
      }
      continue;
    }
    if (flag == 'g') continue;
    if (flag == 'L' || flag == 'K') {
      (flag == 'L' ? longName : longLink) = headerText(data.data(), data.size());
      continue;
    }
    std::string name = headerText(header + 345, 155);
    name = (name.empty() ? "" : name + "/") + headerText(header, 100);
    if (!longName.empty()) name = longName;
    if (pax.count("path") != 0) name = pax["path"];
    std::string link = headerText(header + 157, 100);
    if (!longLink.empty()) link = longLink;
    if (pax.count("linkpath") != 0) link = pax["linkpath"];
    Entry e;
    e.mode = static_cast<mode_t>(headerNumber(header + 100, 8) & 07777);
    e.uid = static_cast<uid_t>(pax.count("uid") != 0 ? std::stoul(pax["uid"])
                                                      : headerNumber(header + 108, 8));
    e.gid = static_cast<gid_t>(pax.count("gid") != 0 ? std::stoul(pax["gid"])
                                                      : headerNumber(header + 116, 8));
    if (const auto cap = pax.find(std::string("SCHILY.xattr.") + kCapability); cap != pax.end()) {
      e.capability = cap->second;
    }
    switch (flag) {
      case '\0': case '0': case '7': e.type = 'f'; break;
      case '1': hardLinks[relativeName(name)] = relativeName(link); break;
      case '2': e.type = 'l'; e.link = link; e.mode = 0; break;
      case '3': e.type = 'c'; break;
      case '4': e.type = 'b'; break;
      case '5': e.type = 'd'; break;
      case '6': e.type = 'p'; break;
      default: e.type = flag;
    }
    if (flag != '1' && !relativeName(name).empty()) listing[relativeName(name)] = e;
    pax.clear();
    longName.clear();
    longLink.clear();
  }
  for (const auto& [name, target] : hardLinks) {
    if (listing.count(target) == 0) {
      error = "hard link " + name + " to a file not in the archive: " + target;
      return {};
    }
    listing[name] = listing[target];
  }
  return listing;
}

// The same for a directory tree on disk, its top excluded.
Listing listTree(const fs::path& root) {
  Listing listing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    Entry e;
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) e.type = 'f';
    if (S_ISDIR(st.st_mode)) e.type = 'd';
    if (S_ISCHR(st.st_mode)) e.type = 'c';
    if (S_ISBLK(st.st_mode)) e.type = 'b';
    if (S_ISFIFO(st.st_mode)) e.type = 'p';
    if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.mode = 0;
      e.link = fs::read_symlink(p).string();
    } else {
      char buf[256];
      const ssize_t n = ::lgetxattr(p.c_str(), kCapability, buf, sizeof buf);
      if (n > 0) e.capability.assign(buf, static_cast<std::size_t>(n));
    }
    listing[p.lexically_relative(root).string()] = e;
  }
  return listing;
}

// Every entry that is missing, extra or different, at most `limit` of them.
std::vector<std::string> differences(const Listing& want, const Listing& got,
                                     std::size_t limit = 20) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : want) {
    if (out.size() >= limit) return out;
    const auto it = got.find(name);
    if (it == got.end()) {
      out.push_back("missing " + name);
    } else if (!(it->second == entry)) {
      out.push_back(name + ": want " + describe(entry) + ", got " + describe(it->second));
    }
  }
  for (const auto& [name, entry] : got) {
    if (out.size() >= limit) return out;
    if (want.count(name) == 0) out.push_back("extra " + name);
  }
  return out;
}

void copyFile(const fs::path& from, const fs::path& to, mode_t mode, uid_t uid, gid_t gid) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chown(to.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

// The base root filesystem with what an exact extraction must keep added to it.
void addTheHardParts(const fs::path& root) {
  const fs::path bin = root / "usr/local/bin";
  fs::create_directories(bin);
  const fs::path truth = root / "usr/bin/true";
  copyFile(truth, bin / "vt-setuid", 04755, 0, 0);
  copyFile(truth, bin / "vt-setgid", 02755, 0, 42);
  copyFile(truth, bin / "vt-capped", 0755, 0, 0);
  const auto capped = run_program({"setcap", "cap_net_raw+ep", (bin / "vt-capped").string()});
  ASSERT_EQ(capped.exit_code, 0) << capped.err;

  const fs::path home = root / "home/vt-user";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  write(home / ".profile", "umask 077\n");
  ASSERT_EQ(::chown((home / ".profile").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod((home / ".profile").c_str(), 0600), 0);
  ASSERT_EQ(::setxattr((home / ".profile").c_str(), "user.vantrel", "kept", 4, 0), 0);

  // What lies in the temporary directories keeps its modes; var/tmp starts closed.
  write(root / "tmp/vt-private", "mine\n");
  ASSERT_EQ(::chown((root / "tmp/vt-private").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod((root / "tmp/vt-private").c_str(), 0600), 0);
  fs::create_directories(root / "tmp/vt-dir");
  ASSERT_EQ(::chmod((root / "tmp/vt-dir").c_str(), 0700), 0);
  write(root / "var/tmp/vt-kept", "kept\n");
  ASSERT_EQ(::chmod((root / "var/tmp/vt-kept").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((root / "var/tmp").c_str(), 0755), 0);
}

// The image and podman's own export of it, made once for the whole program.
struct Suite : SharedImage {
  Suite() : SharedImage("vt-e2e-exact") {}
  Listing exported;
};

Suite& suite() {
  static Suite s;
  return s;
}

class ExactTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Suite& s = suite();
    if (auto why = own_debian_image_unusable()) {
      s.skip = *why;
      return;
    }
    if (!find_on_path("setcap")) {
      s.skip = "setcap (libcap2-bin) is not installed";
      return;
    }
    s.scratch = std::make_unique<TempDir>();
    s.images = std::make_unique<ImageGuard>();
    const std::string image = "localhost/" + s.token + ":exact";
    s.failure = make_debian_image(s.scratch->path(), image, *s.images, addTheHardParts);
    if (!s.failure.empty()) return;
    s.ref = "containers-storage:" + image;

    const std::string name = s.token + "-reference";
    const fs::path tar = *s.scratch / "reference.tar";
    std::string err;
    if (!podman({"create", "--name", name, s.ref}, nullptr, &err) ||
        !podman({"export", "-o", tar.string(), name}, nullptr, &err)) {
      s.failure = "podman could not export the image: " + err;
    }
    (void)podman({"rm", "-f", name});
    if (s.failure.empty()) s.exported = listTar(tar, s.failure);
    fs::remove(tar);
  }

  static void TearDownTestSuite() { suite().release(); }

  void SetUp() override {
    if (!suite().skip.empty()) GTEST_SKIP() << suite().skip;
    ASSERT_EQ(suite().failure, "");
  }

  TempDir dir_;
  ContainerSweeper containers_{suite().token};
};

// The export itself holds what the comparison is about; otherwise equality would prove little.
TEST_F(ExactTree, TheExportCarriesTheHardParts) {
  const Listing& e = suite().exported;
  ASSERT_EQ(e.count("etc/shadow"), 1u);
  EXPECT_EQ(describe(e.at("etc/shadow")), "f 0640 0:42 cap=0 link=");
  EXPECT_EQ(e.at("usr/bin/passwd").mode & 04000, 04000u);
  EXPECT_EQ(describe(e.at("usr/local/bin/vt-setuid")), "f 4755 0:0 cap=0 link=");
  EXPECT_EQ(describe(e.at("usr/local/bin/vt-setgid")), "f 2755 0:42 cap=0 link=");
  EXPECT_FALSE(e.at("usr/local/bin/vt-capped").capability.empty());
  EXPECT_EQ(describe(e.at("home/vt-user")), "d 0700 1000:1000 cap=0 link=");
  EXPECT_EQ(describe(e.at("var/tmp")), "d 0755 0:0 cap=0 link=");
  EXPECT_EQ(e.at("etc/localtime").type, 'l');
}

// Every entry's type, numeric owner and group, mode and capability equal the export's; only
// tmp and var/tmp themselves are opened up.
TEST_F(ExactTree, EveryEntryIsAsTheImageHasIt) {
  for (const Elevation elevation : {Elevation::Direct, Elevation::Sudo}) {
    SCOPED_TRACE(elevation == Elevation::Direct ? "as root" : "through sudo");
    const fs::path work = dir_ / (elevation == Elevation::Direct ? "direct" : "sudo");
    fs::create_directories(work);
    ProcessHost host;
    host.setElevation(elevation);
    ContainerProcessor processor(work.string(), 4, host);
    LogCapture log;
    processor.logger() = log.logger();
    auto info = processor.GetContainerInfo(suite().ref);
    ASSERT_TRUE(info) << info.error().message();
    const fs::path rootfs = work / "rootfs";
    auto extracted = processor.ExtractContainer(suite().ref, *info, rootfs.string());
    ASSERT_TRUE(extracted) << extracted.error().message();

    Listing want = suite().exported;
    want["tmp"].mode = 01777;
    want["var/tmp"].mode = 01777;
    EXPECT_THAT(differences(want, listTree(rootfs)), ::testing::IsEmpty());
    struct stat st{};
    ASSERT_EQ(::stat(rootfs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    char value[16] = {};
    EXPECT_EQ(::getxattr((rootfs / "home/vt-user/.profile").c_str(), "user.vantrel", value,
                         sizeof value),
              4);
    EXPECT_STREQ(value, "kept");
    EXPECT_THAT(dir_entries(work), ::testing::ElementsAre("rootfs"));
    EXPECT_THAT(containers_with_image(suite().token), ::testing::IsEmpty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, "info") << line.msg;
  }
}

}  // namespace
}  // namespace vantrel::test
