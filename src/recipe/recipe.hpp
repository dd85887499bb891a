#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"

namespace vantrel {

// One element of a recipe's `stages`.
struct Stage {
  std::string Type;  // `type`
  Map Options;       // `options`: read by the stage's handler
  Map Inputs;        // `inputs`: passed on, not read
  Map Devices;       // `devices`: passed on, not read
  List Mounts;       // `mounts`: passed on, not read
};

// A recipe's `output` section.
struct OutputConfig {
  std::vector<std::string> Formats;  // `formats`
  std::string Size;                  // `size`
  std::string Path;                  // `path`
  // `boot`: how the final image boots: "auto" (the default when empty), "bios", "uefi",
  // "hybrid" or "none".
  std::string Boot;
};

// The values `output.boot` may take besides empty.
inline constexpr std::array<std::string_view, 5> kBootChoices = {"auto", "bios", "uefi", "hybrid",
                                                                 "none"};

// One account of the users stage.
struct User {
  std::string Password;
  std::string Shell;
  std::vector<std::string> Groups;
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string Home;
  std::string Comment;
};

// The options record of the users stage.
struct UsersOptions {
  std::map<std::string, User> Users;
  std::string DefaultShell;
  std::string DefaultHome;
};

// A recipe: one image build, as read from its YAML file.
struct Recipe {
  std::string Name;           // `name`, required
  std::string Description;    // `description`
  std::string BaseImage;      // `base-image`, required
  std::string ImageVersion;   // `image-version`
  std::vector<Stage> Stages;  // `stages`, at least one
  OutputConfig Output;        // `output`
  Map Metadata;               // `metadata`

  // Checks the fields a build needs, stopping at the first failure.
  Status Validate() const;
};

// The two rules for a recipe name, each with its own message: a recipe has one (what Validate
// asks), and where the image file is named after it, it is one plain file name: no "/" or NUL,
// not "." or "..". An empty name passes the second rule; the first one speaks for it.
enum class RecipeNameRule { Required, FileName };
Status CheckRecipeName(const std::string& name, RecipeNameRule rule);

// Reads the recipe file at `recipePath` and checks name, base image and stages.
Result<Recipe> LoadRecipe(const std::filesystem::path& recipePath);

// Parses recipe text (the first YAML document only) without the checks of LoadRecipe.
// Errors are the YAML reader's messages.
Result<Recipe> ParseRecipe(const std::string& yaml);

}  // namespace vantrel
