/*
 * Passes the recipe's locale options to the root filesystem and writes the stage marker only once
 * that has succeeded.
 */
#include "builder/stages.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunLocaleStage(StageContext& ctx) {
  ctx.Logger.info("Executing locale stage");
  const std::string language = OptionText(ctx.Options, "language", "en_US.UTF-8");
  // Falls back to the language read above: with only language set to "de_DE.UTF-8", both values
  // are "de_DE.UTF-8".
  const std::string defaultLocale = OptionText(ctx.Options, "default_locale", language);
  const auto additional = OptionTexts(ctx.Options, "additional_locales");
  auto root = ctx.rootFilesystem();
  if (!root) return Fail(root.error());
  if (auto s = (*root)->ConfigureLocale(language, defaultLocale, additional); !s) {
    return Wrap("locale configuration failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
