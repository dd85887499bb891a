// Helper program of bench/final-image: makes the benchmark's root filesystem, runs
// createFinalImage on it, and times the creation of each empty image format.
//
//   final-image-bench rootfs DIR                 root filesystem of >= 500 MiB in many files
//   final-image-bench final WORKDIR ROOTFS OUT   createFinalImage; seconds written to OUT
//   final-image-bench formats DIR OUT            empty 5 GiB images; milliseconds written to OUT
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/host.hpp"
#include "builder/builder.hpp"
#include "builder/qemu_stage.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantrel::Host;

constexpr std::int64_t kImageSize = 5368709120;

// The real host, except that qemu-img cannot be found: the sparse-file path of raw images.
class WithoutQemuImg final : public Host {
 public:
  vantrel::Outcome run(const vantrel::Command& command) override { return real_.run(command); }
  std::optional<fs::path> find(const std::string& program) override {
    if (program == "qemu-img") return std::nullopt;
    return real_.find(program);
  }
  using Host::run;

 private:
  vantrel::ProcessHost real_;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool writeResult(const std::string& path, const std::string& text) {
  return static_cast<bool>(vantrel::WriteFile(path, text));
}

// 64 directories, each with 60 files of 128 KiB and 250 small files of 1 to 4 KiB, some links:
// about 520 MiB in about 20000 entries, with data that no file system can skip.
int makeRootfs(const fs::path& dir) {
  std::mt19937_64 gen(7);
  std::string big(128 * 1024, '\0');
  std::string small(4096, '\0');
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  const auto fill = [&gen](std::string& buf) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(buf.data() + i, &v, 8);
    }
  };
  for (const char* sub : {"etc", "boot", "usr/lib", "var/log"}) {
    if (!vantrel::MakeDirs(dir / sub)) return 1;
  }
  if (!vantrel::WriteFile(dir / "etc/hostname", "bench\n")) return 1;
  for (int d = 0; d < 64; ++d) {
    const fs::path sub = dir / "usr/lib" / ("pkg" + std::to_string(d));
    if (!vantrel::MakeDirs(sub / "share")) return 1;
    for (int f = 0; f < 60; ++f) {
      fill(big);
      if (!vantrel::WriteFile(sub / ("lib" + std::to_string(f) + ".so"), big)) return 1;
      bytes += static_cast<std::int64_t>(big.size());
      ++files;
    }
    for (int f = 0; f < 250; ++f) {
      fill(small);
      const std::size_t n = 1024 + (gen() % 3072);
      if (!vantrel::WriteFile(sub / "share" / ("doc" + std::to_string(f)),
                              std::string_view(small).substr(0, n))) {
        return 1;
      }
      bytes += static_cast<std::int64_t>(n);
      ++files;
    }
    std::error_code ec;
    fs::create_symlink("lib0.so", sub / "current.so", ec);
  }
  std::fprintf(stderr, "rootfs: %lld files, %.1f MiB\n", static_cast<long long>(files),
               static_cast<double>(bytes) / 1048576.0);
  return 0;
}

int runFinal(const std::string& workDir, const std::string& rootfs, const std::string& out) {
  vantrel::Recipe recipe;
  recipe.Name = "bench";
  recipe.BaseImage = "debian:trixie";
  recipe.Stages.resize(1);
  vantrel::ProcessHost host;
  vantrel::Builder builder(recipe, workDir, 3, host);
  if (!builder.setupWorkDir()) return 1;
  builder.setRootfs(rootfs);
  const auto start = Clock::now();
  const auto image = builder.createFinalImage();
  const double seconds = secondsSince(start);
  if (!image) {
    std::fprintf(stderr, "final image failed: %s\n", image.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  // The fallback placeholder is a few bytes: only a whole disk image counts as a run.
  if (fs::file_size(*image, ec) != static_cast<std::uintmax_t>(kImageSize)) {
    std::fprintf(stderr, "no disk image was made (placeholder at %s)\n", image->c_str());
    return 1;
  }
  return writeResult(out, std::to_string(seconds) + "\n") ? 0 : 1;
}

// Median milliseconds of `runs` creations of one empty 5 GiB image.
double timeCreation(vantrel::Host& host, const std::string& format, const fs::path& path,
                    int runs) {
  vantrel::Logger logger(2);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::error_code ec;
    fs::remove(path, ec);
    const auto start = Clock::now();
    const vantrel::Status made =
        vantrel::CreateBlankImage(host, logger, format, path.string(), kImageSize);
    ms.push_back(secondsSince(start) * 1000.0);
    if (!made) {
      std::fprintf(stderr, "%s failed: %s\n", format.c_str(), made.error().message().c_str());
      return -1;
    }
  }
  std::sort(ms.begin(), ms.end());
  fs::remove(path);
  return ms[ms.size() / 2];
}

int timeFormats(const fs::path& dir, const std::string& out) {
  vantrel::ProcessHost real;
  WithoutQemuImg sparseOnly;
  constexpr int kRuns = 7;
  std::string text;
  const auto add = [&](const std::string& label, double ms) {
    text += fmt::format("{} {:.2f}\n", label, ms);
  };
  if (real.find("qemu-img")) {
    for (const std::string format : {"raw", "qcow2", "vmdk", "vdi"}) {
      const double ms = timeCreation(real, format, dir / ("empty." + format), kRuns);
      if (ms < 0) return 1;
      add(format + "(qemu-img)", ms);
    }
  }
  const double sparse = timeCreation(sparseOnly, "raw", dir / "empty-sparse.raw", kRuns);
  if (sparse < 0) return 1;
  add("raw(sparse)", sparse);
  return writeResult(out, text) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "rootfs") return makeRootfs(args[1]);
  if (args.size() == 4 && args[0] == "final") return runFinal(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "formats") return timeFormats(args[1], args[2]);
  std::fprintf(
      stderr, "usage: final-image-bench rootfs DIR | final WORKDIR ROOTFS OUT | formats DIR OUT\n");
  return 2;
}
