#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "builder/builder.hpp"
#include "builder/image_files.hpp"
#include "base/size.hpp"
#include "disk/disk_image.hpp"
#include "recipe/options.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;

// One image format made with qemu-img: its format argument and its name in the success line.
struct QemuFormat {
  std::string_view name;
  std::string_view label;
};

constexpr QemuFormat kQcow2{"qcow2", "QCOW2"};
constexpr QemuFormat kVmdk{"vmdk", "VMDK"};
constexpr QemuFormat kVdi{"vdi", "VDI"};

// `qemu-img create -f <format> <path> <N>M`, N being whole MiB rounded toward zero.
Outcome runQemuImg(Host& host, std::string_view format, const std::string& path,
                   std::int64_t size) {
  return host.run("qemu-img",
                  {"create", "-f", std::string(format), path, fmt::format("{}M", size / kMiB)},
                  OutputMode::PassThrough);
}

// A file descriptor closed on every way out; a failing close is of no interest here.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file `size` bytes long holding a single written byte at its end, so no data blocks are
// spent on the rest.
Status writeSparseFile(const std::string& path, std::int64_t size) {
  const OpenFile file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    return wrap("failed to create raw image file",
                Error::system(fmt::format("open {}", path), errno));
  }
  // A size of zero or below has no last byte; such an offset is refused like any bad seek.
  const off_t last = size > 0 ? static_cast<off_t>(size - 1) : off_t{-1};
  if (::lseek(file.get(), last, SEEK_SET) < 0) {
    return wrap("failed to seek in raw image", Error::system(fmt::format("seek {}", path), errno));
  }
  const char zero = 0;
  ssize_t written;
  do {
    written = ::write(file.get(), &zero, 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) {
    const int err = written < 0 ? errno : EIO;
    return wrap("failed to write to raw image", Error::system(fmt::format("write {}", path), err));
  }
  return ok();
}

// The formats that only qemu-img can make; without it they become raw images of the same name.
Status createQemuOnlyImage(Builder& builder, const QemuFormat& format, const std::string& path,
                           std::int64_t size) {
  if (!builder.host().find("qemu-img")) {
    builder.logger().warn("qemu-img not found, falling back to raw image");
    return builder.createRawImage(path, size);
  }
  const Outcome made = runQemuImg(builder.host(), format.name, path, size);
  if (!made.ok()) return wrap("qemu-img failed", made.error());
  builder.logger().info("Created {} image: {} ({} bytes)", format.label, path, size);
  return ok();
}

// The default applies only to a missing or empty list: a list of non-strings makes nothing.
std::vector<std::string> qemuFormats(const Map& options) {
  const List* listed = option_list(options, "formats");
  if (listed == nullptr || listed->empty()) return {"raw"};
  return option_texts(options, "formats");
}

std::string qemuStem(const Map& options) { return option_text(options, "filename", "vantrel"); }

}  // namespace

std::vector<std::string> QEMUImageNames(const Map& options) {
  std::vector<std::string> names;
  for (const std::string& format : qemuFormats(options)) {
    names.push_back(fmt::format("{}.{}", qemuStem(options), format));
  }
  return names;
}

Status Builder::executeQEMU(const StageRun& run) {
  logger_.info("Executing QEMU stage");
  const Map& options = run.options();
  const std::vector<std::string> formats = qemuFormats(options);
  const std::string size = option_text(options, "size", "5G");
  const std::string stem = qemuStem(options);

  for (const std::string& format : formats) {
    if (auto s = createQEMUImage(format, size, stem); !s) {
      return wrap(fmt::format("failed to create {} image", format), s.error());
    }
  }
  return run.writeMarker();
}

Status Builder::createQEMUImage(const std::string& format, const std::string& sizeText,
                                const std::string& stem) {
  logger_.info("Creating QEMU image: {} format, {} size, filename: {}", format, sizeText, stem);
  const auto size = parseSize(sizeText);
  if (!size) return wrap("invalid size format", size.error());

  const fs::path outputDir = fs::path(workDir_) / "output";
  if (auto s = make_dirs(outputDir, 0755); !s) {
    return wrap("failed to create output directory", s.error());
  }
  if (auto s = checkImageStem(stem); !s) return s;
  const std::string outputFile = (outputDir / fmt::format("{}.{}", stem, format)).string();

  if (format == "raw") return createRawImage(outputFile, *size);
  if (format == "vdi") return createVdiImage(outputFile, *size);
  if (format == "vmdk") return createVmdkImage(outputFile, *size);
  if (format == "qcow2") return createQcow2Image(outputFile, *size);
  return disk::CheckFormat(format);
}

Status Builder::createRawImage(const std::string& path, std::int64_t size) {
  if (host_.find("qemu-img")) {
    const Outcome made = runQemuImg(host_, "raw", path, size);
    if (made.ok()) {
      logger_.info("Created raw image with qemu-img: {} ({} bytes)", path, size);
      return ok();
    }
    logger_.warn("qemu-img failed, falling back to sparse file");
  }
  if (auto s = writeSparseFile(path, size); !s) return s;
  logger_.info("Created sparse raw image: {} ({} bytes)", path, size);
  return ok();
}

Status Builder::createQcow2Image(const std::string& path, std::int64_t size) {
  return createQemuOnlyImage(*this, kQcow2, path, size);
}

Status Builder::createVmdkImage(const std::string& path, std::int64_t size) {
  return createQemuOnlyImage(*this, kVmdk, path, size);
}

Status Builder::createVdiImage(const std::string& path, std::int64_t size) {
  return createQemuOnlyImage(*this, kVdi, path, size);
}

}  // namespace vantrel
