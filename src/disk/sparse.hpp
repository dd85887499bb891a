#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace vantrel::disk {

// A new file of `size` bytes that takes no space yet (an existing one is replaced).
Status CreateSparseFile(const std::filesystem::path& path, std::int64_t size);

// Writes the whole of `source` into `target` from byte `offset` on, leaving the rest of
// `target` as it is. Only the parts of `source` that hold data are read and written, so the
// holes of a sparse file stay holes.
Status CopyInto(const std::filesystem::path& source, const std::filesystem::path& target,
                std::int64_t offset);

}  // namespace vantrel::disk
