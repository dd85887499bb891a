#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/host.hpp"

namespace vantrel::test {

// An apt-cacher-ng of a test's own on 127.0.0.1, with its configuration, cache and logs in
// `dir`; stopped on every way out.
class CacheProxy {
 public:
  explicit CacheProxy(const std::filesystem::path& dir);
  ~CacheProxy();
  CacheProxy(const CacheProxy&) = delete;
  CacheProxy& operator=(const CacheProxy&) = delete;

  // Empty once the proxy fetches `mirror`'s trixie release file for us, else why not (not
  // installed, not started, no way to the archive). Waits for it to listen first.
  std::string serve(const std::string& mirror);
  // Base URL, for APT_CACHER_NG_URL or a recipe's apt_cacher_ng.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bytes of everything in its cache: what passed through it.
  std::uintmax_t cachedBytes() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<StartedProgram> program_;
  int port_ = 0;
};

}  // namespace vantrel::test
