#include "imager.hpp"

// Placeholder until the tool lands.
namespace vantrel::imager {

int RunImager(const std::vector<std::string>&, Host&, std::FILE* out) {
  std::fputs("minimal-imager is not built yet\n", out);
  return 1;
}

}  // namespace vantrel::imager
