#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace vantrel {

// Size text ("10G", "512K", "1024") to bytes: a signed 64-bit decimal integer followed by an
// optional unit K, M, G or T (or KB, MB, GB, TB), each a power of 1024, upper case only.
Result<std::int64_t> ParseSize(const std::string& sizeText);

// A size for messages: "5 GiB", "256 MiB", "1.37 GiB", "300 KiB", "17 bytes".
std::string FormatSize(std::int64_t bytes);

// Duration text ("90s", "30m", "12h", "7d", "2w") to seconds: a whole non-negative number and
// one unit letter.
Result<std::int64_t> ParseDuration(const std::string& text);

// A duration for listings, in its largest whole unit: "45s", "12m", "3h", "9d".
std::string FormatDuration(std::int64_t seconds);

}  // namespace vantrel
