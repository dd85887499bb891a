#include "recipe/recipe.hpp"

// Placeholder until the recipe reader lands: every call fails and names what is missing.
namespace vantrel {

Status Recipe::Validate() const { return fail("recipe validation is not built yet"); }

Result<Recipe> LoadRecipe(const std::filesystem::path&) {
  return fail("recipe loading is not built yet");
}

Result<Recipe> ParseRecipe(const std::string&) { return fail("recipe parsing is not built yet"); }

}  // namespace vantrel
