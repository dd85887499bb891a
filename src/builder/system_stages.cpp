/*
 * Implements the locale, timezone and users stages as Builder methods that turn recipe options
 * into calls on packages_. Each one logs its start, fills in defaults, stops at the first error
 * with some context added, and writes its marker as the last step.
 */
#include "builder/builder.hpp"
#include "builder/users_options.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status Builder::executeLocale(const StageRun& run) {
  logger_.info("Executing locale stage");
  const Map& options = run.options();
  const std::string language = option_text(options, "language", "en_US.UTF-8");
  // The default locale follows the language when it is not given: with only language set to
  // de_DE.UTF-8, both arguments are de_DE.UTF-8.
  const std::string defaultLocale = option_text(options, "default_locale", language);
  const auto additional = option_texts(options, "additional_locales");
  if (auto s = packages_->ConfigureLocale(language, defaultLocale, additional); !s) {
    return wrap("locale configuration failed", s.error());
  }
  return run.writeMarker();
}

Status Builder::executeTimezone(const StageRun& run) {
  logger_.info("Executing timezone stage");
  const std::string timezone = option_text(run.options(), "timezone", "UTC");
  if (auto s = packages_->ConfigureTimezone(timezone); !s) {
    return wrap("timezone configuration failed", s.error());
  }
  return run.writeMarker();
}

Status Builder::executeUsers(const StageRun& run) {
  logger_.info("Executing users stage");
  const auto it = run.options().find("users");
  if (it == run.options().end()) {
    logger_.info("No users specified, skipping users stage");
    return run.writeMarker();
  }
  // The untyped option goes through JSON text and back, which gives typed accounts and checks
  // member types before the first account is created.
  auto document = UsersToJSON(it->second);
  if (!document) return wrap("failed to marshal users data", document.error());
  auto parsed = ParseUsersOptions(*document);
  if (!parsed) return wrap("failed to parse users options", parsed.error());

  // The loop ends at the first failure, and accounts created before it are not rolled back here.
  for (const auto& [name, user] : parsed->Users) {
    logger_.info("Creating user {} with UID: {}, GID: {}", name, user.UID, user.GID);
    const std::string shell = user.Shell.empty() ? "/bin/bash" : user.Shell;
    if (auto s = packages_->CreateUser(name, user.Password, shell, user.Groups, user.UID, user.GID,
                                       user.Comment);
        !s) {
      return fail(
          Error(fmt::format("failed to create user {}: {}", name, s.error().message()), s.error()));
    }
  }
  return run.writeMarker();
}

}  // namespace vantrel
