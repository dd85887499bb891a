#include "packages/package_manager.hpp"

// The record is real; its operations arrive with the configuration-stage work and fail until
// then, naming what is missing.
namespace vantrel {

PackageManager::PackageManager(std::string rootfsDir, std::string workDir, int logLevel,
                               Host& host)
    : logger_(logLevel), rootfsDir_(std::move(rootfsDir)), workDir_(std::move(workDir)),
      host_(host) {}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& rootfsDir,
                                                  const std::string& workDir, int logLevel,
                                                  Host& host) {
  return std::make_unique<PackageManager>(rootfsDir, workDir, logLevel, host);
}

#define VT_PENDING(what) return fail(what " is not built yet")
Status PackageManager::writeFileWithSudo(const std::string&, const std::string&, mode_t) { VT_PENDING("privileged file writing"); }
Status PackageManager::removeFileWithSudo(const std::string&) { VT_PENDING("privileged file removal"); }
Status PackageManager::createSymlinkWithSudo(const std::string&, const std::string&) { VT_PENDING("privileged linking"); }
Status PackageManager::InstallPackages(const std::vector<std::string>&, bool, bool) { VT_PENDING("package installation"); }
Status PackageManager::updatePackageLists() { VT_PENDING("apt-get update"); }
Status PackageManager::installPackages(const std::vector<std::string>&) { VT_PENDING("apt-get install"); }
Status PackageManager::cleanPackageCache() { VT_PENDING("apt-get clean"); }
Status PackageManager::ConfigureSources(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) { VT_PENDING("sources configuration"); }
std::string PackageManager::detectAptCacherNG() { return {}; }
bool PackageManager::isAptCacherNGAvailable(const std::string&) { return false; }
Status PackageManager::ConfigureLocale(const std::string&, const std::string&, const std::vector<std::string>&) { VT_PENDING("locale configuration"); }
Status PackageManager::ConfigureTimezone(const std::string&) { VT_PENDING("timezone configuration"); }
Status PackageManager::CreateUser(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&, std::int64_t, std::int64_t, const std::string&) { VT_PENDING("user creation"); }
#undef VT_PENDING
std::string convertToAptCacherNG(const std::string& text, const std::string&) { return text; }

}  // namespace vantrel
