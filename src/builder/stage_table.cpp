/*
 * Ties each stage type to its handler and completion marker, and gives the handlers the two
 * context helpers they share. A build looks a type up with FindStageKind, and the row it gets
 * supplies the marker name and text that writeMarker later uses.
 */
#include <array>

#include "base/files.hpp"
#include "builder/stages.hpp"
#include "recipe/stage_options.hpp"

namespace vantrel {
namespace {

// The size has to match the rows: a larger number would leave rows with an empty type and a null
// handler, which a lookup of the empty text would then find.
constexpr std::array<StageKind, 9> kStageTable = {{
    {kAptStage, &RunAptStage, "apt-completed", "apt stage completed"},
    {kSourcesStage, &RunSourcesStage, "sources-completed", "sources stage completed"},
    {kUsersStage, &RunUsersStage, "users-completed", "users stage completed"},
    {kLocaleStage, &RunLocaleStage, "locale-completed", "locale stage completed"},
    {kTimezoneStage, &RunTimezoneStage, "timezone-completed", "timezone stage completed"},
    {kOSTreeStage, &RunOSTreeStage, "ostree-completed", "OSTree stage completed"},
    {kOSTreeBootStage, &RunOSTreeBootStage, "ostree-boot-completed", "OSTree boot stage completed"},
    {kOSTreeDeployStage, &RunOSTreeDeployStage, "ostree-deploy-completed",
     "OSTree deploy stage completed"},
    {kQEMUStage, &RunQEMUStage, "qemu-completed", "qemu stage completed"},
}};

}  // namespace

const StageKind* FindStageKind(std::string_view type) {
  for (const auto& kind : kStageTable) {
    // The loop variable must stay a reference, so that this address points into the static table
    // and remains valid after the return.
    if (kind.Type == type) return &kind;
  }
  return nullptr;
}

Result<PackageManager*> RequireRootFilesystem(PackageManager* root) {
  if (root == nullptr) return Fail("rootfs not found in artifacts");
  return root;
}

Result<PackageManager*> StageContext::rootFilesystem() const { return RequireRootFilesystem(Root); }

// Handlers such as RunTimezoneStage call this last, so a run that fails earlier does not write the
// marker.
Status StageContext::writeMarker() const {
  if (auto s = WriteFile(Dir / std::string(Kind.MarkerFile), Kind.MarkerText, 0644); !s) {
    return Wrap("failed to create placeholder", s.error());
  }
  return Ok();
}

}  // namespace vantrel
