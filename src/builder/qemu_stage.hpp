#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/logger.hpp"

// The blank disk images of the QEMU stage; the final image starts from a raw one too.
namespace vantrel {

// A raw image `size` bytes long: made by qemu-img when it is there and works, else as a sparse
// file.
Status CreateRawImage(Host& host, Logger& logger, const std::string& path, std::int64_t size);

// A blank image of `format` (raw, qcow2, vmdk, vdi) at `path`; without qemu-img the formats
// that only it can make become raw images of the same name.
Status CreateBlankImage(Host& host, Logger& logger, std::string_view format,
                        const std::string& path, std::int64_t size);

// The QEMU stage's image of one format: "<stem>.<format>" in the work directory's output/, of
// the size that `sizeText` names.
Status CreateQEMUImage(Host& host, Logger& logger, const std::string& workDir,
                       const std::string& format, const std::string& sizeText,
                       const std::string& stem);

}  // namespace vantrel
