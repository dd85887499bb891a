/*
 * Creates the accounts named by the users option in the root filesystem, after a round trip
 * through JSON that checks their types. A missing option counts as success and still writes the
 * marker.
 */
#include "builder/stages.hpp"
#include "builder/users_options.hpp"

namespace vantrel {

Status RunUsersStage(StageContext& ctx) {
  ctx.Logger.info("Executing users stage");
  const auto it = ctx.Options.find("users");
  if (it == ctx.Options.end()) {
    ctx.Logger.info("No users specified, skipping users stage");
    return ctx.writeMarker();
  }
  auto document = UsersToJSON(it->second);
  if (!document) return Wrap("failed to marshal users data", document.error());
  auto parsed = ParseUsersOptions(*document);
  if (!parsed) return Wrap("failed to parse users options", parsed.error());

  for (const auto& [name, user] : parsed->Users) {
    // Asked for inside the loop, so a stage that lists no accounts succeeds even when there is no
    // root filesystem.
    auto root = ctx.rootFilesystem();
    if (!root) return Fail(root.error());
    ctx.Logger.info("Creating user {} with UID: {}, GID: {}", name, user.UID, user.GID);
    // An account without a shell, or with an empty one, gets bash.
    const std::string shell = user.Shell.empty() ? "/bin/bash" : user.Shell;
    if (auto s = (*root)->CreateUser(name, user.Password, shell, user.Groups, user.UID, user.GID,
                                     user.Comment);
        !s) {
      return Fail(
          Error(fmt::format("failed to create user {}: {}", name, s.error().message()), s.error()));
    }
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
