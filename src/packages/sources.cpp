#include <cstdlib>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "packages/package_manager.hpp"

namespace vantrel {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Rules for a bare URL; anything that is not http(s) is left alone.
std::string convertURL(const std::string& url, const std::string& cacheURL) {
  if (startsWith(url, kHttps)) {
    return fmt::format("{}/HTTPS///{}", cacheURL, url.substr(kHttps.size()));
  }
  if (startsWith(url, kHttp)) return fmt::format("{}/{}", cacheURL, url.substr(kHttp.size()));
  return url;
}

}  // namespace

std::string convertToAptCacherNG(const std::string& text, const std::string& cacheURL) {
  if (startsWith(text, kHttps) || startsWith(text, kHttp)) return convertURL(text, cacheURL);
  if (!startsWith(text, "deb ")) return text;
  std::vector<std::string> fields = split_fields(text);
  if (fields.size() < 2) return text;
  fields[1] = convertURL(fields[1], cacheURL);
  return join(fields, " ");
}

bool PackageManager::isAptCacherNGAvailable(const std::string& url) {
  return host_
      .run("curl", {"-s", "--connect-timeout", "5", "--max-time", "10", url}, OutputMode::Discard)
      .ok();
}

std::string PackageManager::detectAptCacherNG() {
  if (const char* env = std::getenv("APT_CACHER_NG_URL"); env != nullptr && *env != '\0') {
    return env;
  }
  for (const char* candidate : settings::kProxyCandidates) {
    // A packager switches a candidate off by leaving it empty.
    if (*candidate != '\0' && isAptCacherNGAvailable(candidate)) return candidate;
  }
  return {};
}

Status PackageManager::ConfigureSources(const std::string& mirror,
                                        const std::vector<std::string>& components,
                                        const std::vector<std::string>& additionalSources) {
  logger_.info("Configuring package sources: {}", mirror);
  if (auto s = files_.MakeDirs("etc/apt/sources.list.d", 0755); !s) {
    return wrap("failed to create sources directory", s.error());
  }

  const std::string proxy = detectAptCacherNG();
  std::string source = mirror;
  if (!proxy.empty()) {
    logger_.info("apt-cacher-ng detected at: {} (optional enhancement)", proxy);
    source = convertToAptCacherNG(mirror, proxy);
  } else {
    logger_.info("apt-cacher-ng not detected, using direct repository URLs");
  }

  const std::string line = fmt::format("deb {} trixie {}\n", source, join(components, " "));
  if (auto s = files_.Write("etc/apt/sources.list", line, 0644); !s) {
    return wrap("failed to write main sources.list", s.error());
  }
  for (std::size_t i = 0; i < additionalSources.size(); ++i) {
    const std::string text =
        proxy.empty() ? additionalSources[i] : convertToAptCacherNG(additionalSources[i], proxy);
    const std::string path = fmt::format("etc/apt/sources.list.d/additional-{}.list", i);
    if (auto s = files_.Write(path, text + "\n", 0644); !s) {
      return fail(
          Error(fmt::format("failed to write additional source {}: {}", i, s.error().message()),
                s.error()));
    }
  }
  logger_.info("Package sources configured successfully");
  return ok();
}

}  // namespace vantrel
