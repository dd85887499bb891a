#include "builder/qemu_stage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/files.hpp"
#include "base/size.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "builder/image_files.hpp"
#include "builder/stages.hpp"
#include "disk/disk_image.hpp"
#include "recipe/options.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;

// `qemu-img create -f <format> <path> <N>M`, N being whole MiB rounded toward zero.
Outcome runQemuImg(Host& host, std::string_view format, const std::string& path,
                   std::int64_t size) {
  return host.run("qemu-img",
                  {"create", "-f", std::string(format), path, fmt::format("{}M", size / kMiB)},
                  OutputMode::PassThrough);
}

// A file `size` bytes long holding a single written byte at its end, so no data blocks are
// spent on the rest.
Status writeSparseFile(const std::string& path, std::int64_t size) {
  auto file = OpenFd(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file) return Wrap("failed to create raw image file", file.error());
  // A size of zero or below has no last byte; such an offset is refused like any bad seek.
  const off_t last = size > 0 ? static_cast<off_t>(size - 1) : off_t{-1};
  if (::lseek(file->get(), last, SEEK_SET) < 0) {
    return Wrap("failed to seek in raw image", Error::system(fmt::format("seek {}", path), errno));
  }
  const char zero = 0;
  ssize_t written;
  do {
    written = ::write(file->get(), &zero, 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) {
    const int err = written < 0 ? errno : EIO;
    return Wrap("failed to write to raw image", Error::system(fmt::format("write {}", path), err));
  }
  return Ok();
}

// One blank image format: its qemu-img format argument, its name in the success line and how
// it is made.
struct BlankFormat {
  std::string_view Name;
  std::string_view Label;
  Status (*Make)(Host& host, Logger& logger, const BlankFormat& format, const std::string& path,
                 std::int64_t size);
};

Status makeRaw(Host& host, Logger& logger, const BlankFormat&, const std::string& path,
               std::int64_t size) {
  return CreateRawImage(host, logger, path, size);
}

// The formats that only qemu-img can make; without it they become raw images of the same name.
Status makeQemuOnly(Host& host, Logger& logger, const BlankFormat& format, const std::string& path,
                    std::int64_t size) {
  if (!host.find("qemu-img")) {
    logger.warn("qemu-img not found, falling back to raw image");
    return CreateRawImage(host, logger, path, size);
  }
  const Outcome made = runQemuImg(host, format.Name, path, size);
  if (!made.ok()) return Wrap("qemu-img failed", made.error());
  logger.info("Created {} image: {} ({} bytes)", format.Label, path, size);
  return Ok();
}

constexpr BlankFormat kBlankFormats[] = {
    {"raw", "raw", &makeRaw},
    {"vdi", "VDI", &makeQemuOnly},
    {"vmdk", "VMDK", &makeQemuOnly},
    {"qcow2", "QCOW2", &makeQemuOnly},
};

// The default applies only to a missing or empty list: a list of non-strings makes nothing.
std::vector<std::string> qemuFormats(const Map& options) {
  const List* listed = OptionList(options, "formats");
  if (listed == nullptr || listed->empty()) return {"raw"};
  return OptionTexts(options, "formats");
}

std::string qemuStem(const Map& options) { return OptionText(options, "filename", "vantrel"); }

}  // namespace

std::vector<std::string> QEMUImageNames(const Map& options) {
  std::vector<std::string> names;
  for (const std::string& format : qemuFormats(options)) {
    names.push_back(fmt::format("{}.{}", qemuStem(options), format));
  }
  return names;
}

Status RunQEMUStage(StageContext& ctx) {
  ctx.Logger.info("Executing QEMU stage");
  const Map& options = ctx.Options;
  const std::vector<std::string> formats = qemuFormats(options);
  const std::string size = OptionText(options, "size", "5G");
  const std::string stem = qemuStem(options);

  for (const std::string& format : formats) {
    if (auto s = CreateQEMUImage(ctx.Host, ctx.Logger, ctx.WorkDir, format, size, stem); !s) {
      return Wrap(fmt::format("failed to create {} image", format), s.error());
    }
  }
  return ctx.writeMarker();
}

Status CreateQEMUImage(Host& host, Logger& logger, const std::string& workDir,
                       const std::string& format, const std::string& sizeText,
                       const std::string& stem) {
  logger.info("Creating QEMU image: {} format, {} size, filename: {}", format, sizeText, stem);
  const auto size = ParseSize(sizeText);
  if (!size) return Wrap("invalid size format", size.error());

  const fs::path outputDir = fs::path(workDir) / "output";
  if (auto s = MakeDirs(outputDir, 0755); !s) {
    return Wrap("failed to create output directory", s.error());
  }
  if (auto s = CheckImageStem(stem); !s) return s;
  const std::string outputFile = (outputDir / fmt::format("{}.{}", stem, format)).string();
  return CreateBlankImage(host, logger, format, outputFile, *size);
}

Status CreateBlankImage(Host& host, Logger& logger, std::string_view format,
                        const std::string& path, std::int64_t size) {
  for (const BlankFormat& known : kBlankFormats) {
    if (known.Name == format) return known.Make(host, logger, known, path, size);
  }
  return disk::CheckFormat(format);
}

Status CreateRawImage(Host& host, Logger& logger, const std::string& path, std::int64_t size) {
  if (host.find("qemu-img")) {
    const Outcome made = runQemuImg(host, "raw", path, size);
    if (made.ok()) {
      logger.info("Created raw image with qemu-img: {} ({} bytes)", path, size);
      return Ok();
    }
    logger.warn("qemu-img failed, falling back to sparse file");
  }
  if (auto s = writeSparseFile(path, size); !s) return s;
  logger.info("Created sparse raw image: {} ({} bytes)", path, size);
  return Ok();
}

}  // namespace vantrel
