#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "base/text.hpp"
#include "packages/package_manager.hpp"

namespace vantrel {
namespace {

constexpr const char* kZoneInfo = "/usr/share/zoneinfo";

// "/usr/share/zoneinfo" and the zone name joined and cleaned as a path: doubled slashes, "."
// and ".." go, and nothing climbs above "/".
std::string zoneFile(const std::string& zone) {
  std::string joined =
      std::filesystem::path(std::string(kZoneInfo) + "/" + zone).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// The zone must name a file below the zone directory of the image itself: a link to anything
// else leaves the image without a local time, and the build would only look successful.
Status checkZoneFile(const RootFiles& files, const std::string& zone, const std::string& file) {
  const auto missing = [&] {
    return Fail("unknown timezone {}: the root filesystem has no zone file {}", QuoteText(zone),
                file);
  };
  if (file.rfind(std::string(kZoneInfo) + "/", 0) != 0) return missing();
  auto place = files.resolve(file);
  if (!place) return Fail(place.error());
  struct stat st {};
  if (::stat(place->c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Ok() : missing();
  // Only what surely is not there counts; a place we may not look into is up to the link.
  return errno == ENOENT || errno == ENOTDIR ? missing() : Ok();
}

// useradd, usermod and groupadd would read a leading "-" as an option.
Status checkUserName(const std::string& name) {
  if (!name.empty() && name.front() == '-') {
    return Fail("invalid user name {}: a user name must not begin with \"-\"", QuoteText(name));
  }
  return Ok();
}

}  // namespace

Status PackageManager::ConfigureLocale(const std::string& language,
                                       const std::string& defaultLocale,
                                       const std::vector<std::string>& additionalLocales) {
  logger_.info("Configuring locale: {} (default: {})", language, defaultLocale);
  std::string localeGen = language + " UTF-8\n";
  for (const auto& locale : additionalLocales) localeGen += locale + " UTF-8\n";
  if (auto s = writeFileWithSudo("etc/locale.gen", localeGen, 0644); !s) {
    return Wrap("failed to write locale.gen", s.error());
  }
  if (auto o = inImage({"locale-gen"}); !o.ok()) return Wrap("locale-gen failed", o.error());
  if (auto s =
          writeFileWithSudo("etc/default/locale", fmt::format("LANG={}\n", defaultLocale), 0644);
      !s) {
    return Wrap("failed to write default locale", s.error());
  }
  logger_.info("Locale configuration completed successfully");
  return Ok();
}

Status PackageManager::ConfigureTimezone(const std::string& timezone) {
  logger_.info("Configuring timezone: {}", timezone);
  const std::string zone = zoneFile(timezone);
  if (auto s = checkZoneFile(files_, timezone, zone); !s) return s;
  if (auto s = writeFileWithSudo("etc/timezone", timezone + "\n", 0644); !s) {
    return Wrap("failed to write timezone", s.error());
  }
  const std::string linkPath = "etc/localtime";
  (void)removeFileWithSudo(linkPath);
  if (auto s = createSymlinkWithSudo(zone, linkPath); !s) {
    return Wrap("failed to create localtime symlink", s.error());
  }
  logger_.info("Timezone configuration completed successfully");
  return Ok();
}

bool PackageManager::groupExists(std::int64_t gid) const {
  auto file = files_.resolve("etc/group");
  if (!file) return false;
  auto content = ReadFile(*file);
  if (!content) return false;
  const std::string wanted = std::to_string(gid);
  std::istringstream lines(*content);
  for (std::string line; std::getline(lines, line);) {
    // name:password:gid:members
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (line.substr(second + 1, line.find(':', second + 1) - second - 1) == wanted) return true;
  }
  return false;
}

Status PackageManager::CreateUser(const std::string& username, const std::string& password,
                                  const std::string& shell, const std::vector<std::string>& groups,
                                  std::int64_t uid, std::int64_t gid, const std::string& comment) {
  logger_.info("Creating user: {} (UID: {}, GID: {})", username, uid, gid);
  if (auto s = checkUserName(username); !s) return s;
  // chpasswd reads one account per line: a line break would set another account's password.
  if (password.find('\n') != std::string::npos) {
    return Fail("invalid password for user {}: a password must not hold a line break", username);
  }
  // A given gid names the account's own group; useradd wants it to exist already.
  if (gid != 0 && !groupExists(gid)) {
    if (auto o = inImage({"groupadd", "--gid", std::to_string(gid), username}); !o.ok()) {
      return Wrap("groupadd failed", o.error());
    }
  }
  // Without a uid (or gid) useradd picks a free one (or makes the account's own group).
  std::vector<std::string> useradd = {"useradd", "--create-home", "--shell", shell};
  if (uid != 0) useradd.insert(useradd.end(), {"--uid", std::to_string(uid)});
  if (gid != 0) useradd.insert(useradd.end(), {"--gid", std::to_string(gid)});
  useradd.insert(useradd.end(), {"--comment", comment, username});
  if (auto o = inImage(useradd); !o.ok()) return Wrap("useradd failed", o.error());

  if (!groups.empty()) {
    if (auto o = inImage({"usermod", "--append", "--groups",
                          fmt::format("{}", fmt::join(groups, ",")), username});
        !o.ok()) {
      return Wrap("usermod failed", o.error());
    }
  }
  if (!password.empty()) {
    if (auto o = inImage({"chpasswd"}, username + ":" + password + "\n", {password}); !o.ok()) {
      return Wrap("password setting failed", o.error());
    }
  }
  logger_.info("User {} created successfully", username);
  return Ok();
}

}  // namespace vantrel
