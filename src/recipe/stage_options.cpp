/*
 * Holds constant tables of stage types with their options and finds entries in them by exact text.
 * Each stage row refers to its option array through a span instead of copying it, so the arrays
 * come before kStages. All of it lives as long as the program, and so do the spans and pointers
 * handed out.
 */
#include "recipe/stage_options.hpp"

namespace vantrel {
namespace {

using F = OptionForm;

constexpr OptionDecl kAptOptions[] = {
    {"packages", F::TextList},
    {"update", F::Boolean},
    {"clean", F::Boolean},
};

// "suite" is listed although it does nothing, so that a lookup finds it and its note instead of
// nullptr.
constexpr OptionDecl kSourcesOptions[] = {
    {"mirror", F::Text},
    {"components", F::TextList},
    {"additional_sources", F::TextList},
    {"apt_cacher_ng", F::Text},
    {"suite", F::NoEffect, OptionValues::Any, "the main list always names trixie"},
};

constexpr OptionDecl kUsersOptions[] = {
    {"users", F::Users},
};

constexpr OptionDecl kLocaleOptions[] = {
    {"language", F::Text},
    {"default_locale", F::Text},
    {"additional_locales", F::TextList},
};

constexpr OptionDecl kTimezoneOptions[] = {
    {"timezone", F::Text},
};

constexpr OptionDecl kOSTreeOptions[] = {
    {"ostree_repo", F::Text},
    {"ostree_branch", F::Text},
    {"ostree_ref", F::Text},
    {"ostree_mode", F::Text},
};

constexpr OptionDecl kOSTreeBootOptions[] = {
    {"ostree_boot_dir", F::Text},   {"kernel_path", F::Text},    {"initrd_path", F::Text},
    {"bootupd_enable", F::Boolean}, {"bootupd_config", F::Text},
};

// "ostree_repo" and "ostree_ref" are also declared for kOSTreeStage; the entries are independent,
// so a changed form has to be changed in both.
constexpr OptionDecl kOSTreeDeployOptions[] = {
    {"ostree_repo", F::Text},        {"ostree_ref", F::Text},       {"deployment_mode", F::Text},
    {"immutable_dirs", F::TextList}, {"mutable_dirs", F::TextList}, {"bootloader", F::Text},
    {"bootloader_config", F::Text},
};

constexpr OptionDecl kQEMUOptions[] = {
    {"formats", F::TextList, OptionValues::ImageFormat},
    {"size", F::Text, OptionValues::Size},
    {"filename", F::Text},
};

// An option array takes effect only through its row here.
constexpr StageDecl kStages[] = {
    {kAptStage, kAptOptions},
    {kSourcesStage, kSourcesOptions},
    {kUsersStage, kUsersOptions},
    {kLocaleStage, kLocaleOptions},
    {kTimezoneStage, kTimezoneOptions},
    {kOSTreeStage, kOSTreeOptions},
    {kOSTreeBootStage, kOSTreeBootOptions},
    {kOSTreeDeployStage, kOSTreeDeployOptions},
    {kQEMUStage, kQEMUOptions},
};

}  // namespace

std::span<const StageDecl> StageDecls() { return kStages; }

const StageDecl* FindStageDecl(std::string_view type) {
  for (const StageDecl& stage : kStages) {
    if (stage.Type == type) return &stage;
  }
  return nullptr;
}

// Searches the given stage alone: "ostree_branch" is found for kOSTreeStage but gives nullptr for
// kOSTreeDeployStage.
const OptionDecl* FindOptionDecl(const StageDecl& stage, std::string_view key) {
  for (const OptionDecl& option : stage.Options) {
    if (option.Key == key) return &option;
  }
  return nullptr;
}

}  // namespace vantrel
