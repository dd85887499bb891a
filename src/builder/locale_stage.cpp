#include "builder/stages.hpp"
#include "recipe/options.hpp"

namespace vantrel {

Status RunLocaleStage(StageContext& ctx) {
  ctx.Logger.info("Executing locale stage");
  const std::string language = option_text(ctx.Options, "language", "en_US.UTF-8");
  const std::string defaultLocale = option_text(ctx.Options, "default_locale", language);
  const auto additional = option_texts(ctx.Options, "additional_locales");
  auto root = ctx.rootFilesystem();
  if (!root) return fail(root.error());
  if (auto s = (*root)->ConfigureLocale(language, defaultLocale, additional); !s) {
    return wrap("locale configuration failed", s.error());
  }
  return ctx.writeMarker();
}

}  // namespace vantrel
