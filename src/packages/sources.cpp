/*
 * Writes the image's apt source lists, through an apt-cacher-ng proxy when there is one, and later
 * takes the proxy out again. ConfigureSources settles the proxy, builds a direct and a proxied
 * text for each list, and leaves it to writeSourcesList to store one and remember both in
 * `proxiedLists_`. restoreDirectSources works from that memory, so it has to run on the same
 * object, or on one given the map by setProxiedLists, once no more downloads should use the proxy.
 */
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
  // The HTTPS/// marker tells the proxy to fetch over https. With proxy P, host/debian under https
  // becomes P/HTTPS///host/debian, and under http P/host/debian.
  if (startsWith(url, kHttps)) {
    return fmt::format("{}/HTTPS///{}", cacheURL, url.substr(kHttps.size()));
  }
  if (startsWith(url, kHttp)) return fmt::format("{}/{}", cacheURL, url.substr(kHttp.size()));
  return url;
}

}  // namespace

std::string convertToAptCacherNG(const std::string& text, const std::string& cacheURL) {
  if (startsWith(text, kHttps) || startsWith(text, kHttp)) return convertURL(text, cacheURL);
  // The space matters: a deb-src line does not match and comes back unchanged.
  if (!startsWith(text, "deb ")) return text;
  std::vector<std::string> fields = SplitFields(text);
  if (fields.size() < 2) return text;
  fields[1] = convertURL(fields[1], cacheURL);
  return Join(fields, " ");
}

// Without -f curl counts an HTTP error page as success too, so this tells whether something
// answers at `url`, not what it is. A silent address costs about 10 seconds at most.
bool PackageManager::isAptCacherNGAvailable(const std::string& url) {
  return host_
      .run("curl", {"-s", "--connect-timeout", "5", "--max-time", "10", url}, OutputMode::Discard)
      .ok();
}

std::string AptCacherNGFromEnvironment() {
  const char* env = std::getenv("APT_CACHER_NG_URL");
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return env != nullptr ? env : "";
}

std::string PackageManager::detectAptCacherNG(const std::string& configuredProxy) {
  if (!configuredProxy.empty()) return configuredProxy;
  for (const char* candidate : settings::kProxyCandidates) {
    // A packager switches a candidate off by leaving it empty.
    if (*candidate != '\0' && isAptCacherNGAvailable(candidate)) return candidate;
  }
  return {};
}

Status PackageManager::ConfigureSources(const std::string& mirror,
                                        const std::vector<std::string>& components,
                                        const std::vector<std::string>& additionalSources,
                                        const std::string& configuredProxy,
                                        const std::optional<std::string>& detected) {
  logger_.info("Configuring package sources: {}", UrlForLog(mirror));
  if (auto s = files_.makeDirs("etc/apt/sources.list.d", 0755); !s) {
    return Wrap("failed to create sources directory", s.error());
  }

  // An empty string in `detected` is an answer too: the caller looked and found no proxy, so
  // nothing is probed again.
  const std::string proxy = detected ? *detected : detectAptCacherNG(configuredProxy);
  std::string source = mirror;
  if (!proxy.empty()) {
    logger_.info("apt-cacher-ng detected at: {} (optional enhancement)", UrlForLog(proxy));
    source = convertToAptCacherNG(mirror, proxy);
  } else {
    logger_.info("apt-cacher-ng not detected, using direct repository URLs");
  }

  const auto mainList = [&](const std::string& url) {
    return fmt::format("deb {} trixie {}\n", url, Join(components, " "));
  };
  if (auto s = writeSourcesList("etc/apt/sources.list", mainList(mirror), mainList(source)); !s) {
    return Wrap("failed to write main sources.list", s.error());
  }
  for (std::size_t i = 0; i < additionalSources.size(); ++i) {
    const std::string& text = additionalSources[i];
    const std::string written = proxy.empty() ? text : convertToAptCacherNG(text, proxy);
    const std::string path = fmt::format("etc/apt/sources.list.d/additional-{}.list", i);
    if (auto s = writeSourcesList(path, text + "\n", written + "\n"); !s) {
      return Fail(
          Error(fmt::format("failed to write additional source {}: {}", i, s.error().message()),
                s.error()));
    }
  }
  logger_.info("Package sources configured successfully");
  return Ok();
}

// Written with root rights, through the image's links as the image sees them.
Status PackageManager::writeListFile(const std::string& path, const std::string& content) {
  return files_.write(path, content, 0644);
}

Status PackageManager::writeSourcesList(const std::string& path, const std::string& direct,
                                        const std::string& written) {
  // Whatever an earlier sources stage wrote here is replaced, and so is what it remembered.
  proxiedLists_.erase(path);
  if (auto s = writeListFile(path, written); !s) return s;
  // Remembered only once the write has succeeded; equal texts, as without a proxy, leave nothing
  // to restore.
  if (written != direct) proxiedLists_[path] = ProxiedList{direct, written};
  return Ok();
}

Status PackageManager::restoreDirectSources() {
  if (proxiedLists_.empty()) return Ok();
  logger_.info("Restoring direct repository URLs in the package sources");
  auto lists = std::move(proxiedLists_);
  // A moved-from map may hold anything, so it is emptied explicitly; a second call then finds
  // nothing to do.
  proxiedLists_.clear();
  for (const auto& [path, list] : lists) {
    auto file = files_.resolve(path);
    // A path that cannot be resolved is turned into a failed read, so both cases end in the one
    // warning below and the other lists still get their turn.
    auto now = file ? ReadFile(*file) : Result<std::string>(Fail(file.error()));
    if (!now) {
      logger_.warn("Not restoring {}: {}", path, now.error().message());
    } else if (*now != list.Written) {
      logger_.warn("Not restoring {}: it changed after the sources stage wrote it", path);
    } else if (auto s = writeListFile(path, list.Direct); !s) {
      // The list may still point at the proxy, so this fails the call where the cases above only
      // warn.
      return Wrap(fmt::format("failed to write {}", path), s.error());
    }
  }
  return Ok();
}

}  // namespace vantrel
