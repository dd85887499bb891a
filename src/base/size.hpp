#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace vantrel {

// Size text ("10G", "512K", "1024") to bytes: a signed 64-bit decimal integer followed by an
// optional unit K, M, G or T (or KB, MB, GB, TB), each a power of 1024, upper case only.
Result<std::int64_t> parseSize(const std::string& sizeText);

}  // namespace vantrel
