#include <cstddef>
#include <cstdint>
#include <string>

#include "recipe/recipe.hpp"
#include "recipe/recipe_check.hpp"

// Any input must end in a recipe or an error, never in a crash, a hang or a memory blow-up;
// whatever loads then goes through the check and the text form that `validate` prints.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto recipe = vantrel::ParseRecipe(text);
  if (!recipe) return 0;
  const vantrel::RecipeCheck check = vantrel::CheckRecipe(*recipe);
  (void)check.errorStatus();
  for (const vantrel::Stage& stage : recipe->Stages) {
    (void)vantrel::ToText(vantrel::MaskSecrets(vantrel::Value(stage.Options)));
  }
  (void)vantrel::ToText(vantrel::Value(recipe->Metadata));
  return 0;
}
