// Runs one base-image extraction exactly as a build does and reports its wall time and the
// peak resident memory of this process, for bench/extract.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/host.hpp"
#include "container/container_processor.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <image-ref> <work-dir>\n", argv[0]);
    return 2;
  }
  const std::string image = argv[1];
  const std::string work = argv[2];
  vantrel::ProcessHost host;
  vantrel::ContainerProcessor processor(work, static_cast<int>(vantrel::Level::Info), host);
  if (!processor.IsAvailable()) {
    std::fprintf(stderr, "%s\n", vantrel::kNoContainerRuntime);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto extracted =
      processor.ExtractContainer(image, (std::filesystem::path(work) / "rootfs").string());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!extracted) {
    std::fprintf(stderr, "extraction failed: %s\n", extracted.error().message().c_str());
    return 1;
  }
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  // ru_maxrss is in KiB on Linux.
  std::printf("seconds=%.3f peak_rss_kib=%ld children_peak_rss_kib=%ld\n", elapsed.count(),
              self.ru_maxrss, children.ru_maxrss);
  return 0;
}
